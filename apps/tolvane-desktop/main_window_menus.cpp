// The menus and toolbars: File, the registered commands by category, the tools.
#include "apps/tolvane-desktop/main_window.h"

#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QToolBar>
#include <iostream>

#include "apps/tolvane-desktop/main_window_internal.h"

namespace tolvane::desktop {

using namespace main_window_internal;

// The five tool actions share one exclusive action group and each QAction sits both on the Tools
// toolbar and in the Map menu, so checking a tool in one place checks it in the other.
void MainWindow::BuildMenus() {
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  QAction* open = file->addAction(QStringLiteral("&Open map document or GeoPackage..."));
  open->setShortcut(QKeySequence::Open);
  QObject::connect(open, &QAction::triggered, this, [this] { ChooseOpen(false); });
  QAction* open_gdb = file->addAction(QStringLiteral("Open File &Geodatabase folder..."));
  QObject::connect(open_gdb, &QAction::triggered, this, [this] { ChooseOpen(true); });
  file->addSeparator();
  QAction* quit = file->addAction(QStringLiteral("&Quit"));
  quit->setShortcut(QKeySequence::Quit);
  QObject::connect(quit, &QAction::triggered, this, [this] { close(); });

  QToolBar* tools = addToolBar(QStringLiteral("Tools"));
  tools->setObjectName(QStringLiteral("tools"));
  QMenu* menu = menuBar()->addMenu(QStringLiteral("&Map"));
  tools->addWidget(new QLabel(QStringLiteral(" Map: ")));
  maps_ = new QComboBox(this);
  maps_->setMinimumContentsLength(16);
  maps_->setToolTip(QStringLiteral("The document's maps: the chosen one becomes the focus map"));
  // The box's current entry, however it was chosen (mouse, keys, a program).
  QObject::connect(maps_, qOverload<int>(&QComboBox::currentIndexChanged), this,
                   [this](int index) { SwitchMap(index); });
  tools->addWidget(maps_);
  tools->addSeparator();

  auto* group = new QActionGroup(this);
  // Captures tools, menu and group by reference, so it is only called within this function; the
  // action is returned so that the first tool can be checked.
  auto add_tool = [&](const QString& text, const QString& tip, MapCanvas::Tool tool) {
    QAction* a = tools->addAction(text);
    a->setCheckable(true);
    a->setToolTip(tip);
    a->setStatusTip(tip);
    group->addAction(a);
    menu->addAction(a);
    QObject::connect(a, &QAction::triggered, this, [this, tool] { canvas_->SetTool(tool); });
    return a;
  };
  // setChecked emits toggled, not triggered, so this marks the Select button without calling
  // SetTool on the canvas.
  add_tool(QStringLiteral("Select"),
           QStringLiteral("Select features of the selectable layers with a rectangle"),
           MapCanvas::Tool::kSelectRectangle)
      ->setChecked(true);
  add_tool(QStringLiteral("Select by polygon"),
           QStringLiteral("Select features of the selectable layers that meet a polygon: click the "
                          "corners, double-click to finish"),
           MapCanvas::Tool::kSelectPolygon);
  add_tool(QStringLiteral("Pan"), QStringLiteral("Drag the map (the middle button pans too)"),
           MapCanvas::Tool::kPan);
  add_tool(QStringLiteral("Zoom box"),
           QStringLiteral("Drag a box to zoom to it; a click zooms in around the point"),
           MapCanvas::Tool::kZoomBox);
  add_tool(QStringLiteral("Identify"), QStringLiteral("Click a feature to list its attributes"),
           MapCanvas::Tool::kIdentify);
  menu->addSeparator();
  // These actions are plain buttons, outside the tool group, so they never change which tool is
  // checked.
  QAction* full = tools->addAction(QStringLiteral("Full extent"));
  full->setStatusTip(QStringLiteral("Zoom to all layers of the map"));
  menu->addAction(full);
  // A layer's rows may be read here first, and a read can fail.
  QObject::connect(full, &QAction::triggered, this,
                   [this] { Guarded([this] { canvas_->ZoomToFull(); }); });
  QAction* to_selection = tools->addAction(QStringLiteral("Zoom to selection"));
  to_selection->setStatusTip(QStringLiteral("Zoom to the selected features"));
  menu->addAction(to_selection);
  QObject::connect(to_selection, &QAction::triggered, this,
                   [this] { Guarded([this] { ZoomToSelection(); }); });
  QAction* clear = tools->addAction(QStringLiteral("Clear selection"));
  clear->setStatusTip(QStringLiteral("Empty the selection of every layer of the map"));
  menu->addAction(clear);
  QObject::connect(clear, &QAction::triggered, this, [this] { ClearSelection(); });
}

// Old category toolbars and menus are removed and deleted later rather than at once, since this
// can run while one of their actions is still being handled. A toolbar and a menu are made for
// each category on its first command, in the order commands arrive: commands A in "Edit", B with
// no category and C in "Edit" give an "Edit" bar holding A and C, then a "Commands" bar holding B.
void MainWindow::RebuildCommands() {
  for (QToolBar* bar : command_bars_) {
    removeToolBar(bar);
    bar->deleteLater();
  }
  for (QMenu* m : command_menus_) {
    menuBar()->removeAction(m->menuAction());
    m->deleteLater();
  }
  command_bars_.clear();
  command_menus_.clear();
  std::map<std::string, std::pair<QToolBar*, QMenu*>> by_category;
  const auto& commands = platform_.Commands();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const LoadedCommand& c = commands[i];
    const std::string category = c.category.empty() ? "Commands" : c.category;
    auto& place = by_category[category];
    if (!place.first) {
      place.first = addToolBar(Q(category));
      // The category is also the toolbar's object name, which saved window states use to find it
      // again.
      place.first->setObjectName(Q(category));
      place.first->setIconSize(QSize(24, 24));
      place.first->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
      place.second = menuBar()->addMenu(Q(category));
      command_bars_.push_back(place.first);
      command_menus_.push_back(place.second);
    }
    QAction* action = new QAction(Q(c.caption.empty() ? c.name : c.caption), this);
    if (!c.icon.isNull()) action->setIcon(QIcon(QPixmap::fromImage(c.icon)));
    action->setToolTip(Q(c.tooltip));
    action->setStatusTip(Q(c.message));
    action->setEnabled(c.enabled);
    // The action keeps the command's position in platform_.Commands(), so that list must keep its
    // order until the next rebuild.
    QObject::connect(action, &QAction::triggered, this, [this, i] { ClickCommand(i); });
    place.first->addAction(action);
    place.second->addAction(action);
  }
  // The hint appears only with a document open and not one command loaded; each problem from
  // loading is written to standard error on every rebuild.
  if (commands.empty() && platform_.Doc()) {
    statusBar()->showMessage(
        QStringLiteral("No command is registered in %1: run 'tolvane register --registry %1'")
            .arg(Q(platform_.RegistryPath().string())));
  }
  for (const std::string& problem : platform_.LoadProblems())
    std::cerr << "tolvane-desktop: " << problem << '\n';
}

// RefreshAll runs whether or not the click succeeded, so the map, its contents and the windows are
// read again after any command.
void MainWindow::ClickCommand(std::size_t index) {
  if (!platform_.Click(index))
    ShowFailure(QStringLiteral("Command"), QStringLiteral("The command's click failed"));
  RefreshAll();
}

}  // namespace tolvane::desktop
