// The forms toolkit on Qt Widgets. Each dialog keeps its state in a headless form (the model the
// terminal host and the tests use, platform/forms/form.h) and shows it in a FormDialog drawn from
// its layout. Showing a dialog modally runs the model's modal display, whose user here is the
// screen: every turn runs a nested event loop on the application-modal window until the person
// has taken one action (a click, a key in the combo box, the close box).
//
//   QApplication app(argc, argv);
//   tolvane::forms::qt::QtToolkit toolkit;
//   host::InstallPlatform({..., .forms = &toolkit});
//   auto form = host::Forms().CreateForm(layout);   // the window is made when first shown
//   form->ShowModal();
//
// Tests and the desktop host's screenshots install a WidgetScript: its steps are taken through
// the widgets in place of a person, and a dialog shown after the script has run out is closed with
// its close box and recorded (Model().UnattendedCloses()), as the headless toolkit does.
#pragma once

#include <QPointer>
#include <map>
#include <memory>
#include <string>

#include "host/forms.h"
#include "platform/forms/qt/form_dialog.h"
#include "platform/forms/qt/widget_script.h"
#include "platform/forms/toolkit.h"

class QWidget;

namespace tolvane::forms::qt {

class QtForm;

class QtToolkit final : public host::IFormsToolkit {
 public:
  QtToolkit();
  ~QtToolkit() override;
  QtToolkit(const QtToolkit&) = delete;
  QtToolkit& operator=(const QtToolkit&) = delete;

  // A dialog, not loaded; its window is made the first time it is shown. Error 5 for a layout
  // with unnamed or duplicate controls.
  std::unique_ptr<host::IForm> CreateForm(host::FormLayout layout) override;

  // Installs a script of gestures (null: a person works the dialogs); returns the previous one.
  std::shared_ptr<WidgetScript> SetScript(std::shared_ptr<WidgetScript> script);
  // Dialogs are centred on this window (null: on the screen).
  void SetParentWindow(QWidget* parent);
  // Enter presses the command button of this name in every dialog that has one, unless another
  // button has the focus (a dialog's window made before keeps its choice); empty (the default):
  // Enter presses only the focused command button.
  void SetAcceptButton(std::string name);

  // The state model: its modal stack and the dialogs it closed for lack of a next step.
  forms::Toolkit& Model();
  // The window of the dialog on top of the modal stack, or nullptr.
  FormDialog* TopDialog() const;
  // The window of a dialog made by this toolkit; nullptr while it has none.
  FormDialog* DialogOf(const host::IForm& form) const;
  // The dialog's window as it would be shown, made (and the dialog loaded) when needed, without
  // showing it.
  FormDialog& Window(host::IForm& form);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::forms::qt
