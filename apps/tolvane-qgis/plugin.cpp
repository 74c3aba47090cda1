// libtolvane_qgis: the QGIS plugin. It loads the registered commands through the component
// runtime (the registry of the terminal host: $TOLVANE_REGISTRY, else
// ~/.local/share/tolvane/registry.reg), hands each the application over QGIS, and puts it on a
// toolbar and in a Plugins menu named after its category. Unloading releases everything.
#include <qgisinterface.h>
#include <qgisplugin.h>
#include <qgsmapcanvas.h>
#include <qgsmessagebar.h>
#include <qgsmessagebaritem.h>
#include <qgsmessagelog.h>
#include <qgsproject.h>
#include <qgssettings.h>

#include <QAction>
#include <QBitmap>
#include <QMainWindow>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QToolBar>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "platform/component/registry_file.h"
#include "platform/component/resources.h"
#include "platform/component/runtime.h"
#include "platform/qgis/qgis_host.h"

namespace {

const QString kName = QStringLiteral("Tolvane");
const QString kDescription =
    QStringLiteral("Keeps a biology layer and its biology records in step");
const QString kCategory = QStringLiteral("Plugins");
const QString kVersion = QStringLiteral("1.2.0");
const QString kIcon = QString();

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Class ids registered with a library: keys HKCR\CLSID\{...}\InprocServer32.
std::vector<std::string> RegisteredClasses(const tolvane::component::RegistryFile& registry) {
  std::vector<std::string> out;
  for (const std::string& key : registry.Keys()) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
      const std::size_t end = key.find('\\', start);
      parts.push_back(key.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (parts.size() != 4 || Lower(parts[1]) != "clsid" || Lower(parts[3]) != "inprocserver32")
      continue;
    const std::string root = Lower(parts[0]);
    if (root == "hkey_classes_root" || root == "hkcr") out.push_back(parts[2]);
  }
  return out;
}

QIcon IconFromDib(const std::vector<uint8_t>& dib, const std::string& what) {
  const auto info = tolvane::component::ParseDib(dib, what);
  const std::vector<uint8_t> rgb = tolvane::component::DibToRgb(dib, info);
  QImage image(info.width, info.height, QImage::Format_RGB888);
  for (int32_t y = 0; y < info.height; ++y) {
    const auto row = static_cast<std::size_t>(y) * static_cast<std::size_t>(info.width) * 3;
    std::copy_n(rgb.data() + row, static_cast<std::size_t>(info.width) * 3, image.scanLine(y));
  }
  // Toolbar bitmaps mark their background with the colour of the top left pixel.
  QPixmap pixmap = QPixmap::fromImage(image);
  pixmap.setMask(pixmap.createMaskFromColor(image.pixelColor(0, 0)));
  return QIcon(pixmap);
}

std::string Text(const host::Ref<host::ICommand>& c,
                 host::HResult (host::ICommand::*get)(std::string*) noexcept) {
  std::string s;
  return ((*c).*get)(&s) == host::kOk ? s : std::string();
}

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
    Progress({}, -1);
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
        .make_current = [this](QgsMapLayer* layer) { iface_->setActiveLayer(layer); }});
    host_->SetAnnounceReplacements(
        QgsSettings().value(QStringLiteral("tolvane/announceReplacements"), false).toBool());
    host_->on_warning = [](const std::string& w) { Log(w); };
    host_->on_notice = [this](const std::string& text) {
      iface_->messageBar()->pushMessage(kName, QString::fromStdString(text),
                                        Qgis::MessageLevel::Info);
    };
    host_->on_progress = [this](const std::string& what, int percent) { Progress(what, percent); };
    const char* env = std::getenv("TOLVANE_REGISTRY");
    registry_ = std::make_unique<tolvane::component::RegistryFile>(
        env && *env ? std::filesystem::path(env) : tolvane::component::RegistryFile::DefaultPath());
    runtime_ = std::make_unique<tolvane::component::Runtime>(*registry_);
    for (const std::string& clsid : RegisteredClasses(*registry_)) {
      try {
        AddCommand(clsid);
      } catch (const host::Error& e) {
        Log(clsid + ": " + e.Description());
      }
    }
    if (commands_.empty())
      Log("no commands are registered in " + registry_->Path().string() +
          " ('tolvane register --registry FILE' writes them)");
  }

  void AddCommand(const std::string& clsid) {
    auto object = runtime_->CreateInstance(clsid);
    if (!host::Is<host::ICommand>(object)) return;
    auto command = host::As<host::ICommand>(object);
    if (command->OnCreate(host_->App()) != host::kOk)
      Log(clsid + ": the command refused the application");
    const std::string caption = Text(command, &host::ICommand::GetCaption);
    const std::string category = Text(command, &host::ICommand::GetCategory);
    auto* action = new QAction(QString::fromStdString(caption), iface_->mainWindow());
    action->setObjectName(QString::fromStdString(Text(command, &host::ICommand::GetName)));
    action->setToolTip(QString::fromStdString(Text(command, &host::ICommand::GetTooltip)));
    action->setStatusTip(QString::fromStdString(Text(command, &host::ICommand::GetMessage)));
    bool enabled = true;
    if (command->GetEnabled(&enabled) == host::kOk) action->setEnabled(enabled);
    try {
      const auto library = runtime_->ServerOf(clsid);
      if (auto dib = runtime_->Resource(library, "BITMAP", 101))
        action->setIcon(IconFromDib(*dib, library.string() + " bitmap 101"));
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
  QPointer<QgsMessageBarItem> progress_item_;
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
QGISEXTERN void unload(QgisPlugin* plugin) {
  delete plugin;
}
