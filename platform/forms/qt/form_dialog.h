// The window of one dialog of the Qt toolkit: widgets laid out from the dialog's FormLayout,
// mirroring the headless form that holds the dialog's state.
//
// The headless form (platform/forms/form.h) stays the one model: the system reads and sets control
// values there, and every gesture on a widget becomes the matching user action on it (a click on
// a check box is SetCheck, a click on a button is Press, a key in the combo box is TypeText, the
// close box is PressCloseBox). After every action the widgets are set again from the model, so an
// option button that its handler unselects shows unselected, and a list the system rebuilt shows
// its new entries.
//
//   FormDialog dialog(form, ScreenDpi());
//   dialog.SyncFromModel();
//   dialog.RunTurn(nullptr);    // a nested event loop until the person has taken one action
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <exception>
#include <functional>
#include <map>
#include <string>

#include "platform/forms/form.h"
#include "platform/forms/qt/widget_script.h"

class QEventLoop;
class QComboBox;

namespace tolvane::forms::qt {

class FormDialog final : public QDialog {
 public:
  // accept: the command button Enter presses when no button has the focus (a visible default, as
  // QDialog's); empty: Enter presses only the focused command button.
  FormDialog(Form& form, double dpi, QWidget* parent = nullptr, std::string accept = {});
  ~FormDialog() override;

  Form& Model() const { return form_; }
  // The widget of a control, nullptr when there is none of that name.
  QWidget* Widget(const std::string& name) const;
  // Controls' widgets in tab order.
  const std::vector<QWidget*>& TabOrder() const { return tab_order_; }
  double Dpi() const { return dpi_; }

  // Sets every widget from the model (the form must be loaded; does nothing otherwise).
  void SyncFromModel();
  // One turn of a modal display: runs a nested event loop until one user action has been taken on
  // the form, by the person or by the scripted step (nullptr: wait for the person). An error
  // that an action raised (not a handler's: those are reported as failed calls) passes on.
  void RunTurn(const WidgetStep* scripted);
  // The widget gesture for an action: clicks, key presses, the close box.
  void Gesture(const UserAction& action);
  // Whether a turn or an action of this dialog is on the stack: deleting it now would pull the
  // window out from under its own code.
  bool InUse() const { return in_use_ > 0; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;
  // Enter presses the focused command button; elsewhere the accept button, or nothing without one.
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Build();
  // Takes an action on the model from a widget gesture, then ends the current turn.
  void Take(const std::function<void(Form&)>& action);
  QWidget* ButtonFor(const std::string& name_or_caption) const;
  QComboBox* ComboFor(const std::string& name) const;

  Form& form_;
  double dpi_;
  std::string accept_;
  std::map<std::string, QWidget*> widgets_;
  std::vector<QWidget*> tab_order_;
  QEventLoop* loop_ = nullptr;
  int in_use_ = 0;
  bool acted_ = false;
  std::exception_ptr error_;
  QElapsedTimer last_key_;
};

}  // namespace tolvane::forms::qt
