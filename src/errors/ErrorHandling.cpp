/*
 * Formats and reports errors trapped along a chain of procedures, with per-thread state. Below the
 * top, HandleError throws a host::Error whose description gains the procedure's text. At the top
 * it shows the gathered text in the call-stack window or a message box. The stack-started flag
 * lets only the innermost call add the number-and-description block.
 */
#include "errors/ErrorHandling.h"

#include "host/error.h"

namespace ErrorHandling {

namespace {

const std::string kCrLf = "\r\n";
const std::string kTab = "\t";

struct ModuleState {
  bool m_bStackStarted = false;
  host::Ref<host::ICallStackWindow> m_pCallStackWindow;
};
thread_local ModuleState t_state;

}  // namespace

std::string ErrorLineText(int32_t line) {
  if (line == 0) return {};
  return "Line : " + std::to_string(line);
}

std::string ProcedureText(const std::string& name_text, int32_t line) {
  return name_text + " " + ErrorLineText(line);
}

void HandleError(bool top, const std::string& procedure, int32_t number, const std::string& source,
                 const std::string& description, int32_t style) {
  // Own copies first: the caller's strings may belong to the error being handled.
  std::string procedure_text = procedure;
  std::string error_source = source;
  std::string text = description;

  // Only the innermost call sees the flag clear: for error 13 it builds CrLf, "Error Number",
  // CrLf, tab, 13, CrLf, "Description", CrLf, tab, the description and two CrLf. Outer calls pass
  // the text on unchanged.
  if (!t_state.m_bStackStarted) {
    text = kCrLf + "Error Number " + kCrLf + kTab + std::to_string(number) + kCrLf + "Description" +
           kCrLf + kTab + text + kCrLf + kCrLf;
  }

  if (!top) {
    t_state.m_bStackStarted = true;
    // Each level puts a tab, its procedure text and CrLf in front, so the outermost caller comes
    // first and the innermost procedure ends up last, just above the number block.
    throw host::Error(number, error_source, kTab + procedure_text + kCrLf + text);
  }

  // Cleared before anything is shown, so the next error builds a fresh block.
  t_state.m_bStackStarted = false;
  if (style == kStyleCallStack) {
    ShowCallStack(procedure_text, text);
  } else {
    ShowErrorMessage(procedure_text, text);
  }
}

void ShowErrorMessage(const std::string& procedure, const std::string& description) {
  host::Windows().Beep();
  host::Windows().MessageBox(
      "An error has occured in the application.   Record the call stack "
      "sequence" +
          kCrLf + "and the description of the error." + kCrLf + kCrLf +
          "Error Call Stack Sequence " + kCrLf + kTab + procedure + kCrLf + description,
      "Unexpected Program Error", host::kMbIconExclamation);
}

void ShowCallStack(const std::string& procedure, const std::string& description) {
  // One window per thread, created on first use and reused until ReleaseState drops it.
  if (!t_state.m_pCallStackWindow)
    t_state.m_pCallStackWindow = host::Objects().NewCallStackWindow();
  t_state.m_pCallStackWindow->SetText("Record Call Stack Sequence - Bottom line is error line." +
                                      kCrLf + kCrLf + kTab + procedure + kCrLf + description);
  t_state.m_pCallStackWindow->Show(true);
}

bool StackStarted() {
  return t_state.m_bStackStarted;
}
host::Ref<host::ICallStackWindow> CallStackWindow() {
  return t_state.m_pCallStackWindow;
}

void ReleaseState() {
  t_state = ModuleState{};
}

}  // namespace ErrorHandling
