// The platform as the host sets it up for the system, and a person working the dialogs.
//
//   TEST_F(SystemTest, Example) {
//     Atlas a = BuildAtlas();
//     auto cmd = NewCommand();
//     user_->Say("choose Birds").Say("press OK");
//     cmd->OnClick();
//     map::SelectByIds(*a.map.Get(), *a.birds_layer, std::vector<int32_t>{1});
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "command/cAoTolvane.h"
#include "command/modGlobals.h"
#include "host/host.h"
#include "platform/forms/scripted_user.h"
#include "platform/forms/toolkit.h"
#include "platform/map/builder.h"
#include "platform/map/tools.h"

namespace systest {

namespace map = tolvane::map;
namespace forms = tolvane::forms;

// The Biology Search list as the person saw it when acting on the dialog.
struct ListView {
  std::vector<std::string> entries;
  std::optional<std::string> value;
};

// A scripted person: script lines as the terminal host reads them, each taken on whatever dialog
// is on top; a step may first look at (or change the world around) the dialog.
class Person final : public forms::User {
 public:
  Person& Say(std::string_view line);
  Person& Then(std::function<void(forms::Form&)> before, std::string_view line);
  void Act(forms::Form& form) override;

  std::size_t Pending() const { return steps_.size(); }
  // One entry per action taken on the Biology Search dialog, in order.
  const std::vector<ListView>& Lists() const { return lists_; }
  // Caption of the dialog each action was taken on.
  const std::vector<std::string>& Captions() const { return captions_; }

 private:
  struct Step {
    std::function<void(forms::Form&)> before;
    forms::UserAction action;
  };
  std::deque<Step> steps_;
  std::vector<ListView> lists_;
  std::vector<std::string> captions_;
};

// Fields of the test biofile table in table order (the identifier OBJECTID comes first, at 0):
// a field outside the catalogue, the key, then the catalogue fields in an order of their own.
std::vector<map::FieldSpec> BiofileFields();
// One biofile row with that key (nullptr: null key) and every other cell null.
std::vector<map::Cell> BioRow(map::Cell rarnum);

// The usual document: one workspace, the biology layer "Birds" (BIRDS, RARNUM 101, 102, 103, 101
// for ids 1..4), the stand-alone table biofile (rarnum 101, 101, 102, 999, null for ids 1..5),
// related one-to-many by "BIOREL", an image layer, and a plain feature layer "Roads".
struct Atlas {
  std::shared_ptr<map::Workspace> ws;
  host::Ref<map::FeatureClass> birds;
  host::Ref<map::Table> biofile;
  host::Ref<map::RelationshipClass> biorel;
  map::MapBuilder map{nullptr};
  host::Ref<map::FeatureLayer> birds_layer;
  host::Ref<map::FeatureLayer> roads_layer;
  host::Ref<map::StandaloneTable> biofile_table;
};

class SystemTest : public ::testing::Test {
 protected:
  SystemTest();
  ~SystemTest() override;
  void TearDown() override;

  Atlas BuildAtlas();
  // A command as the host makes one: created directly, handed the map application.
  host::Ref<cAoTolvane> NewCommand(bool on_create = true);
  // The application's current tool by name; empty for none.
  void SetTool(const std::string& name) { b_.App()->SetCurrentTool(name); }

  std::vector<map::Notice> Notices(map::Notice::Kind kind) const;
  std::vector<std::string> CallStackTexts() const;
  std::vector<map::Notice> MessageBoxes() const { return Notices(map::Notice::Kind::kMessageBox); }

  map::Builder b_;
  forms::Toolkit toolkit_;
  std::shared_ptr<Person> user_ = std::make_shared<Person>();
  std::vector<host::Error> failures_;  // failed calls the host reported

 private:
  std::optional<map::PlatformScope> scope_;
  host::FailedCallReporter previous_reporter_;
  std::vector<host::Ref<cAoTolvane>> commands_;
};

// Selected identifiers.
std::vector<int32_t> Ids(const map::FeatureLayerBase& layer);
std::vector<int32_t> Ids(const map::StandaloneTable& table);
// Names of the shown fields of a stand-alone table.
std::set<std::string> ShownNames(const map::StandaloneTable& table);
// Names of the checked boxes of a dialog.
std::set<std::string> CheckedBoxes(host::IForm& form);
// The 31 check boxes of the field dialog, by name.
const std::vector<std::string>& AllBoxes();

}  // namespace systest
