// The one place where the system reports a trapped error to the user. A trapping procedure hands
// its error to HandleError with its procedure text: below the top the error travels on with that
// text added in front of the description; at the top the call-stack text is shown.
//
//   catch (const host::Error& e) {   // procedure text "ICommand_OnClick  ": name, blank, line text
//     ErrorHandling::HandleError(true, ErrorHandling::ProcedureText("ICommand_OnClick "),
//                                e.Number(), e.Source(), e.Description(), 4);
//   }
#pragma once

#include <cstdint>
#include <string>

#include "host/platform.h"
#include "host/ref.h"

namespace ErrorHandling {

// Display style that shows the call-stack window; any other value shows the message box.
inline constexpr int32_t kStyleCallStack = 4;

// Reports (top) or passes on (not top, by throwing host::Error with the extended description).
void HandleError(bool top, const std::string& procedure, int32_t number, const std::string& source,
                 const std::string& description, int32_t style);

// "Line : N" for a line other than 0, else the empty string.
std::string ErrorLineText(int32_t line);

// Beeps and shows the "Unexpected Program Error" message box.
void ShowErrorMessage(const std::string& procedure, const std::string& description);

// Sets the call-stack window's text and shows it, creating the window on first use.
void ShowCallStack(const std::string& procedure, const std::string& description);

// The procedure text of a trapping procedure: its name text, a blank and the line text.
std::string ProcedureText(const std::string& name_text, int32_t line = 0);

// Module state, exposed for inspection by tests.
bool StackStarted();
host::Ref<host::ICallStackWindow> CallStackWindow();

// Forgets the module state of this thread (the call-stack window belongs to the platform), as
// unloading the library does.
void ReleaseState();

}  // namespace ErrorHandling
