// tolvane-desktop --screenshot: the main window and both dialogs as PNG files, for review. The
// session links the biology layer "Birds" through the command's dialogs (worked by a widget
// script), selects features by location, and grabs the windows on the way.
#pragma once

#include <QString>

namespace tolvane::desktop {

class DesktopPlatform;
class MainWindow;

// Writes biology-search.png, field-display.png and main-window.png into dir (created when
// missing). Returns 0 on success, 1 with a message on standard error otherwise.
int TakeScreenshots(MainWindow& window, DesktopPlatform& platform, const QString& dir);

}  // namespace tolvane::desktop
