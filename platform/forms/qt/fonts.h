// Fonts and measures of the dialogs' layouts on the screen.
//
//   LoadDialogFonts();                                 // once, after the QApplication exists
//   QFont f = FontFor({"Times New Roman", 9.75, true}); // Liberation Serif when that is what we
//   have int px = TwipsToPixels(7260, 96.0);                 // 484
//
// Tahoma comes from the Wine font files, which fontconfig does not index: they are registered
// with the application directly. Faces the system does not have are mapped to metric-compatible
// ones (Times New Roman -> Liberation Serif, Arial -> Liberation Sans, Courier New -> Liberation
// Mono) so the laid-out captions fit where they were placed.
#pragma once

#include <QFont>
#include <QString>
#include <cstdint>
#include <string>

#include "host/forms.h"

namespace tolvane::forms::qt {

// Folder the Tahoma files are read from; TOLVANE_DIALOG_FONTS overrides it.
QString DialogFontFolder();
// Registers the bundled dialog fonts and the face substitutions; later calls do nothing. Returns
// the families it registered.
QStringList LoadDialogFonts();
// The face actually used for a face of a layout (after substitution).
QString ResolvedFamily(const std::string& face);
QFont FontFor(const host::FontSpec& wanted);

// 1440 twips per inch.
int TwipsToPixels(int32_t twips, double dpi);
// Logical dots per inch of the primary screen (96 when there is none).
double ScreenDpi();

}  // namespace tolvane::forms::qt
