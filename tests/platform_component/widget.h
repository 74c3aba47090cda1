// The interface of the test module's one class.
#pragma once

#include <cstdint>

#include "host/ref.h"

class IWidget : public virtual host::Object {
 public:
  virtual int32_t Answer() const = 0;
};

inline constexpr const char* kWidgetClsid = "{6F1C2A30-5B7E-4C1D-9A8B-0123456789AB}";
inline constexpr const char* kWidgetProgId = "Test.Widget";
