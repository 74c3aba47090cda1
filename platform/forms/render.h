// A text picture of a dialog, for the terminal host's `show`:
//
//   Biology Search
//     combo box cmbxSelectLayer = "Birds"
//         <None>
//       * Birds
//     label LayerLabel "Select the biology layer to query:"
//     check box bxElement [x] "Element"
//     option button btnClrAll ( ) "Clear All Checkboxes"
//     command button cmdOK "OK"
//
// Controls come in tab order; line breaks in captions become spaces. A hidden dialog says so after
// its caption; one that is not loaded shows only its caption and "(not loaded)", since reading its
// controls would load it.
#pragma once

#include <string>

#include "platform/forms/form.h"

namespace tolvane::forms {

std::string RenderForm(const Form& form);

}  // namespace tolvane::forms
