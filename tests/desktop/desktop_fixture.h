// The system on the map model with either forms toolkit: the headless one worked by a scripted
// user, or the Qt one worked through its widgets by a widget script, offscreen. The same script
// lines drive both, so a scenario can be checked against each.
//
//   TEST_P(Scenario, Example) {
//     Atlas a = BuildAtlas();
//     Say("choose Birds").Say("press OK");
//     Click();
//   }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "command/cAoTolvane.h"
#include "platform/forms/qt/qt_toolkit.h"
#include "platform/forms/scripted_user.h"
#include "platform/forms/toolkit.h"
#include "platform/map/builder.h"
#include "platform/map/tools.h"

namespace desktoptest {

namespace map = tolvane::map;
namespace forms = tolvane::forms;
namespace qtforms = tolvane::forms::qt;

enum class Kit { kHeadless, kQt };
std::string KitName(const ::testing::TestParamInfo<Kit>& info);
void PrintTo(Kit kit, std::ostream* out);

// One QApplication for the program, on the offscreen platform unless one is set.
void EnsureApplication();

// "Birds" (BIRDS: RARNUM 101, 102, 103, 101 for ids 1..4) related one-to-many by "BIOREL" to the
// stand-alone table biofile (rarnum 101, 101, 102, 999 for ids 1..4, every catalogue field), an
// image layer and the plain feature layer "Roads".
struct Atlas {
  host::Ref<map::FeatureClass> birds;
  map::MapBuilder map{nullptr};
  host::Ref<map::FeatureLayer> birds_layer;
  host::Ref<map::FeatureLayer> roads_layer;
  host::Ref<map::StandaloneTable> biofile_table;
};

class DesktopTest : public ::testing::Test {
 public:
  // A script line for whichever toolkit is in use; before runs on the dialog first (Qt only).
  DesktopTest& Say(std::string_view line);
  DesktopTest& Then(std::function<void(qtforms::FormDialog&)> before, std::string_view line);

 protected:
  explicit DesktopTest(Kit kit = Kit::kQt);
  ~DesktopTest() override;
  void TearDown() override;

  Atlas BuildAtlas();
  // The command's click, as the host makes it.
  void Click();
  std::size_t Pending() const;
  const std::vector<std::string>& UnattendedCloses();

  Kit kit_;
  map::Builder b_;
  forms::Toolkit headless_;
  std::unique_ptr<qtforms::QtToolkit> qt_;
  std::shared_ptr<forms::ScriptedUser> user_ = std::make_shared<forms::ScriptedUser>();
  std::shared_ptr<qtforms::WidgetScript> script_ = std::make_shared<qtforms::WidgetScript>();
  host::Ref<cAoTolvane> command_;
  std::vector<host::Error> failures_;

 private:
  std::optional<map::PlatformScope> scope_;
  host::FailedCallReporter previous_reporter_;
};

// Selected identifiers, ascending.
std::vector<int32_t> Ids(const map::FeatureLayerBase& layer);
std::vector<int32_t> Ids(const map::StandaloneTable& table);
std::set<std::string> ShownNames(const map::StandaloneTable& table);
// Names of the checked boxes of a dialog.
std::set<std::string> CheckedBoxes(host::IForm& form);

}  // namespace desktoptest
