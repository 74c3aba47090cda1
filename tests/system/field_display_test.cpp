// The biofile field display: the field dialog's boxes, what they do to the table, and the table
// window the choice is applied to.
#include <map>

#include "field_display/frmTblPropPg.h"
#include "search_dialog/frmBiologySearch.h"
#include "system_fixture.h"

namespace systest {
namespace {

using namespace modGlobals;
using Names = std::set<std::string>;
using Ints = std::vector<int32_t>;

using FieldDisplayTest = SystemTest;

// The catalogue as the person sees it: box, field.
const std::map<std::string, std::string>& FieldOfBox() {
  // The field names do not always follow the box names: bxDec shows "dec_", bxGSource "g_source"
  // and bxSeasonalitySum "seassum".
  static const std::map<std::string, std::string> fields = {{"bxElement", "element"},
                                                            {"bxSubelement", "subelement"},
                                                            {"bxName", "name"},
                                                            {"bxGen_Spec", "gen_spec"},
                                                            {"bxS_F", "s_f"},
                                                            {"bxT_E", "t_e"},
                                                            {"bxNHP", "nhp"},
                                                            {"bxDatePub", "date_pub"},
                                                            {"bxConc", "conc"},
                                                            {"bxJan", "jan"},
                                                            {"bxFeb", "feb"},
                                                            {"bxMar", "mar"},
                                                            {"bxApr", "apr"},
                                                            {"bxMay", "may"},
                                                            {"bxJun", "jun"},
                                                            {"bxJul", "jul"},
                                                            {"bxAug", "aug"},
                                                            {"bxSep", "sep"},
                                                            {"bxOct", "oct"},
                                                            {"bxNov", "nov"},
                                                            {"bxDec", "dec_"},
                                                            {"bxBreed1", "breed1"},
                                                            {"bxBreed2", "breed2"},
                                                            {"bxBreed3", "breed3"},
                                                            {"bxBreed4", "breed4"},
                                                            {"bxBreed5", "breed5"},
                                                            {"bxRARNUM", "rarnum"},
                                                            {"bxGSource", "g_source"},
                                                            {"bxSSource", "s_source"},
                                                            {"bxBreed", "breed"},
                                                            {"bxSeasonalitySum", "seassum"}};
  return fields;
}

Names FieldsOf(const Names& boxes) {
  Names out;
  // at throws for a box outside the catalogue, so a misspelt box in a test fails instead of being
  // dropped.
  for (const auto& box : boxes) out.insert(FieldOfBox().at(box));
  return out;
}

// a is taken by value, so the union extends a copy and leaves the named constants unchanged.
Names Union(Names a, const Names& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// The eight boxes checked when the biofile table is first wired; the Select All General Info
// button checks the same eight.
const Names kStartBoxes = {"bxElement", "bxSubelement", "bxName", "bxGen_Spec",
                           "bxS_F",     "bxT_E",        "bxConc", "bxSeasonalitySum"};
const Names kStatusBoxes = {"bxT_E", "bxS_F", "bxNHP", "bxDatePub"};
const Names kMonthBoxes = {"bxJan", "bxFeb", "bxMar", "bxApr", "bxMay", "bxJun",
                           "bxJul", "bxAug", "bxSep", "bxOct", "bxNov", "bxDec"};
const Names kLifeStageBoxes = {"bxBreed1", "bxBreed2", "bxBreed3", "bxBreed4", "bxBreed5"};
// Every box the dialog has, as the fixture lists them.
const Names kAllBoxes(AllBoxes().begin(), AllBoxes().end());

// Compared whole against the text of each missing-table message box.
const std::string kMissingTable =
    "You must have the Velk biology table - 'biofile' loaded\r\nin order to query the biolgy "
    "layers";

// Shows exactly these fields of the table.
void ShowOnly(map::StandaloneTable& table, const Names& fields) {
  // Matches by name at every position, position 0 included, so any field not listed is hidden.
  for (int32_t p = 0; p < table.FieldCount(); ++p)
    table.SetShown(p, fields.contains(table.TableRef()->FieldsList().At(p).Name()));
}

void ShowAll(map::StandaloneTable& table) {
  for (int32_t p = 0; p < table.FieldCount(); ++p) table.SetShown(p, true);
}

// The saved visibility string for these shown fields: "Y" at character p (from 1) for a shown
// field at position p, worked out from the table's field names.
std::string SavedFor(const map::StandaloneTable& table, const Names& shown) {
  // One 'N' per field plus one, then 'Y' at index p - 1 for each shown field from position 1, so
  // position 0 never gets a character; fields OBJECTID, element, rarnum with element shown give
  // "YNNN".
  std::string saved(static_cast<size_t>(table.FieldCount()) + 1, 'N');
  for (int32_t p = 1; p < table.FieldCount(); ++p)
    if (shown.contains(table.TableRef()->FieldsList().At(p).Name()))
      saved[static_cast<size_t>(p) - 1] = 'Y';
  return saved;
}

TEST_F(FieldDisplayTest, FirstWiringShowsTheEightStartFieldsInAWindowInFront) {
  Atlas a = BuildAtlas();
  const int64_t map_window = b_.Windows()->OpenWindow("Map");
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);

  // The first click wires the chosen layer and applies the start boxes, so the identifier and any
  // field outside the catalogue end up hidden.
  EXPECT_EQ(CheckedBoxes(g_frmTblPropPg().Form()), kStartBoxes);
  EXPECT_EQ(ShownNames(*a.biofile_table), FieldsOf(kStartBoxes));
  EXPECT_FALSE(a.biofile_table->Shown(0));  // the identifier
  EXPECT_FALSE(a.biofile_table->Shown(a.biofile->FindField("notes")));

  // Exactly one table window opens, for the biofile table, in front of the map window opened
  // before it.
  ASSERT_EQ(b_.Windows()->TableWindows().size(), 1u);
  auto window = b_.Windows()->TableWindows()[0];
  EXPECT_TRUE(host::SameObject(window->StandaloneTable(), a.biofile_table));
  EXPECT_TRUE(window->IsVisible());
  EXPECT_EQ(b_.Windows()->ZOrder(), (std::vector<int64_t>{window->WindowHandle(), map_window}));
  EXPECT_TRUE(host::SameObject(window->App(), b_.App()));
  EXPECT_EQ(window->TableSelectionAction(), 2);
  EXPECT_TRUE(window->ShowSelected());
  EXPECT_TRUE(window->ShowAliasNamesInColumnHeadings());
  EXPECT_TRUE(MessageBoxes().empty());
  EXPECT_TRUE(failures_.empty());
}

TEST_F(FieldDisplayTest, GroupButtonsCheckTheirBoxesEveryTimeAndNoneStaysSelected) {
  Atlas a = BuildAtlas();
  auto cmd = NewCommand();
  std::map<std::string, Names> seen;
  std::map<std::string, bool> any_option_selected;
  // look returns a step that records, under its label, the checked boxes and whether any group
  // option button is left selected after its press.
  auto look = [&](std::string label) {
    return [&, label](forms::Form& form) {
      seen[label] = CheckedBoxes(form);
      bool any = false;
      for (const char* b :
           {"btnAllGeneral", "btnAllStatus", "btnAllMonths", "btnLifeStages", "btnClrAll"})
        any = any || form.OptionButton(b).Value();
      any_option_selected[label] = any;
    };
  };
  std::optional<std::string> entry_after;
  std::string caption_after;
  // Each Then records the open form before its action is carried out; a Say only carries out its
  // action.
  user_->Say("choose Birds")
      .Say("press Select the fields to display")
      .Then(look("opened"), "press Select All General Info")
      .Then(look("general on all"), "press Clear All Checkboxes")
      .Then(look("cleared"), "press Select all status fields")
      .Then(look("status from empty"), "press Clear All Checkboxes")
      .Say("press Select All General Info")
      .Then(look("general"), "uncheck bxName")
      .Say("press Select All General Info")
      .Then(look("general again"), "press Select all status fields")
      .Then(look("status"), "press Select all months")
      .Then(look("months"), "press Select all life stages")
      .Then(look("life stages"), "press OK")
      .Then(
          [&](forms::Form& form) {
            caption_after = form.Caption();
            entry_after = form.ComboBox("cmbxSelectLayer").Value();
          },
          "press Cancel");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  // Every scripted step was used.
  EXPECT_EQ(user_->Pending(), 0u);

  // Each group button adds its boxes to those already checked, so the expected sets grow by union.
  const Names general = kStartBoxes;
  const Names status = Union(general, kStatusBoxes);
  const Names months = Union(status, kMonthBoxes);
  const Names life = Union(months, kLifeStageBoxes);
  // From "cleared", the status button checks only its four boxes; the general button after bxName
  // was unchecked checks bxName again.
  const struct {
    const char* label;
    Names boxes;
  } cases[] = {
      {"opened", kAllBoxes},  // every field of a newly loaded table is shown
      {"general on all", kAllBoxes},
      {"cleared", {}},
      {"status from empty", kStatusBoxes},
      {"general", general},
      {"general again", general},
      {"status", status},
      {"months", months},
      {"life stages", life},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(seen[c.label], c.boxes);
    EXPECT_FALSE(any_option_selected[c.label]);
  }
  // Field OK applied the boxes; the Biology Search dialog stayed open on its entry.
  EXPECT_EQ(caption_after, "Biology Search");
  EXPECT_EQ(entry_after, "Birds");
  EXPECT_EQ(ShownNames(*a.biofile_table), FieldsOf(life));
  EXPECT_TRUE(failures_.empty());
}

TEST_F(FieldDisplayTest, OpeningReadsTheTablesVisibilityIntoBoxesAndSavedString) {
  Atlas a = BuildAtlas();
  // The identifier and notes are shown too, though neither has a box, so they must appear neither
  // in the boxes nor in the saved string.
  ShowOnly(*a.biofile_table, {"OBJECTID", "notes", "element", "rarnum", "jan"});
  auto cmd = NewCommand();
  Names boxes;
  // The first Cancel closes the field dialog, the second the Biology Search dialog.
  user_->Say("press Select the fields to display")
      .Then([&](forms::Form& form) { boxes = CheckedBoxes(form); }, "press Cancel")
      .Say("press Cancel");
  ASSERT_EQ(cmd->OnClick(), host::kOk);

  EXPECT_EQ(boxes, (Names{"bxElement", "bxRARNUM", "bxJan"}));
  // The saved string is one character longer than the field count, as SavedFor builds it.
  ASSERT_EQ(g_sFieldVisSaved.size(), static_cast<size_t>(a.biofile_table->FieldCount()) + 1);
  EXPECT_EQ(g_sFieldVisSaved, SavedFor(*a.biofile_table, {"element", "rarnum", "jan"}));
  // Cancel put back what was saved: the field outside the catalogue and the identifier too.
  EXPECT_EQ(ShownNames(*a.biofile_table), (Names{"element", "rarnum", "jan"}));
  EXPECT_TRUE(failures_.empty());
}

TEST_F(FieldDisplayTest, OkAppliesTheBoxes) {
  Atlas a = BuildAtlas();
  ShowOnly(*a.biofile_table, {"element", "rarnum", "jan"});
  auto cmd = NewCommand();
  Names shown_after_ok;
  bool field_dialog_hidden = false;
  user_->Say("press Select the fields to display")
      .Say("check bxNHP")
      .Say("press OK")
      .Then(
          [&](forms::Form& form) {
            shown_after_ok = ShownNames(*a.biofile_table);
            // OK hides the field dialog but keeps it loaded, and the Biology Search dialog is the
            // open form again.
            field_dialog_hidden = form.Caption() == "Biology Search" &&
                                  !g_frmTblPropPg().Form().IsShown() &&
                                  g_frmTblPropPg().Form().IsLoaded();
          },
          "press Cancel");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  // The boxes read from the table, plus bxNHP.
  EXPECT_EQ(shown_after_ok, (Names{"element", "rarnum", "jan", "nhp"}));
  EXPECT_TRUE(field_dialog_hidden);
  ASSERT_EQ(b_.Windows()->TableWindows().size(), 1u);  // the dialog side opens the window too
  EXPECT_TRUE(b_.Windows()->TableWindows()[0]->IsVisible());
}

// The dialog side's apply on a window the command opened: the same window, show-selected off,
// where the command side's apply turns it on.
TEST_F(FieldDisplayTest, DialogApplyReusesTheOpenWindowAndLeavesShowSelectedOff) {
  Atlas a = BuildAtlas();
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  ASSERT_EQ(b_.Windows()->TableWindows().size(), 1u);
  const auto window = b_.Windows()->TableWindows()[0];
  // The command side's apply turns show-selected on.
  EXPECT_TRUE(window->ShowSelected());

  size_t windows_after_ok = 0;
  bool same_window = false, show_selected_after_ok = true;
  user_->Say("press Select the fields to display")
      .Say("press OK")
      .Then(
          [&](forms::Form&) {
            windows_after_ok = b_.Windows()->TableWindows().size();
            same_window =
                windows_after_ok == 1 && host::SameObject(b_.Windows()->TableWindows()[0], window);
            show_selected_after_ok = window->ShowSelected();
          },
          "press Cancel");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  EXPECT_EQ(windows_after_ok, 1u);
  EXPECT_TRUE(same_window);
  EXPECT_FALSE(show_selected_after_ok);
  EXPECT_TRUE(window->ShowSelected());  // Cancel wired the old link again: the command's apply
  EXPECT_TRUE(failures_.empty());
}

// A cancelled choice never comes back: Cancel puts the boxes back with the table, so the next
// apply (a selection change, or the next wiring) shows what the table showed before the dialog.
TEST_F(FieldDisplayTest, CancelPutsTheVisibilityAndTheBoxesBack) {
  Atlas a = BuildAtlas();
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);

  // Set after the wiring, so the field dialog opens on these three and saves them.
  const Names before = {"element", "rarnum", "jan"};
  ShowOnly(*a.biofile_table, before);
  Names shown_after_cancel, boxes_after_cancel, shown_after_wiring;
  user_->Say("press Select the fields to display")
      .Say("uncheck bxElement")
      .Say("press Select all months")
      .Say("press Cancel")
      .Then(
          [&](forms::Form&) {
            shown_after_cancel = ShownNames(*a.biofile_table);
            boxes_after_cancel = CheckedBoxes(g_frmTblPropPg().Form());
          },
          "choose Birds")
      .Say("press OK");
  // After the field dialog's Cancel the same click chooses Birds and presses OK, wiring again with
  // the restored boxes, so the three fields stay.
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  shown_after_wiring = ShownNames(*a.biofile_table);
  EXPECT_EQ(shown_after_cancel, before);
  EXPECT_EQ(boxes_after_cancel, (Names{"bxElement", "bxRARNUM", "bxJan"}));
  EXPECT_EQ(shown_after_wiring, before);

  // And at the next selection change in the map.
  ShowAll(*a.biofile_table);
  map::SelectByIds(*a.map.Get(), *a.birds_layer, Ints{1});
  EXPECT_EQ(ShownNames(*a.biofile_table), before);
  EXPECT_TRUE(failures_.empty());
}

// The field dialog's close box runs neither OK's nor Cancel's work: the boxes go back to how the
// dialog opened them, and the table, its window and the messages stay as they were.
TEST_F(FieldDisplayTest, CloseBoxOfTheFieldDialogKeepsBoxesTableAndWindowAsOpened) {
  Atlas a = BuildAtlas();
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  ASSERT_EQ(b_.Windows()->TableWindows().size(), 1u);
  auto window = b_.Windows()->TableWindows()[0];
  // Hidden first so the check can tell whether the close box showed it again.
  window->Show(false);

  // Field 0 and a field outside the catalogue are shown too: any apply would hide them.
  const Names opened = {"OBJECTID", "notes", "element", "rarnum", "jan"};
  ShowOnly(*a.biofile_table, opened);
  // A newer window goes in front, and the close box must leave it there.
  const int64_t other = b_.Windows()->OpenWindow("Layout");
  // Counts taken beforehand, so any show or refresh from the close box would change them.
  const int32_t shows = window->ShowCount(), refreshes = window->RefreshCount();
  Names shown_after_close, boxes_after_close;
  user_->Say("press Select the fields to display")
      .Say("press btnClrAll")
      .Say("check bxNHP")
      .Say("close")
      .Then(
          [&](forms::Form&) {
            shown_after_close = ShownNames(*a.biofile_table);
            boxes_after_close = CheckedBoxes(g_frmTblPropPg().Form());
            EXPECT_FALSE(window->IsVisible());
            EXPECT_EQ(window->ShowCount(), shows);
            EXPECT_EQ(window->RefreshCount(), refreshes);
            EXPECT_EQ(b_.Windows()->Front(), other);
          },
          "press Cancel");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  EXPECT_EQ(shown_after_close, opened);
  EXPECT_EQ(boxes_after_close, (Names{"bxElement", "bxRARNUM", "bxJan"}));
  EXPECT_FALSE(g_frmTblPropPg().Form().IsShown());
  EXPECT_TRUE(MessageBoxes().empty());

  // Without a biofile table the opening says so once; the close box adds nothing.
  b_.Focus(b_.Map("Other"));
  std::size_t messages_after_close = 0;
  user_->Say("press Select the fields to display")
      .Say("close")
      .Then([&](forms::Form&) { messages_after_close = MessageBoxes().size(); }, "press Cancel");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  // The one message is the opening's; the close box added none.
  EXPECT_EQ(messages_after_close, 1u);
  EXPECT_TRUE(failures_.empty());
}

TEST_F(FieldDisplayTest, EveryMapSelectionChangeReappliesAndBringsTheOneWindowToTheFront) {
  Atlas a = BuildAtlas();
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  ASSERT_EQ(b_.Windows()->TableWindows().size(), 1u);
  auto window = b_.Windows()->TableWindows()[0];

  // Two rounds show that the reapply and the raise repeat at each selection change, not only the
  // first.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int64_t other = b_.Windows()->OpenWindow("Layout");
    ASSERT_EQ(b_.Windows()->Front(), other);
    // Everything is shown first, so the reapply is what brings the start fields back.
    ShowAll(*a.biofile_table);
    const int32_t refreshes = window->RefreshCount();
    map::SelectByIds(*a.map.Get(), *a.birds_layer, Ints{2});
    EXPECT_EQ(ShownNames(*a.biofile_table), FieldsOf(kStartBoxes));
    EXPECT_EQ(b_.Windows()->Front(), window->WindowHandle());
    EXPECT_GT(window->RefreshCount(), refreshes);
    EXPECT_EQ(b_.Windows()->TableWindows().size(), 1u);
  }

  // A closed window is opened anew, still one per table.
  window->Close();
  map::SelectByIds(*a.map.Get(), *a.birds_layer, Ints{1});
  ASSERT_EQ(b_.Windows()->TableWindows().size(), 1u);
  auto reopened = b_.Windows()->TableWindows()[0];
  EXPECT_TRUE(reopened->IsVisible());
  EXPECT_EQ(b_.Windows()->Front(), reopened->WindowHandle());
  EXPECT_TRUE(failures_.empty());
}

TEST_F(FieldDisplayTest, TwoBiofileTablesTheFirstIsUsed) {
  Atlas a = BuildAtlas();
  // A second table from another class, also shown in the map as "biofile".
  auto other = map::WorkspaceBuilder(a.ws).Table("biofile_old", BiofileFields());
  auto second = a.map.Table(other, "biofile");
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  // Only the first one gets the start fields and the window; the second keeps all its fields
  // shown.
  EXPECT_EQ(ShownNames(*a.biofile_table), FieldsOf(kStartBoxes));
  EXPECT_EQ(second->ShownFields().size(), static_cast<size_t>(second->FieldCount()));
  ASSERT_EQ(b_.Windows()->TableWindows().size(), 1u);
  EXPECT_TRUE(
      host::SameObject(b_.Windows()->TableWindows()[0]->StandaloneTable(), a.biofile_table));
}

// No table named exactly "biofile": the message at every step that looks for it, nothing changed,
// and the field dialog still opens.
TEST_F(FieldDisplayTest, MissingBiofileTableGivesTheMessageEachTimeAndChangesNothing) {
  // Run once with no stand-alone table and once with a table named "Biofile".
  for (bool near_miss : {false, true}) {
    SCOPED_TRACE(near_miss ? "only a table named Biofile" : "no stand-alone table");
    // Each round builds its own map on a fresh platform, with the fixture's scripted toolkit so
    // the dialogs follow user_.
    map::Builder b;
    host::Platform platform = b.Platform();
    platform.forms = &toolkit_;
    map::PlatformScope scope(platform);
    auto ws = b.Workspace("atlas");
    auto birds =
        ws.FeatureClass("BIRDS", {{"RARNUM", map::kInteger}}, {{map::Box(0, 0, 1, 1), {101}}});
    // Named so that the table OK adds for the relationship is no "biofile" either.
    auto records = ws.Table("BIOFILE", BiofileFields(), {BioRow(101)});
    ws.Relate("BIOREL", birds, records, "RARNUM", "rarnum");
    auto m = b.Map("Layers");
    auto layer = m.Layer(birds, "Birds");
    host::Ref<map::StandaloneTable> table;
    if (near_miss) table = m.Table(records, "Biofile");
    // Cleared so the check below covers this round only.
    failures_.clear();
    {
      auto cmd = host::MakeRef<cAoTolvane>();
      ASSERT_EQ(cmd->OnCreate(host::Ref<host::Object>(b.App())), host::kOk);
      std::string top_caption;
      Names boxes;
      int messages_when_open = 0;
      user_->Say("press Select the fields to display")
          .Then(
              [&](forms::Form& form) {
                top_caption = form.Caption();
                boxes = CheckedBoxes(form);
                messages_when_open = static_cast<int>(b.Windows()->Notices().size());
              },
              "press Cancel")
          .Say("choose Birds")
          .Say("press OK");
      ASSERT_EQ(cmd->OnClick(), host::kOk);
      EXPECT_EQ(top_caption, "Biofile Display Properties");
      EXPECT_EQ(boxes, kStartBoxes);
      // Opening the field dialog already gave one message.
      EXPECT_EQ(messages_when_open, 1);
      // An empty selection is a change too and gives its own message.
      map::SelectByIds(*m.Get(), *layer, Ints{1});
      map::SelectByIds(*m.Get(), *layer, Ints{});

      // Opening, the field dialog's Cancel, the wiring and two map selection changes.
      const auto& notices = b.Windows()->Notices();
      EXPECT_EQ(notices.size(), 5u);
      for (const auto& n : notices) {
        EXPECT_EQ(n.kind, map::Notice::Kind::kMessageBox);
        EXPECT_EQ(n.title, "Error!");
        EXPECT_EQ(n.style, 16);
        EXPECT_EQ(n.text, kMissingTable);
      }
      // The saved string stays empty, no table window opens, and every table keeps all its fields
      // shown.
      EXPECT_TRUE(g_sFieldVisSaved.empty());
      EXPECT_TRUE(b.Windows()->TableWindows().empty());
      for (const auto& t : m->Tables())
        EXPECT_EQ(t->ShownFields().size(), static_cast<size_t>(t->FieldCount()));
      EXPECT_TRUE(failures_.empty());
      EXPECT_TRUE(host::SameObject(g_pSelOrig, layer));  // the link itself works
      EXPECT_TRUE(CallStackTexts().empty());
    }
    // Releases the globals that point into this round's map before b and the platform scope end.
    modGlobals::ReleaseAll();
  }
}

// The table turns up while the field dialog is open, after the opening found none: Cancel applies
// the boxes, then restores from the empty saved string, which hides positions 1 to n - 1.
TEST_F(FieldDisplayTest, CancelWithAShorterSavedStringHidesTheFieldsBeyondIt) {
  Atlas a = BuildAtlas();
  auto bare = b_.Map("Bare");
  b_.Focus(bare);
  auto cmd = NewCommand();
  user_->Say("press Select the fields to display")
      .Then([&](forms::Form&) { bare->AddStandaloneTable(a.biofile_table); }, "check bxNHP")
      .Say("press Cancel")
      .Say("press Cancel");
  // The opening finds no table and saves an empty string; the table is added while the dialog is
  // open; Cancel applies the boxes, hiding the identifier at position 0, then restores from the
  // empty string, so no field stays shown.
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  EXPECT_TRUE(g_sFieldVisSaved.empty());
  EXPECT_TRUE(ShownNames(*a.biofile_table).empty());
  EXPECT_TRUE(CheckedBoxes(g_frmTblPropPg().Form()).empty());  // as the table now shows
  EXPECT_EQ(MessageBoxes().size(), 1u);                        // only the opening missed the table
  EXPECT_TRUE(failures_.empty());
}

// A table lacking catalogue fields (December spelt "dec", no "seassum"): those boxes read
// unchecked and applying them shows nothing for them; never an error.
TEST_F(FieldDisplayTest, MissingCatalogueFieldsAreSkipped) {
  std::vector<map::FieldSpec> fields;
  // Drops "seassum" and renames "dec_" to "dec", so two catalogue boxes have no field.
  for (const auto& f : BiofileFields()) {
    if (f.name == "seassum") continue;
    fields.push_back(f.name == "dec_" ? map::FieldSpec("dec", map::kString) : f);
  }
  auto ws = b_.Workspace("atlas");
  auto birds =
      ws.FeatureClass("BIRDS", {{"RARNUM", map::kInteger}}, {{map::Box(0, 0, 1, 1), {101}}});
  auto biofile = ws.Table("biofile", fields);
  ws.Relate("BIOREL", birds, biofile, "RARNUM", "rarnum");
  auto m = b_.Map("Layers");
  m.Layer(birds, "Birds");
  auto table = m.Table(biofile);
  auto cmd = NewCommand();

  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  // The start boxes minus the one whose field is missing.
  Names start_fields = FieldsOf(kStartBoxes);
  start_fields.erase("seassum");
  EXPECT_EQ(ShownNames(*table), start_fields);

  // With every field shown, the boxes that have a field read checked and the two without one read
  // unchecked.
  ShowAll(*table);
  Names boxes;
  user_->Say("press Select the fields to display")
      .Then([&](forms::Form& form) { boxes = CheckedBoxes(form); }, "check bxDec")
      .Say("check bxSeasonalitySum")
      .Say("press OK")
      .Say("press Cancel");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  Names expected_boxes = kAllBoxes;
  expected_boxes.erase("bxDec");
  expected_boxes.erase("bxSeasonalitySum");
  EXPECT_EQ(boxes, expected_boxes);
  // Checking bxDec and pressing OK does not reach the field named "dec".
  EXPECT_FALSE(table->Shown(biofile->FindField("dec")));
  EXPECT_EQ(ShownNames(*table).count("dec"), 0u);
  EXPECT_TRUE(failures_.empty());
  EXPECT_TRUE(CallStackTexts().empty());
}

// The identifier field named "element": a catalogue field at position 0, which the saved string
// has no character for.
TEST_F(FieldDisplayTest, CatalogueFieldAtPositionZero) {
  std::vector<map::FieldSpec> fields;
  for (const auto& f : BiofileFields())
    if (f.name != "element") fields.push_back(f);
  // The workspace's identifier field is named "element", so that catalogue field sits at position
  // 0.
  auto ws = b_.Workspace("atlas", /*oid_field=*/"element");
  auto birds =
      ws.FeatureClass("BIRDS", {{"RARNUM", map::kInteger}}, {{map::Box(0, 0, 1, 1), {101}}});
  auto biofile = ws.Table("biofile", fields);
  ws.Relate("BIOREL", birds, biofile, "RARNUM", "rarnum");
  auto m = b_.Map("Layers");
  m.Layer(birds, "Birds");
  auto table = m.Table(biofile);
  ASSERT_EQ(biofile->FindField("element"), 0);
  auto cmd = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  // The start boxes include bxElement, so the apply shows position 0.
  EXPECT_TRUE(table->Shown(0));  // its box is checked at start

  ShowOnly(*table, {"element", "rarnum", "jan"});
  Names boxes;
  user_->Say("press Select the fields to display")
      .Then([&](forms::Form& form) { boxes = CheckedBoxes(form); }, "uncheck bxElement")
      .Say("press Cancel")
      .Say("press Cancel");
  ASSERT_EQ(cmd->OnClick(), host::kOk);
  EXPECT_EQ(boxes, (Names{"bxElement", "bxRARNUM", "bxJan"}));
  // The saved string has no character for position 0, so element is left out of it.
  EXPECT_EQ(g_sFieldVisSaved, SavedFor(*table, {"rarnum", "jan"}));
  EXPECT_EQ(ShownNames(*table), (Names{"element", "rarnum", "jan"}));
  // Cancel left position 0 alone, and its box follows what the table shows there.
  EXPECT_EQ(CheckedBoxes(g_frmTblPropPg().Form()), (Names{"bxElement", "bxRARNUM", "bxJan"}));
  EXPECT_TRUE(failures_.empty());
}

TEST_F(FieldDisplayTest, PropertyPageAnswersAreFixed) {
  BuildAtlas();
  frmTblPropPg& page = g_frmTblPropPg();
  std::string text = "x";
  int32_t number = -1;
  bool flag = true;
  int64_t window = -1;
  // Puts are accepted and ignored; each get returns kOk with a fixed empty or zero answer.
  EXPECT_EQ(page.PutTitle("Fields"), host::kOk);
  EXPECT_EQ(page.GetTitle(&text), host::kOk);
  EXPECT_EQ(text, "");
  EXPECT_EQ(page.PutPriority(7), host::kOk);
  EXPECT_EQ(page.GetPriority(&number), host::kOk);
  EXPECT_EQ(number, 0);
  number = -1;
  EXPECT_EQ(page.GetWidth(&number), host::kOk);
  EXPECT_EQ(number, 0);
  number = -1;
  EXPECT_EQ(page.GetHeight(&number), host::kOk);
  EXPECT_EQ(number, 0);
  EXPECT_EQ(page.PutPageSite(host::Ref<host::Object>(b_.App())), host::kOk);
  EXPECT_EQ(page.GetIsPageDirty(&flag), host::kOk);
  EXPECT_FALSE(flag);
  text = "x";
  EXPECT_EQ(page.GetHelpFile(&text), host::kOk);
  EXPECT_EQ(text, "");
  number = -1;
  EXPECT_EQ(page.GetHelpContextID(12, &number), host::kOk);
  EXPECT_EQ(number, 0);
  EXPECT_EQ(page.Activate(&window), host::kOk);
  EXPECT_EQ(window, 0);
  // Applies answers false for an empty reference and for the application alike, and SetObjects
  // accepts both.
  for (const host::Ref<host::Object>& objects :
       {host::Ref<host::Object>(), host::Ref<host::Object>(b_.App())}) {
    flag = true;
    EXPECT_EQ(page.Applies(objects, &flag), host::kOk);
    EXPECT_FALSE(flag);
    EXPECT_EQ(page.SetObjects(objects), host::kOk);
  }
  // Each remaining page member does nothing but return kOk.
  for (auto member : {&frmTblPropPg::Deactivate, &frmTblPropPg::Show, &frmTblPropPg::Hide,
                      &frmTblPropPg::Apply, &frmTblPropPg::Cancel})
    EXPECT_EQ((page.*member)(), host::kOk);
  // The page's own members change nothing the dialog shows.
  EXPECT_FALSE(page.Form().IsShown());
  EXPECT_EQ(CheckedBoxes(page.Form()), kStartBoxes);
  EXPECT_TRUE(b_.Windows()->Notices().empty());
}

}  // namespace
}  // namespace systest
