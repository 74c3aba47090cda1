// libtolvane_qgis: the QGIS plugin. It loads the command library installed with it (found from
// the plugin's own place, registered for this session only), and the commands of the user's
// registry ($TOLVANE_REGISTRY, else ~/.local/share/tolvane/registry.reg), which add to those or
// take the place of one with the same class. Each command gets the application over QGIS and a
// button on the "Tolvane" toolbar and in Plugins > Tolvane. The key tables of the tables named in
// the setting tolvane/readAheadTables (default: biofile) are read ahead while the user looks at
// the map (QgisHost::SetReadAhead). Unloading takes every action, toolbar, menu entry, window,
// connection and read away again.
#include <dlfcn.h>
#include <qgisinterface.h>
#include <qgisplugin.h>
#include <qgsmapcanvas.h>
#include <qgsmessagebar.h>
#include <qgsmessagebaritem.h>
#include <qgsmessagelog.h>
#include <qgsproject.h>
#include <qgssettings.h>

#include <QAction>
#include <QDockWidget>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QToolBar>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/component/commands.h"
#include "platform/component/registry_file.h"
#include "platform/component/runtime.h"
#include "platform/qgis/qgis_host.h"
#include "platform/qt_host/icons.h"
#include "platform/text/text.h"

QGISEXTERN QgisPlugin* classFactory(QgisInterface* iface);

namespace {

namespace fs = std::filesystem;

const QString kName = QStringLiteral("Tolvane");
const QString kDescription = QStringLiteral(
    "Keeps a biology layer and its biology records in step: selecting areas selects their "
    "species records in the biofile table, and selecting records selects their areas");
const QString kCategory = QStringLiteral("Vector");
const QString kVersion = QStringLiteral(TOLVANE_VERSION);
const QString kIcon = QStringLiteral(":/tolvane/tolvane.svg");
const QString kMenu = QStringLiteral("&Tolvane");
// The tables whose key tables are read ahead (see QgisHost::SetReadAhead).
const QString kReadAheadKey = QStringLiteral("tolvane/readAheadTables");
// Where the person last put a table window: the dock area (0: floating), its extent there, or
// the floating window's place and size.
const QString kTableAreaKey = QStringLiteral("tolvane/tableWindowArea");
const QString kTableExtentKey = QStringLiteral("tolvane/tableWindowExtent");
const QString kTableRectKey = QStringLiteral("tolvane/tableWindowRect");
const QString kHomepage = QStringLiteral("file:///usr/share/doc/tolvane/README.md");
// Seconds a line of ours stays on QGIS's message bar: long enough to read, gone before it nags.
constexpr int kNoticeSeconds = 8;
constexpr int kWarningSeconds = 15;

// The command library installed with this plugin: beside it as the package lays them out, or as
// the build tree does.
std::optional<fs::path> BundledLibrary(std::string* looked) {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&classFactory), &info) || !info.dli_fname) return {};
  const fs::path dir = fs::path(info.dli_fname).parent_path();
  for (const char* relative : {TOLVANE_PLUGIN_TO_LIBRARY, "../lib/libtolvane.so"}) {
    std::error_code ec;
    const fs::path candidate = fs::weakly_canonical(dir / relative, ec);
    if (!ec && fs::is_regular_file(candidate, ec)) return candidate;
    if (looked->empty()) *looked = (dir / relative).lexically_normal().string();
  }
  return {};
}

void Log(const std::string& text, Qgis::MessageLevel level = Qgis::MessageLevel::Warning) {
  QgsMessageLog::logMessage(QString::fromStdString(text), kName, level);
}

class TolvanePlugin final : public QgisPlugin {
 public:
  explicit TolvanePlugin(QgisInterface* iface)
      : QgisPlugin(kName, kDescription, kCategory, kVersion, QgisPlugin::UI), iface_(iface) {}
  ~TolvanePlugin() override { unload(); }

  void initGui() override {
    try {
      Load();
    } catch (const std::exception& e) {
      Tell(std::string("Tolvane could not start: ") + e.what(), Qgis::MessageLevel::Critical);
    }
  }

  void unload() override {
    try {
      Progress({}, -1);
      guard_.reset();
      Withdraw(link_line_);
      for (auto& [text, item] : notices_) Withdraw(item);
      notices_.clear();
      if (host_) SavePlace();
      delete end_action_.data();
      for (Command& c : commands_) {
        if (c.action) {
          iface_->removePluginMenu(kMenu, c.action);
          delete c.action.data();
        }
      }
      delete toolbar_.data();
      // The commands let go of their links and dialogs before the libraries and the platform
      // they live on go; the host's windows and connections go with it.
      commands_.clear();
      user_runtime_.reset();
      bundled_runtime_.reset();
      user_registry_.reset();
      bundled_registry_.reset();
      host_.reset();
    } catch (const std::exception& e) {
      Log(std::string("unloading: ") + e.what(), Qgis::MessageLevel::Critical);
    }
  }

 private:
  struct Command {
    tolvane::component::Runtime* runtime = nullptr;
    std::string clsid;
    host::Ref<host::ICommand> command;
    QPointer<QAction> action;
  };

  // A line on the message bar (and in the log), gone after `seconds` (0: until closed).
  QgsMessageBarItem* Tell(const std::string& text, Qgis::MessageLevel level,
                          int seconds = kWarningSeconds) {
    Log(text, level);
    if (level == Qgis::MessageLevel::Critical) seconds = 0;  // stays until read and closed
    QgsMessageBar* bar = iface_->messageBar();
    if (!bar) return nullptr;
    const QString line = QString::fromStdString(text);
    // A line that names us already needs no title saying so again.
    auto* item = new QgsMessageBarItem(line.startsWith(kName) ? QString() : kName, line, level,
                                       seconds, bar);
    bar->pushItem(item);
    return item;
  }

  void LoadPlace() {
    const QgsSettings settings;
    auto& place = host_->Windows().table_place;
    const int area = settings.value(kTableAreaKey, 0).toInt();
    for (Qt::DockWidgetArea known : {Qt::LeftDockWidgetArea, Qt::RightDockWidgetArea,
                                     Qt::TopDockWidgetArea, Qt::BottomDockWidgetArea})
      if (area == known) place.area = known;
    place.extent = std::max(0, settings.value(kTableExtentKey, 0).toInt());
    place.rect = settings.value(kTableRectKey).toRect();
  }

  void SavePlace() {
    const auto& place = host_->Windows().table_place;
    QgsSettings settings;
    settings.setValue(kTableAreaKey, static_cast<int>(place.area));
    settings.setValue(kTableExtentKey, place.extent);
    settings.setValue(kTableRectKey, place.rect);
  }

  // Takes a line of ours off the message bar once it no longer holds.
  void Withdraw(QPointer<QgsMessageBarItem>& item) {
    if (item) iface_->messageBar()->popWidget(item);
    item = nullptr;
  }

  // The link's state on the command buttons and on "End link".
  void ShowLinkState() {
    const auto names = host_ ? host_->LinkedNames() : std::vector<std::string>{};
    const bool linked = !names.empty();
    // The dialog opens on "<None>" whatever is linked: the button's tip says what is.
    QString tip;
    for (const std::string& name : names)
      tip += (tip.isEmpty() ? QStringLiteral("Linked: ") : QStringLiteral(", ")) +
             QString::fromStdString(name);
    for (Command& c : commands_) {
      if (!c.action) continue;
      c.action->setChecked(linked);
      const QString base = c.action->property("tolvaneTip").toString();
      c.action->setToolTip(linked ? base + QStringLiteral(" (") + tip + QStringLiteral(")") : base);
    }
    if (end_action_) end_action_->setEnabled(linked);
    if (host_) host_->LinkChanged();
  }

  // One message-bar item with a progress bar while key tables are read; gone when they are.
  void Progress(const std::string& what, int percent) {
    if (percent < 0) {
      if (progress_item_) iface_->messageBar()->popWidget(progress_item_);
      return;
    }
    if (!progress_item_) {
      progress_bar_ = new QProgressBar();
      progress_bar_->setRange(0, 100);
      progress_bar_->setMaximumWidth(240);
      progress_item_ =
          new QgsMessageBarItem(kName, QString(), progress_bar_, Qgis::MessageLevel::Info, 0);
      iface_->messageBar()->pushItem(progress_item_);
    }
    progress_item_->setText(QString::fromStdString(what));
    progress_bar_->setValue(percent);
  }

  void Load() {
    host_ = std::make_unique<tolvane::qgis::QgisHost>(tolvane::qgis::QgisHost::Options{
        .project = QgsProject::instance(),
        .canvas = iface_->mapCanvas(),
        .main_window = iface_->mainWindow(),
        .make_current = [this](QgsMapLayer* layer) { iface_->setActiveLayer(layer); },
        .add_dock = [this](Qt::DockWidgetArea area,
                           QDockWidget* dock) { iface_->addDockWidget(area, dock); },
        .remove_dock = [this](QDockWidget* dock) { iface_->removeDockWidget(dock); }});
    host_->SetAnnounceReplacements(
        QgsSettings().value(QStringLiteral("tolvane/announceReplacements"), false).toBool());
    host_->on_warning = [](const std::string& w) { Log(w); };
    host_->on_notice = [this](const std::string& text) {
      Withdraw(notices_[text]);
      notices_[text] = Tell(text, Qgis::MessageLevel::Info, kNoticeSeconds);
    };
    // QGIS's bar holds back the countdown of a line under a newer one: a line that no longer
    // holds would come back.
    host_->on_notice_over = [this](const std::string& text) {
      if (auto it = notices_.find(text); it != notices_.end()) {
        Withdraw(it->second);
        notices_.erase(it);
      }
    };
    LoadPlace();
    // A line about an ended link no longer holds once another project is open.
    guard_ = std::make_unique<QObject>();
    QObject::connect(QgsProject::instance(), &QgsProject::readProject, guard_.get(),
                     [this] { Withdraw(link_line_); });
    host_->on_progress = [this](const std::string& what, int percent) { Progress(what, percent); };
    host_->on_link_ended = [this](const std::string& message) { LinkEnded(message); };
    host_->on_read_ahead = [](const std::string& what) { Log(what, Qgis::MessageLevel::Info); };

    std::vector<std::string> problems;
    std::string unregistered;
    std::set<std::string> user_classes;
    std::optional<fs::path> user_has_bundled;
    const char* env = std::getenv("TOLVANE_REGISTRY");
    const fs::path user_path =
        env && *env ? fs::path(env) : tolvane::component::RegistryFile::DefaultPath();
    std::string looked;
    const auto bundled = BundledLibrary(&looked);
    try {
      user_registry_ = std::make_unique<tolvane::component::RegistryFile>(user_path);
      user_runtime_ = std::make_unique<tolvane::component::Runtime>(*user_registry_);
      const auto user_list = tolvane::component::RegisteredClasses(*user_registry_);
      // Usual with the package: said only when nothing could be loaded at all.
      if (user_list.empty()) unregistered = "none is registered in " + user_path.string();
      for (const std::string& clsid : user_list) {
        user_classes.insert(tolvane::text::Lower(clsid));
        try {
          std::error_code ec;
          if (bundled && fs::equivalent(user_runtime_->ServerOf(clsid), *bundled, ec))
            user_has_bundled = bundled;
          AddCommand(*user_runtime_, clsid, problems);
        } catch (const host::Error& e) {
          problems.push_back(clsid + " of " + user_path.string() + ": " + e.Description());
        }
      }
    } catch (const host::Error& e) {
      problems.push_back(e.Description());
    }
    if (!bundled) {
      problems.push_back("the command library is not installed beside the plugin (" + looked + ")");
    } else if (!user_has_bundled) {
      try {
        // Registered for this session only: nothing of the user's is written.
        bundled_registry_ = std::make_unique<tolvane::component::RegistryFile>(fs::path());
        bundled_runtime_ = std::make_unique<tolvane::component::Runtime>(*bundled_registry_);
        bundled_runtime_->RegisterServer(*bundled, tolvane::component::Runtime::Persist::kInMemory);
        for (const std::string& clsid : tolvane::component::RegisteredClasses(*bundled_registry_)) {
          if (user_classes.contains(tolvane::text::Lower(clsid))) continue;
          try {
            AddCommand(*bundled_runtime_, clsid, problems);
          } catch (const host::Error& e) {
            problems.push_back(clsid + " of " + bundled->string() + ": " + e.Description());
          }
        }
      } catch (const host::Error& e) {
        problems.push_back(e.Description());
      }
    }
    std::string why;
    for (const auto& p : problems) why += (why.empty() ? "" : "; ") + p;
    if (commands_.empty()) {
      if (!unregistered.empty()) why += (why.empty() ? "" : "; ") + unregistered;
      Tell("No command could be loaded: " + why, Qgis::MessageLevel::Critical);
      return;
    }
    if (!why.empty()) Log(why);
    end_action_ = new QAction(QStringLiteral("End link"), iface_->mainWindow());
    end_action_->setObjectName(QStringLiteral("mActionTolvaneEndLink"));
    end_action_->setToolTip(QStringLiteral("End the link: selections no longer follow each other"));
    end_action_->setEnabled(false);
    QObject::connect(end_action_.data(), &QAction::triggered, end_action_.data(), [this] {
      try {
        if (host_) host_->EndLinkByUser();
      } catch (const std::exception& e) {
        Log(std::string("ending the link: ") + e.what(), Qgis::MessageLevel::Critical);
      }
    });
    toolbar_->addAction(end_action_);
    iface_->addPluginToMenu(kMenu, end_action_);
    // The tables a link waits for longest are read while the user looks at the map; an empty
    // list reads nothing before a link asks.
    std::set<std::string> ahead;
    const QStringList names =
        QgsSettings().value(kReadAheadKey, QStringList{QStringLiteral("biofile")}).toStringList();
    for (const QString& name : names)
      if (!name.trimmed().isEmpty()) ahead.insert(name.trimmed().toStdString());
    host_->SetReadAhead(std::move(ahead));
  }

  // Nothing when the class is no command; a host::Error when it cannot be created.
  void AddCommand(tolvane::component::Runtime& runtime, const std::string& clsid,
                  std::vector<std::string>& problems) {
    auto loaded = tolvane::component::LoadCommand(runtime, clsid, host_->App(), problems);
    if (!loaded) return;
    auto* action = new QAction(QString::fromStdString(loaded->caption), iface_->mainWindow());
    action->setObjectName(QString::fromStdString(loaded->name));
    action->setToolTip(QString::fromStdString(loaded->tooltip));
    action->setProperty("tolvaneTip", action->toolTip());
    action->setStatusTip(QString::fromStdString(loaded->message));
    action->setEnabled(loaded->enabled);
    // Checked while a link is in place (ShowLinkState); a click still opens the dialog.
    action->setCheckable(true);
    try {
      if (loaded->bitmap)
        action->setIcon(QIcon(QPixmap::fromImage(tolvane::qt_host::ImageFromDib(
            *loaded->bitmap, loaded->library.string() + " bitmap 101"))));
    } catch (const host::Error& e) {
      Log(e.Description());
    }
    const std::size_t index = commands_.size();
    QObject::connect(action, &QAction::triggered, action, [this, index] { Click(index); });
    if (!toolbar_) {
      toolbar_ = iface_->addToolBar(kName);
      toolbar_->setObjectName(QStringLiteral("mTolvaneToolBar"));
      toolbar_->setToolTip(kName);
    }
    toolbar_->addAction(action);
    iface_->addPluginToMenu(kMenu, action);
    commands_.push_back({&runtime, clsid, loaded->command, action});
  }

  void Click(std::size_t index) noexcept {
    try {
      // A copy: the command stays alive through its click whatever happens to the list.
      const host::Ref<host::ICommand> command = commands_.at(index).command;
      if (!command) return;
      clicking_ = true;
      const host::HResult hr = command->OnClick();
      clicking_ = false;
      // The command reports its own failures (call-stack window); the log says only that.
      if (hr != host::kOk) Log("the command's click failed", Qgis::MessageLevel::Critical);
      if (std::exchange(remake_after_click_, false)) Remake();
      // A new link: the line about the one that ended no longer holds.
      if (!host_->LinkedNames().empty()) Withdraw(link_line_);
      ShowLinkState();
    } catch (const std::exception& e) {
      clicking_ = false;
      Log(std::string("the command's click failed: ") + e.what(), Qgis::MessageLevel::Critical);
    }
  }

  void LinkEnded(const std::string& message) {
    Withdraw(link_line_);
    link_line_ = Tell(message, Qgis::MessageLevel::Warning);
    // Within a click the run in progress decides; the commands are made afresh once it is over.
    if (clicking_) {
      remake_after_click_ = true;
      return;
    }
    Remake();
  }

  // Each command ends (its link with it, as a cancelled run leaves it) and is made afresh.
  void Remake() {
    for (Command& c : commands_) {
      c.command.Reset();
      try {
        std::vector<std::string> problems;
        if (auto loaded =
                tolvane::component::LoadCommand(*c.runtime, c.clsid, host_->App(), problems))
          c.command = loaded->command;
        for (const std::string& problem : problems) Log(problem);
      } catch (const host::Error& e) {
        Log(c.clsid + ": " + e.Description(), Qgis::MessageLevel::Critical);
      }
      if (c.action) c.action->setEnabled(static_cast<bool>(c.command));
    }
    ShowLinkState();
  }

  QgisInterface* iface_;
  std::unique_ptr<tolvane::qgis::QgisHost> host_;
  std::unique_ptr<tolvane::component::RegistryFile> user_registry_;
  std::unique_ptr<tolvane::component::RegistryFile> bundled_registry_;
  std::unique_ptr<tolvane::component::Runtime> user_runtime_;
  std::unique_ptr<tolvane::component::Runtime> bundled_runtime_;
  std::vector<Command> commands_;
  QPointer<QToolBar> toolbar_;
  bool clicking_ = false;
  bool remake_after_click_ = false;
  QPointer<QgsMessageBarItem> progress_item_;
  QPointer<QgsMessageBarItem> link_line_;
  std::map<std::string, QPointer<QgsMessageBarItem>> notices_;  // by text
  QPointer<QAction> end_action_;
  std::unique_ptr<QObject> guard_;  // context of the plugin's own connections
  QPointer<QProgressBar> progress_bar_;
};

}  // namespace

QGISEXTERN QgisPlugin* classFactory(QgisInterface* iface) {
  return new TolvanePlugin(iface);
}
QGISEXTERN const QString* name() {
  return &kName;
}
QGISEXTERN const QString* description() {
  return &kDescription;
}
QGISEXTERN const QString* category() {
  return &kCategory;
}
QGISEXTERN int type() {
  return QgisPlugin::UI;
}
QGISEXTERN const QString* version() {
  return &kVersion;
}
QGISEXTERN const QString* icon() {
  return &kIcon;
}
QGISEXTERN const QString* homepage() {
  return &kHomepage;
}
QGISEXTERN void unload(QgisPlugin* plugin) {
  delete plugin;
}
