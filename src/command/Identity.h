// The component's fixed identities and its registration entries.
#pragma once

#include "host/component.h"

namespace Identity {

inline constexpr const char* kClsid = "{6F1D2B3A-8C47-4E5B-9A21-3D7E5C1B0A94}";
inline constexpr const char* kLibid = "{2B7E4C91-5A3D-4F68-8E12-9C0B6D4A7F35}";
inline constexpr const char* kIid_cAoTolvane = "{A4C83E27-1F9B-4D52-B6E0-7D25F8193C6A}";
inline constexpr const char* kProgId = "Tolvane.cAoTolvane";

// Writes the class, its program identifier, the in-process server with apartment threading, the
// type library and the default interface.
void Register(host::IRegistry& registry);
// Removes exactly what Register wrote.
void Unregister(host::IRegistry& registry);

}  // namespace Identity
