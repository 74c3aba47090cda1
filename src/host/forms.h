// The forms toolkit the system's dialogs are built with: modal dialogs, labels, a drop-down-list
// combo box, check boxes, option buttons and command buttons. A dialog is described by its layout
// (data: kinds, names, captions, twips, fonts, tab order), which any toolkit can draw.
//
//   auto form = host::Forms().CreateForm(MyLayout());
//   form->SetClickHandler("cmdOK", [this] { cmdOK_Click(); });
//   form->ComboBox("cmbxSelectLayer").AddItem("<None>");
//   form->ShowModal();  // returns when the dialog is closed or hidden
//
// Touching a control of a closed dialog re-creates its window, hidden, with every control as laid
// out. The window's close box closes the dialog without running any handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host {

enum class ControlKind { kLabel, kComboBox, kCheckBox, kOptionButton, kCommandButton };

struct FontSpec {
  std::string face;
  double points = 8.25;
  bool bold = false;
  bool italic = false;
  friend bool operator==(const FontSpec&, const FontSpec&) = default;
};

enum class Alignment { kLeft, kCenter, kRight };

struct ControlLayout {
  ControlKind kind = ControlKind::kLabel;
  std::string name{};
  std::string caption{};  // may hold CR LF line breaks
  // Position and size in twips (1/1440 inch) within the client area.
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
  FontSpec font{};
  int32_t tab_index = 0;
  bool initial_value = false;  // check boxes: checked when the window is created
  std::string tool_tip{};
  Alignment alignment = Alignment::kLeft;
};

struct FormLayout {
  std::string name;
  std::string caption;
  int32_t client_width = 0;  // twips
  int32_t client_height = 0;
  std::vector<ControlLayout> controls;
};

class IControl {
 public:
  virtual ~IControl() = default;
  virtual const std::string& Name() const = 0;
};

class ILabel : public virtual IControl {
 public:
  virtual std::string Caption() const = 0;
  virtual void SetCaption(const std::string& caption) = 0;
};

class IComboBox : public virtual IControl {
 public:
  virtual void Clear() = 0;
  virtual void AddItem(const std::string& text) = 0;
  virtual int32_t ListCount() const = 0;
  virtual std::string List(int32_t index) const = 0;
  // Selects the entry with that text.
  virtual void SetText(const std::string& text) = 0;
  // The chosen entry's text; no value when none is chosen.
  virtual std::optional<std::string> Value() const = 0;
  virtual std::string ToolTipText() const = 0;
};

class ICheckBox : public virtual IControl {
 public:
  virtual bool Value() const = 0;
  virtual void SetValue(bool checked) = 0;
};

class IOptionButton : public virtual IControl {
 public:
  virtual bool Value() const = 0;
  virtual void SetValue(bool selected) = 0;
};

class ICommandButton : public virtual IControl {
 public:
  virtual bool Value() const = 0;
};

class IForm {
 public:
  virtual ~IForm() = default;
  virtual const FormLayout& Layout() const = 0;
  // Runs fn when the named control is clicked (option and command buttons).
  virtual void SetClickHandler(const std::string& control, std::function<void()> fn) = 0;
  // Shows the dialog modally; returns when it has been closed or hidden.
  virtual void ShowModal() = 0;
  // Hides the window, keeping it and its controls.
  virtual void Hide() = 0;
  // Destroys the window and its controls; the dialog object lives on.
  virtual void Close() = 0;
  virtual bool IsShown() const = 0;
  virtual bool IsLoaded() const = 0;

  virtual ILabel& Label(const std::string& name) = 0;
  virtual IComboBox& ComboBox(const std::string& name) = 0;
  virtual ICheckBox& CheckBox(const std::string& name) = 0;
  virtual IOptionButton& OptionButton(const std::string& name) = 0;
  virtual ICommandButton& CommandButton(const std::string& name) = 0;
};

class IFormsToolkit {
 public:
  virtual ~IFormsToolkit() = default;
  virtual std::unique_ptr<IForm> CreateForm(FormLayout layout) = 0;
};

}  // namespace host
