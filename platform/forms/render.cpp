/*
 * Builds the text picture one line per control in tab order, listing a combo box's entries beneath
 * it with a star on the chosen one; other controls end with a quoted caption.
 */
#include "platform/forms/render.h"

namespace tolvane::forms {

namespace {
std::string Quoted(const std::string& caption) {
  return "\"" + CaptionText(caption) + "\"";
}
}  // namespace

std::string RenderForm(const Form& form) {
  std::string out = form.Caption();
  if (form.State() == Form::WindowState::kNotLoaded) return out + " (not loaded)\n";
  if (form.State() == Form::WindowState::kHidden) out += " (hidden)";
  out += "\n";
  for (const Control* c : form.TabOrder()) {
    out += std::string("  ") + ControlKindName(c->Kind()) + " " + c->Name();
    if (const auto* combo = dynamic_cast<const ComboBox*>(c)) {
      const auto value = combo->Value();
      out += value ? " = " + Quoted(*value) + "\n" : " = (no value)\n";
      for (int32_t i = 0; i < combo->ListCount(); ++i)
        out += (i == combo->ListIndex() ? "    * " : "      ") + combo->List(i) + "\n";
      continue;
    }
    if (const auto* box = dynamic_cast<const CheckBox*>(c)) out += box->Value() ? " [x]" : " [ ]";
    if (const auto* option = dynamic_cast<const OptionButton*>(c))
      out += option->Value() ? " (o)" : " ( )";
    // A label prints its current caption, which may differ from its layout's.
    const auto* label = dynamic_cast<const Label*>(c);
    out += " " + Quoted(label ? label->Caption() : c->Layout().caption) + "\n";
  }
  return out;
}

}  // namespace tolvane::forms
