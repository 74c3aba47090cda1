#include "platform/forms/qt/form_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "platform/forms/qt/fonts.h"
#include "platform/text/text.h"

namespace tolvane::forms::qt {

namespace {

QString CaptionOf(const std::string& caption) {
  QString text = QString::fromStdString(caption);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return text;
}

Qt::Alignment AlignmentOf(host::Alignment a) {
  switch (a) {
    case host::Alignment::kCenter:
      return Qt::AlignHCenter;
    case host::Alignment::kRight:
      return Qt::AlignRight;
    case host::Alignment::kLeft:
      break;
  }
  return Qt::AlignLeft;
}

bool IsButton(host::ControlKind kind) {
  return kind == host::ControlKind::kCommandButton || kind == host::ControlKind::kOptionButton;
}

using text::Lower;

// Counts the dialog as in use while it lives.
class UseScope {
 public:
  explicit UseScope(int& depth) : depth_(depth) { ++depth_; }
  ~UseScope() { --depth_; }
  UseScope(const UseScope&) = delete;
  UseScope& operator=(const UseScope&) = delete;

 private:
  int& depth_;
};

}  // namespace

FormDialog::FormDialog(Form& form, double dpi, QWidget* parent, std::string accept)
    : QDialog(parent), form_(form), dpi_(dpi), accept_(std::move(accept)) {
  Build();
}

FormDialog::~FormDialog() = default;

void FormDialog::Build() {
  const host::FormLayout& layout = form_.Layout();
  auto px = [this](int32_t twips) { return TwipsToPixels(twips, dpi_); };
  setObjectName(QString::fromStdString(layout.name));
  setWindowTitle(QString::fromStdString(layout.caption));
  setWindowModality(Qt::ApplicationModal);
  setFixedSize(std::max(px(layout.client_width), 1), std::max(px(layout.client_height), 1));

  for (const auto& control : form_.Controls()) {
    const host::ControlLayout& c = control->Layout();
    const std::string name = c.name;
    QWidget* w = nullptr;
    switch (c.kind) {
      case host::ControlKind::kLabel: {
        auto* label = new QLabel(CaptionOf(c.caption), this);
        label->setWordWrap(true);
        label->setAlignment(AlignmentOf(c.alignment) | Qt::AlignTop);
        w = label;
        break;
      }
      case host::ControlKind::kComboBox: {
        auto* combo = new QComboBox(this);
        combo->setEditable(false);
        combo->installEventFilter(this);
        // The value is the entry the widget holds, however it came to hold it (the mouse, the
        // keyboard, an accessibility tool, a program); the model is set with signals blocked.
        QObject::connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
                         [this, name, combo](int index) {
                           if (index < 0) return;
                           const std::string entry = combo->itemText(index).toStdString();
                           Take([&](Form& f) { f.ChooseEntry(entry, name); });
                         });
        w = combo;
        break;
      }
      case host::ControlKind::kCheckBox: {
        auto* box = new QCheckBox(CaptionOf(c.caption), this);
        QObject::connect(box, &QCheckBox::clicked, this, [this, name](bool checked) {
          Take([&](Form& f) { f.SetCheck(name, checked); });
        });
        w = box;
        break;
      }
      case host::ControlKind::kOptionButton:
      case host::ControlKind::kCommandButton: {
        auto* button = new QPushButton(CaptionOf(c.caption), this);
        // An option button drawn as a push button shows its selection as a pressed state.
        button->setCheckable(c.kind == host::ControlKind::kOptionButton);
        // Without an accept button no button is a default: Enter presses the command button
        // that has the focus and nothing else (keyPressEvent), so it never runs a button the
        // person cannot see chosen. With one, QDialog's own rule: the focused button is the
        // default while it has the focus, else the accept button, drawn as the default.
        button->setAutoDefault(!accept_.empty());
        button->setDefault(!accept_.empty() && name == accept_ &&
                           c.kind == host::ControlKind::kCommandButton);
        QObject::connect(button, &QPushButton::clicked, this,
                         [this, name] { Take([&](Form& f) { f.Press(name); }); });
        w = button;
        break;
      }
    }
    w->setObjectName(QString::fromStdString(name));
    w->setFont(FontFor(c.font));
    if (!c.tool_tip.empty()) w->setToolTip(QString::fromStdString(c.tool_tip));
    w->setGeometry(px(c.left), px(c.top), std::max(px(c.width), 1), std::max(px(c.height), 1));
    widgets_[name] = w;
  }

  for (const Control* control : form_.TabOrder()) {
    QWidget* w = widgets_[control->Name()];
    if (control->Kind() == host::ControlKind::kLabel) continue;
    if (!tab_order_.empty()) QWidget::setTabOrder(tab_order_.back(), w);
    tab_order_.push_back(w);
  }
  if (!tab_order_.empty()) tab_order_.front()->setFocus(Qt::OtherFocusReason);
}

QWidget* FormDialog::Widget(const std::string& name) const {
  auto it = widgets_.find(name);
  return it == widgets_.end() ? nullptr : it->second;
}

void FormDialog::SyncFromModel() {
  if (!form_.IsLoaded()) return;
  for (const auto& control : form_.Controls()) {
    QWidget* w = Widget(control->Name());
    if (!w) continue;
    const QSignalBlocker block(w);
    if (auto* label = dynamic_cast<tolvane::forms::Label*>(control.get())) {
      static_cast<QLabel*>(w)->setText(CaptionOf(label->Caption()));
    } else if (auto* combo = dynamic_cast<tolvane::forms::ComboBox*>(control.get())) {
      auto* box = static_cast<QComboBox*>(w);
      QStringList entries;
      for (int32_t i = 0; i < combo->ListCount(); ++i)
        entries << QString::fromStdString(combo->List(i));
      QStringList shown;
      for (int i = 0; i < box->count(); ++i) shown << box->itemText(i);
      if (shown != entries) {
        box->clear();
        box->addItems(entries);
      }
      box->setCurrentIndex(combo->ListIndex());
    } else if (auto* check = dynamic_cast<tolvane::forms::CheckBox*>(control.get())) {
      static_cast<QCheckBox*>(w)->setChecked(check->Value());
    } else if (auto* option = dynamic_cast<tolvane::forms::OptionButton*>(control.get())) {
      static_cast<QPushButton*>(w)->setChecked(option->Value());
    }
  }
}

void FormDialog::RunTurn(const WidgetStep* scripted) {
  const UseScope in_use(in_use_);
  acted_ = false;
  error_ = nullptr;
  QEventLoop loop;
  loop_ = &loop;
  if (scripted) {
    QTimer::singleShot(0, this, [this, step = *scripted] {
      try {
        if (step.before) step.before(*this);
        Gesture(step.action);
      } catch (...) {
        error_ = std::current_exception();
      }
      // The turn ends even when the gesture took no action; the toolkit then closes the dialog.
      if (loop_) loop_->quit();
    });
  }
  loop.exec();
  loop_ = nullptr;
  SyncFromModel();
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void FormDialog::Take(const std::function<void(Form&)>& action) {
  // Gestures outside a modal turn (none should reach a hidden dialog) change nothing.
  if (!loop_ || !form_.IsShown()) return;
  const UseScope in_use(in_use_);
  acted_ = true;
  try {
    action(form_);
  } catch (...) {
    if (!error_) error_ = std::current_exception();
  }
  SyncFromModel();
  if (loop_) loop_->quit();
}

QComboBox* FormDialog::ComboFor(const std::string& name) const {
  if (!name.empty()) return qobject_cast<QComboBox*>(Widget(name));
  for (const auto& control : form_.Controls())
    if (control->Kind() == host::ControlKind::kComboBox)
      return qobject_cast<QComboBox*>(Widget(control->Name()));
  return nullptr;
}

QWidget* FormDialog::ButtonFor(const std::string& wanted) const {
  // As the model resolves a press: by name, then by caption, then either ignoring letter case.
  if (QWidget* w = Widget(wanted)) return w;
  const std::string lower = Lower(wanted);
  QWidget* loose = nullptr;
  for (const auto& control : form_.Controls()) {
    if (!IsButton(control->Kind())) continue;
    const std::string caption = CaptionText(control->Layout().caption);
    if (caption == wanted) return Widget(control->Name());
    if (!loose && (Lower(control->Name()) == lower || Lower(caption) == lower))
      loose = Widget(control->Name());
  }
  return loose;
}

void FormDialog::Gesture(const UserAction& action) {
  using K = UserAction::Kind;
  switch (action.kind) {
    case K::kChoose: {
      QComboBox* combo = ComboFor(action.target);
      const int index = combo ? combo->findText(QString::fromStdString(action.text),
                                                Qt::MatchExactly | Qt::MatchCaseSensitive)
                              : -1;
      if (index < 0) {
        // No such entry: the model says what is missing.
        Take([&](Form& f) { f.ChooseEntry(action.text, action.target); });
        return;
      }
      if (combo->currentIndex() == index) {
        // The entry shown already: choosing it again is still the person's action.
        Take([&](Form& f) { f.ChooseEntry(action.text, action.target); });
        return;
      }
      combo->setCurrentIndex(index);
      return;
    }
    case K::kType: {
      QComboBox* combo = ComboFor(action.target);
      if (!combo) {
        Take([&](Form& f) { f.TypeText(action.text, action.target); });
        return;
      }
      combo->setFocus(Qt::OtherFocusReason);
      for (char c : action.text) {
        const QString text = QString::fromLatin1(&c, 1);
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
        QCoreApplication::sendEvent(combo, &press);
      }
      return;
    }
    case K::kPause:
      last_key_.invalidate();
      Take([](Form& f) { f.PauseTyping(); });
      return;
    case K::kCheck:
    case K::kUncheck: {
      const bool want = action.kind == K::kCheck;
      auto* box = qobject_cast<QCheckBox*>(Widget(action.target));
      if (box && box->isEnabled() && box->isChecked() != want) {
        box->click();
      } else {
        Take([&](Form& f) { f.SetCheck(action.target, want); });
      }
      return;
    }
    case K::kPress: {
      auto* button = qobject_cast<QAbstractButton*>(ButtonFor(action.target));
      if (button && button->isEnabled()) {
        button->click();
      } else {
        Take([&](Form& f) { f.Press(action.target); });
      }
      return;
    }
    case K::kCloseBox:
      close();
      return;
  }
}

void FormDialog::closeEvent(QCloseEvent* event) {
  // The close box is an event of its own: the model closes the dialog and runs no handler; the
  // toolkit hides the window once the modal display has ended.
  event->ignore();
  Take([](Form& f) { f.PressCloseBox(); });
}

void FormDialog::reject() {
  // Escape does what the close box does.
  Take([](Form& f) { f.PressCloseBox(); });
}

void FormDialog::keyPressEvent(QKeyEvent* event) {
  // An open list takes Enter itself (it chooses the entry); a closed one passes it here.
  if ((event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) || !accept_.empty()) {
    QDialog::keyPressEvent(event);
    return;
  }
  event->accept();
  auto* button = qobject_cast<QPushButton*>(focusWidget());
  if (button && !button->isCheckable() && button->isEnabled()) button->click();
}

bool FormDialog::eventFilter(QObject* watched, QEvent* event) {
  auto* combo = qobject_cast<QComboBox*>(watched);
  if (!combo || event->type() != QEvent::KeyPress) return QDialog::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  const QString text = key->text();
  if (text.isEmpty() || !text.at(0).isPrint() ||
      (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
    return QDialog::eventFilter(watched, event);
  // Type-ahead is the model's: each key refines the search, a pause starts a new one.
  const bool pause =
      last_key_.isValid() && last_key_.elapsed() > QApplication::keyboardInputInterval();
  last_key_.restart();
  const std::string chars = text.toStdString();
  const std::string name = combo->objectName().toStdString();
  Take([&](Form& f) {
    if (pause) f.PauseTyping();
    f.TypeText(chars, name);
  });
  return true;
}

}  // namespace tolvane::forms::qt
