#include "platform/forms/qt/qt_toolkit.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <utility>
#include <vector>

#include "host/error.h"
#include "platform/forms/qt/fonts.h"

namespace tolvane::forms::qt {

struct QtToolkit::State {
  forms::Toolkit model;
  std::shared_ptr<WidgetScript> script;
  std::map<const forms::Form*, QtForm*> forms;
  QPointer<QWidget> parent;
  // Windows left to the event loop because their own code was running when they were dropped.
  // An event loop may never run again (a host ending, a test): the toolkit deletes what is left
  // when it goes, while the window system is still there; Qt would otherwise delete them as the
  // thread ends, after its platform plugin is gone.
  std::vector<QPointer<FormDialog>> dropped;
  std::string accept;
};

namespace {

void RequireApplication(const std::string& what) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
    throw host::Error::HostFailure(what, "the Qt forms toolkit needs a QApplication");
}

}  // namespace

// A dialog of the toolkit: the headless form holding its state, and its window while it has one.
class QtForm final : public host::IForm {
 public:
  QtForm(std::shared_ptr<QtToolkit::State> state, std::unique_ptr<host::IForm> model)
      : state_(std::move(state)),
        holder_(std::move(model)),
        model_(dynamic_cast<forms::Form&>(*holder_)) {
    state_->forms[&model_] = this;
  }
  ~QtForm() override {
    state_->forms.erase(&model_);
    DropWindow();
  }

  const host::FormLayout& Layout() const override { return model_.Layout(); }
  void SetClickHandler(const std::string& control, std::function<void()> fn) override {
    model_.SetClickHandler(control, std::move(fn));
  }
  void ShowModal() override {
    RequireApplication(model_.Layout().name);
    struct HideOnExit {
      QtForm* form;
      bool outer;
      ~HideOnExit() {
        form->modal_ = outer;
        if (!outer) form->AfterModal();
      }
    } hide{this, modal_};
    modal_ = true;
    model_.ShowModal();
  }
  void Hide() override {
    model_.Hide();
    if (window_ && !IsShownModally()) window_->hide();
  }
  void Close() override {
    model_.Close();
    // A handler closing its own dialog runs inside the dialog's turn: the window goes once the
    // modal display is over (AfterModal), never under the turn, whatever events run meanwhile.
    if (!modal_) DropWindow();
  }
  bool IsShown() const override { return model_.IsShown(); }
  bool IsLoaded() const override { return model_.IsLoaded(); }
  host::ILabel& Label(const std::string& name) override { return model_.Label(name); }
  host::IComboBox& ComboBox(const std::string& name) override { return model_.ComboBox(name); }
  host::ICheckBox& CheckBox(const std::string& name) override { return model_.CheckBox(name); }
  host::IOptionButton& OptionButton(const std::string& name) override {
    return model_.OptionButton(name);
  }
  host::ICommandButton& CommandButton(const std::string& name) override {
    return model_.CommandButton(name);
  }

  FormDialog* Dialog() const { return window_; }

  FormDialog& EnsureWindow() {
    RequireApplication(model_.Layout().name);
    model_.EnsureLoaded();
    if (!window_) window_ = new FormDialog(model_, ScreenDpi(), state_->parent, state_->accept);
    window_->SyncFromModel();
    return *window_;
  }

  // One turn of the modal display: show the window, then wait for one action.
  void Turn() {
    FormDialog& window = EnsureWindow();
    if (!window.isVisible()) {
      Place(window);
      window.show();
      window.raise();
      window.activateWindow();
    }
    if (state_->script) {
      // An exhausted script takes no action: the model closes the dialog and records it.
      if (state_->script->Empty()) return;
      const WidgetStep step = state_->script->Take();
      state_->script->NoteCaption(model_.Layout().caption);
      window.RunTurn(&step);
    } else {
      window.RunTurn(nullptr);
    }
  }

 private:
  bool IsShownModally() const { return model_.IsShown(); }

  void Place(FormDialog& window) const {
    QRect area;
    if (state_->parent && state_->parent->isVisible()) {
      area = state_->parent->frameGeometry();
    } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      area = screen->availableGeometry();
    }
    if (area.isValid()) window.move(area.center() - window.rect().center());
  }

  // After the modal display: a hidden dialog keeps its window, a closed one loses it.
  void AfterModal() {
    if (!window_) return;
    if (!model_.IsLoaded()) {
      DropWindow();
    } else if (!model_.IsShown()) {
      window_->hide();
    }
  }

  void DropWindow() {
    if (!window_ || !QCoreApplication::instance()) return;
    FormDialog* window = window_;
    window_ = nullptr;
    window->hide();
    if (!window->InUse()) {
      delete window;
      return;
    }
    // The window may be the sender of the click that closed it: delete it from the event loop.
    window->deleteLater();
    auto& dropped = state_->dropped;
    dropped.erase(std::remove_if(dropped.begin(), dropped.end(),
                                 [](const QPointer<FormDialog>& w) { return w.isNull(); }),
                  dropped.end());
    dropped.emplace_back(window);
  }

  std::shared_ptr<QtToolkit::State> state_;
  std::unique_ptr<host::IForm> holder_;
  forms::Form& model_;
  QPointer<FormDialog> window_;
  bool modal_ = false;  // inside ShowModal
};

namespace {

// The model's user: the screen, one turn per action.
class ScreenUser final : public forms::User {
 public:
  explicit ScreenUser(std::weak_ptr<QtToolkit::State> state) : state_(std::move(state)) {}
  void Act(forms::Form& form) override {
    auto state = state_.lock();
    if (!state) return;
    auto it = state->forms.find(&form);
    if (it == state->forms.end()) return;
    it->second->Turn();
  }

 private:
  std::weak_ptr<QtToolkit::State> state_;
};

}  // namespace

QtToolkit::QtToolkit() : state_(std::make_shared<State>()) {
  state_->model.SetUser(std::make_shared<ScreenUser>(state_));
}

QtToolkit::~QtToolkit() {
  state_->model.SetUser(nullptr);
  if (!QCoreApplication::instance()) return;
  for (const QPointer<FormDialog>& window : std::exchange(state_->dropped, {}))
    if (window && !window->InUse()) delete window.data();
}

std::unique_ptr<host::IForm> QtToolkit::CreateForm(host::FormLayout layout) {
  return std::make_unique<QtForm>(state_, state_->model.CreateForm(std::move(layout)));
}

std::shared_ptr<WidgetScript> QtToolkit::SetScript(std::shared_ptr<WidgetScript> script) {
  return std::exchange(state_->script, std::move(script));
}

void QtToolkit::SetParentWindow(QWidget* parent) {
  state_->parent = parent;
}

void QtToolkit::SetAcceptButton(std::string name) {
  state_->accept = std::move(name);
}

forms::Toolkit& QtToolkit::Model() {
  return state_->model;
}

FormDialog* QtToolkit::TopDialog() const {
  forms::Form* top = state_->model.TopForm();
  if (!top) return nullptr;
  auto it = state_->forms.find(top);
  return it == state_->forms.end() ? nullptr : it->second->Dialog();
}

FormDialog* QtToolkit::DialogOf(const host::IForm& form) const {
  auto* qt_form = dynamic_cast<const QtForm*>(&form);
  return qt_form ? qt_form->Dialog() : nullptr;
}

FormDialog& QtToolkit::Window(host::IForm& form) {
  auto* qt_form = dynamic_cast<QtForm*>(&form);
  if (!qt_form)
    throw host::Error::InvalidArgument(
        "QtToolkit::Window",
        "dialog \"" + form.Layout().caption + "\" was not made by the Qt forms toolkit");
  return qt_form->EnsureWindow();
}

}  // namespace tolvane::forms::qt
