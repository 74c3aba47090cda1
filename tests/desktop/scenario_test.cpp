// The terminal host's scripted scenarios, run on the headless toolkit and on the Qt one: each
// must end the same way on both.
#include <algorithm>

#include "command/modGlobals.h"
#include "field_display/BiofileCatalogue.h"
#include "field_display/frmTblPropPg.h"
#include "search_dialog/frmBiologySearch.h"
#include "tests/desktop/desktop_fixture.h"

namespace desktoptest {
namespace {

class Scenario : public DesktopTest, public ::testing::WithParamInterface<Kit> {
 protected:
  Scenario() : DesktopTest(GetParam()) {}

  std::vector<std::string> CallStacks() const {
    std::vector<std::string> texts;
    for (const auto& n : b_.Windows()->Notices())
      if (n.kind == map::Notice::Kind::kCallStack) texts.push_back(n.text);
    return texts;
  }
  host::Ref<map::TableWindow> BiofileWindow(const Atlas& a) const {
    return b_.Windows()->FindTableWindow(a.biofile_table);
  }
};

TEST_P(Scenario, LinkingBirdsCarriesSelectionsBothWays) {
  Atlas a = BuildAtlas();
  Say("choose Birds").Say("press OK");
  Click();

  EXPECT_TRUE(a.birds_layer->Selectable());
  EXPECT_FALSE(a.roads_layer->Selectable());
  map::SelectByIds(*a.map.Get(), *a.birds_layer, std::vector<int32_t>{1});
  EXPECT_EQ(Ids(*a.biofile_table), (std::vector<int32_t>{1, 2}));
  map::SelectByIds(*a.biofile_table, std::vector<int32_t>{3});
  EXPECT_EQ(Ids(*a.birds_layer), (std::vector<int32_t>{2}));

  auto window = BiofileWindow(a);
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->IsVisible());
  EXPECT_EQ(b_.Windows()->Front(), window->WindowHandle());
  EXPECT_TRUE(UnattendedCloses().empty());
  EXPECT_TRUE(failures_.empty());
  if (qt_) {
    EXPECT_EQ(qt_->TopDialog(), nullptr);
  }
}

TEST_P(Scenario, FieldDialogOkShowsExactlyTheCheckedFields) {
  Atlas a = BuildAtlas();
  Say("choose Birds").Say("press Select the fields to display");
  Say("press Clear All Checkboxes").Say("check bxName").Say("press Select all months");
  Say("press OK").Say("press OK");
  Click();

  EXPECT_EQ(ShownNames(*a.biofile_table),
            (std::set<std::string>{"name", "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug",
                                   "sep", "oct", "nov", "dec_"}));
  EXPECT_FALSE(modGlobals::g_frmTblPropPg().Form().IsShown());
  EXPECT_TRUE(UnattendedCloses().empty());
}

TEST_P(Scenario, FieldDialogCancelPutsTheTableBackAndTheCloseBoxCancelsTheRun) {
  Atlas a = BuildAtlas();
  Say("choose Birds").Say("press Select the fields to display");
  Say("press btnClrAll").Say("press Cancel").Say("close");
  Click();

  // Every catalogue field the dialog read back is shown again; the identifier at 0 is not
  // restored, and a field outside the catalogue was never recorded.
  std::set<std::string> catalogue;
  for (const auto& e : BiofileCatalogue::kEntries) catalogue.insert(std::string(e.field));
  EXPECT_EQ(ShownNames(*a.biofile_table), catalogue);
  // The boxes drop the cancelled choice and read what the table shows again.
  std::set<std::string> boxes;
  for (const auto& e : BiofileCatalogue::kEntries) boxes.insert(std::string(e.box));
  EXPECT_EQ(CheckedBoxes(modGlobals::g_frmTblPropPg().Form()), boxes);
  // The close box ended the run as Cancel: no link.
  EXPECT_TRUE(modGlobals::g_bCancel);
  EXPECT_TRUE(a.roads_layer->Selectable());
  map::SelectByIds(*a.map.Get(), *a.birds_layer, std::vector<int32_t>{1});
  EXPECT_TRUE(Ids(*a.biofile_table).empty());
  EXPECT_TRUE(UnattendedCloses().empty());
}

TEST_P(Scenario, FieldDialogCloseBoxKeepsTheBoxesAsOpenedAndTheTableAsItWas) {
  Atlas a = BuildAtlas();
  std::set<std::string> every_field;
  for (int32_t f = 0; f < a.biofile_table->FieldCount(); ++f)
    every_field.insert(a.biofile_table->TableRef()->FieldsList().At(f).NameRef());
  ASSERT_EQ(ShownNames(*a.biofile_table), every_field);
  Say("choose Birds").Say("press Select the fields to display");
  Say("press btnClrAll").Say("close").Say("close");
  Click();

  std::set<std::string> boxes;
  for (const auto& e : BiofileCatalogue::kEntries) boxes.insert(std::string(e.box));
  // The cleared boxes were put back as the dialog opened (the table showed every field), and
  // neither OK's nor Cancel's work ran: no field hidden, no table window opened.
  EXPECT_EQ(CheckedBoxes(modGlobals::g_frmTblPropPg().Form()), boxes);
  EXPECT_EQ(ShownNames(*a.biofile_table), every_field);
  EXPECT_FALSE(BiofileWindow(a));
  EXPECT_FALSE(modGlobals::g_frmTblPropPg().Form().IsShown());
  EXPECT_TRUE(UnattendedCloses().empty());
}

TEST_P(Scenario, NoneChosenIsACancelledRun) {
  Atlas a = BuildAtlas();
  Say("press OK");
  Click();
  EXPECT_TRUE(modGlobals::g_bCancel);
  EXPECT_TRUE(a.roads_layer->Selectable());
  EXPECT_FALSE(BiofileWindow(a));
}

TEST_P(Scenario, ExhaustedScriptClosesTheDialogAndSaysSo) {
  BuildAtlas();
  Click();
  EXPECT_EQ(UnattendedCloses(), (std::vector<std::string>{"Biology Search"}));
  EXPECT_TRUE(modGlobals::g_bCancel);
}

TEST_P(Scenario, ActionOnAMissingButtonIsReportedUnderTheClick) {
  BuildAtlas();
  Say("press Nonexistent");
  Click();
  const auto texts = CallStacks();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("ICommand_OnClick"), std::string::npos);
  EXPECT_NE(texts[0].find("Nonexistent"), std::string::npos);
  // The dialog was left hidden, not shown.
  EXPECT_FALSE(modGlobals::g_frmBiologySearch().Form().IsShown());
  if (qt_) {
    EXPECT_EQ(qt_->TopDialog(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(BothToolkits, Scenario, ::testing::Values(Kit::kHeadless, Kit::kQt),
                         KitName);

}  // namespace
}  // namespace desktoptest
