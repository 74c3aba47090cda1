// libtolvane_qgis: the QGIS plugin. It loads the registered commands through the component
// runtime (the registry of the terminal host: $TOLVANE_REGISTRY, else
// ~/.local/share/tolvane/registry.reg), hands each the application over QGIS, and puts it on a
// toolbar and in a Plugins menu named after its category. Unloading releases everything.
#include <qgisinterface.h>
#include <qgisplugin.h>
#include <qgsmapcanvas.h>
#include <qgsmessagelog.h>
#include <qgsproject.h>
#include <qgssettings.h>

#include <QAction>
#include <QMainWindow>
#include <QMessageBox>
#include <QPixmap>
#include <QToolBar>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "platform/component/commands.h"
#include "platform/component/registry_file.h"
#include "platform/component/runtime.h"
#include "platform/qgis/qgis_host.h"
#include "platform/qt_host/icons.h"

namespace {

const QString kName = QStringLiteral("Tolvane");
const QString kDescription =
    QStringLiteral("Keeps a biology layer and its biology records in step");
const QString kCategory = QStringLiteral("Plugins");
const QString kVersion = QStringLiteral("1.2.0");
const QString kIcon = QString();

class TolvanePlugin final : public QgisPlugin {
 public:
  explicit TolvanePlugin(QgisInterface* iface)
      : QgisPlugin(kName, kDescription, kCategory, kVersion, QgisPlugin::UI), iface_(iface) {}
  ~TolvanePlugin() override { unload(); }

  void initGui() override {
    try {
      Load();
    } catch (const host::Error& e) {
      Log(e.Description(), Qgis::MessageLevel::Critical);
      QMessageBox::warning(iface_->mainWindow(), kName,
                           QStringLiteral("Tolvane could not load its commands:\n%1")
                               .arg(QString::fromStdString(e.Description())));
    }
  }

  void unload() override {
    for (auto& [action, category] : menus_) iface_->removePluginMenu(category, action);
    menus_.clear();
    for (QToolBar* bar : toolbars_) delete bar;
    toolbars_.clear();
    commands_.clear();
    // The libraries let go of their dialogs and links before the platform they live on goes.
    runtime_.reset();
    registry_.reset();
    host_.reset();
  }

 private:
  struct Command {
    host::Ref<host::ICommand> command;
    QAction* action = nullptr;
  };

  static void Log(const std::string& text, Qgis::MessageLevel level = Qgis::MessageLevel::Warning) {
    QgsMessageLog::logMessage(QString::fromStdString(text), kName, level);
  }

  void Load() {
    host_ = std::make_unique<tolvane::qgis::QgisHost>(tolvane::qgis::QgisHost::Options{
        .project = QgsProject::instance(),
        .canvas = iface_->mapCanvas(),
        .main_window = iface_->mainWindow(),
        .make_current = [this](QgsMapLayer* layer) { iface_->setActiveLayer(layer); }});
    host_->SetAnnounceReplacements(
        QgsSettings().value(QStringLiteral("tolvane/announceReplacements"), false).toBool());
    host_->on_warning = [](const std::string& w) { Log(w); };
    const char* env = std::getenv("TOLVANE_REGISTRY");
    registry_ = std::make_unique<tolvane::component::RegistryFile>(
        env && *env ? std::filesystem::path(env) : tolvane::component::RegistryFile::DefaultPath());
    runtime_ = std::make_unique<tolvane::component::Runtime>(*registry_);
    std::vector<std::string> problems;
    for (auto& loaded : tolvane::component::LoadCommands(*runtime_, host_->App(), problems))
      AddCommand(loaded);
    for (const std::string& problem : problems) Log(problem);
    if (commands_.empty())
      Log("no commands are registered in " + registry_->Path().string() +
          " ('tolvane register --registry FILE' writes them)");
  }

  void AddCommand(const tolvane::component::LoadedCommand& loaded) {
    auto command = loaded.command;
    const std::string& category = loaded.category;
    auto* action = new QAction(QString::fromStdString(loaded.caption), iface_->mainWindow());
    action->setObjectName(QString::fromStdString(loaded.name));
    action->setToolTip(QString::fromStdString(loaded.tooltip));
    action->setStatusTip(QString::fromStdString(loaded.message));
    action->setEnabled(loaded.enabled);
    try {
      if (loaded.bitmap)
        action->setIcon(QIcon(QPixmap::fromImage(tolvane::qt_host::ImageFromDib(
            *loaded.bitmap, loaded.library.string() + " bitmap 101"))));
    } catch (const host::Error& e) {
      Log(e.Description());
    }
    QObject::connect(action, &QAction::triggered, action, [command] {
      // The command reports its own failures (call-stack window); the status says only that.
      if (command->OnClick() != host::kOk)
        Log("the command's click failed", Qgis::MessageLevel::Critical);
    });
    const QString name = QString::fromStdString(category.empty() ? "Tolvane" : category);
    QToolBar*& bar = toolbar_by_name_[name];
    if (!bar) {
      bar = iface_->addToolBar(name);
      bar->setObjectName(name);
      toolbars_.push_back(bar);
    }
    bar->addAction(action);
    iface_->addPluginToMenu(name, action);
    menus_.emplace_back(action, name);
    commands_.push_back({command, action});
  }

  QgisInterface* iface_;
  std::unique_ptr<tolvane::qgis::QgisHost> host_;
  std::unique_ptr<tolvane::component::RegistryFile> registry_;
  std::unique_ptr<tolvane::component::Runtime> runtime_;
  std::vector<Command> commands_;
  std::map<QString, QToolBar*> toolbar_by_name_;
  std::vector<QToolBar*> toolbars_;
  std::vector<std::pair<QAction*, QString>> menus_;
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
QGISEXTERN void unload(QgisPlugin* plugin) {
  delete plugin;
}
