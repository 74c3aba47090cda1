/*
 * Prepares Qt fonts for the dialog layouts. LoadDialogFonts registers the Tahoma files from a
 * folder and maps missing faces to installed metric twins; it does this once, after a
 * QGuiApplication exists. FontFor and ResolvedFamily call it before they build or resolve a font.
 * TwipsToPixels and ScreenDpi turn layout measures into screen pixels.
 */
#include "platform/forms/qt/fonts.h"

#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QScreen>
#include <cmath>

namespace tolvane::forms::qt {

namespace {

// Pairs a face the layouts ask for with an installed face drawn with matching metrics.
struct Substitute {
  const char* face;
  const char* metric_twin;
};
constexpr Substitute kSubstitutes[] = {
    {"Times New Roman", "Liberation Serif"},
    {"Arial", "Liberation Sans"},
    {"Courier New", "Liberation Mono"},
    {"Tahoma", "DejaVu Sans"},  // only when the Wine files are missing
};

// Qt 6 makes families() static; Qt 5 needs a database instance.
QStringList Families() {
#if QT_VERSION_MAJOR >= 6
  return QFontDatabase::families();
#else
  return QFontDatabase().families();
#endif
}

bool Has(const QStringList& families, const QString& family) {
  return families.contains(family, Qt::CaseInsensitive);
}

}  // namespace

QString DialogFontFolder() {
  const QByteArray env = qgetenv("TOLVANE_DIALOG_FONTS");
  return env.isEmpty() ? QStringLiteral("/usr/share/wine/fonts") : QString::fromLocal8Bit(env);
}

QStringList LoadDialogFonts() {
  static QStringList registered;
  static bool done = false;
  // done is set only once an application exists, so an early call returns an empty list and a
  // later call still registers the fonts.
  if (done || !QGuiApplication::instance()) return registered;
  done = true;
  const QDir folder(DialogFontFolder());
  for (const char* file : {"tahoma.ttf", "tahomabd.ttf"}) {
    const QString path = folder.filePath(QString::fromLatin1(file));
    if (!QFile::exists(path)) continue;
    const int id = QFontDatabase::addApplicationFont(path);
    if (id >= 0) registered += QFontDatabase::applicationFontFamilies(id);
  }
  // The families are read after the Tahoma files are added, so a registered Tahoma is found and
  // gets no substitute.
  const QStringList families = Families();
  for (const Substitute& s : kSubstitutes) {
    const QString face = QString::fromLatin1(s.face);
    const QString twin = QString::fromLatin1(s.metric_twin);
    if (!Has(families, face) && Has(families, twin)) QFont::insertSubstitution(face, twin);
  }
  // The regular and bold files may report the same family, which would otherwise be listed twice.
  registered.removeDuplicates();
  return registered;
}

QString ResolvedFamily(const std::string& face) {
  LoadDialogFonts();
  return QFontInfo(QFont(QString::fromStdString(face))).family();
}

QFont FontFor(const host::FontSpec& wanted) {
  LoadDialogFonts();
  // An empty face means Tahoma, and a size of zero or less points means 8.25.
  QFont font(wanted.face.empty() ? QStringLiteral("Tahoma") : QString::fromStdString(wanted.face));
  font.setPointSizeF(wanted.points > 0 ? wanted.points : 8.25);
  font.setBold(wanted.bold);
  font.setItalic(wanted.italic);
  return font;
}

int TwipsToPixels(int32_t twips, double dpi) {
  // 7260 twips at 96 dpi give 7260 × 96 / 1440 = 484; lround rounds halves away from zero.
  return static_cast<int>(std::lround(static_cast<double>(twips) * dpi / 1440.0));
}

double ScreenDpi() {
  const QScreen* screen = QGuiApplication::instance() ? QGuiApplication::primaryScreen() : nullptr;
  return screen ? screen->logicalDotsPerInch() : 96.0;
}

}  // namespace tolvane::forms::qt
