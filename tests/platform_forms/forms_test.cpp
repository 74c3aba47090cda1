/*
 * Tests the forms toolkit by driving dialogs with a ScriptedUser. Actions queued on the user are
 * played one at a time while ShowModal runs. The run ends when a handler hides the dialog, when
 * the close box is used, or when the queue runs out. The fixture builds one eight-control dialog,
 * hands the user to the toolkit, and installs a reporter that collects errors from failing
 * handlers, putting the previous reporter back afterward. The tests cover loading on first touch
 * and the reset on Close, type-ahead in the combo box, the option-button group, nested modal
 * dialogs, errors from handlers and from bad actions, parsing action lines, and rendering a dialog
 * as text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/error.h"
#include "host/events.h"
#include "platform/forms/form.h"
#include "platform/forms/render.h"
#include "platform/forms/scripted_user.h"
#include "platform/forms/toolkit.h"
#include "tests/support/allocations.h"

namespace tolvane::forms {
namespace {

using host::ControlKind;

// Tab indices differ from the order of adding: the combo box has tab 0, so it renders before the
// label. Only the combo box gets a tool tip, and only bxOn starts checked.
host::FormLayout DialogLayout(const std::string& name = "frmTest",
                              const std::string& caption = "Test Dialog") {
  host::FormLayout layout;
  layout.name = name;
  layout.caption = caption;
  auto add = [&](ControlKind kind, std::string control, std::string text, int32_t tab,
                 bool initial = false) {
    host::ControlLayout c;
    c.kind = kind;
    c.name = std::move(control);
    c.caption = std::move(text);
    c.tab_index = tab;
    c.initial_value = initial;
    if (kind == ControlKind::kComboBox) c.tool_tip = "Pick one";
    layout.controls.push_back(std::move(c));
  };
  add(ControlKind::kLabel, "lblTitle", "Pick a\r\nlayer:", 1);
  add(ControlKind::kComboBox, "cmbxLayer", "", 0);
  add(ControlKind::kCheckBox, "bxOn", "On", 2, true);
  add(ControlKind::kCheckBox, "bxOff", "Off", 3);
  add(ControlKind::kOptionButton, "btnA", "Select A", 4);
  add(ControlKind::kOptionButton, "btnB", "Select B", 5);
  add(ControlKind::kCommandButton, "cmdOK", "OK", 6);
  add(ControlKind::kCommandButton, "cmdCancel", "Cancel", 7);
  return layout;
}

class FormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    toolkit_.SetUser(user_);
    // SetFailedCallReporter returns the reporter it replaces. TearDown puts that reporter back so
    // the capture does not outlive the test.
    previous_reporter_ = host::SetFailedCallReporter(
        [this](const host::Error& e) { reported_.push_back(e.Source() + ": " + e.Description()); });
    form_ = toolkit_.CreateForm(DialogLayout());
    // Hiding the dialog from the OK handler is what ends ShowModal in the tests that press OK.
    form_->SetClickHandler("cmdOK", [this] { form_->Hide(); });
  }
  void TearDown() override { host::SetFailedCallReporter(previous_reporter_); }

  // Clears first, so each call replaces the list rather than appending to it.
  void FillCombo(const std::vector<std::string>& entries) {
    auto& combo = form_->ComboBox("cmbxLayer");
    combo.Clear();
    for (const auto& e : entries) combo.AddItem(e);
  }

  Toolkit toolkit_;
  // Shared, so the test can keep queueing actions after handing the user to the toolkit.
  std::shared_ptr<ScriptedUser> user_ = std::make_shared<ScriptedUser>();
  std::unique_ptr<host::IForm> form_;
  std::vector<std::string> reported_;
  host::FailedCallReporter previous_reporter_;
};

TEST_F(FormsTest, TouchingAControlLoadsHiddenAsLaidOutAndCloseForgetsState) {
  auto& on = form_->CheckBox("bxOn");  // kept across unloads
  // Creating the form does not load it; the first read of a control loads it, hidden.
  EXPECT_FALSE(form_->IsLoaded());
  EXPECT_TRUE(on.Value());
  EXPECT_TRUE(form_->IsLoaded());
  EXPECT_FALSE(form_->IsShown());
  EXPECT_FALSE(form_->CheckBox("bxOff").Value());
  EXPECT_FALSE(form_->OptionButton("btnA").Value());
  EXPECT_EQ(form_->ComboBox("cmbxLayer").ListCount(), 0);
  EXPECT_FALSE(form_->ComboBox("cmbxLayer").Value().has_value());
  EXPECT_EQ(form_->ComboBox("cmbxLayer").ToolTipText(), "Pick one");
  EXPECT_EQ(form_->Label("lblTitle").Caption(), "Pick a\r\nlayer:");

  on.SetValue(false);
  FillCombo({"<None>", "Birds"});
  form_->ComboBox("cmbxLayer").SetText("Birds");
  form_->Label("lblTitle").SetCaption("changed");
  // Hide keeps the loaded state, so the changes made above are still read back.
  form_->Hide();
  EXPECT_FALSE(on.Value());
  EXPECT_EQ(form_->ComboBox("cmbxLayer").Value(), "Birds");

  // Close unloads the form and drops every change. The next read gets the layout's values: bxOn
  // checked, an empty combo list and the original caption.
  form_->Close();
  EXPECT_FALSE(form_->IsLoaded());
  EXPECT_TRUE(on.Value());  // the kept reference reloads the window as laid out
  EXPECT_TRUE(form_->IsLoaded());
  EXPECT_EQ(form_->ComboBox("cmbxLayer").ListCount(), 0);
  EXPECT_EQ(form_->Label("lblTitle").Caption(), "Pick a\r\nlayer:");
}

TEST_F(FormsTest, ScriptedUserWorksTheShownDialogUntilAHandlerHidesIt) {
  FillCombo({"<None>", "Birds", "Fish"});
  // Choose has no target and goes to the combo box. Press matches the caption "OK", whose handler
  // hides the dialog and so ends the run.
  user_->Choose("Fish").Uncheck("bxOn").Check("bxOff").Press("OK");
  form_->ShowModal();
  EXPECT_FALSE(form_->IsShown());
  EXPECT_TRUE(form_->IsLoaded());
  EXPECT_EQ(form_->ComboBox("cmbxLayer").Value(), "Fish");
  EXPECT_FALSE(form_->CheckBox("bxOn").Value());
  EXPECT_TRUE(form_->CheckBox("bxOff").Value());
  // All four actions were consumed, no unattended close was needed and no handler failed.
  EXPECT_EQ(user_->Pending(), 0u);
  EXPECT_TRUE(toolkit_.UnattendedCloses().empty());
  EXPECT_TRUE(reported_.empty());
}

TEST_F(FormsTest, EmptyQueueAndCloseBoxCloseWithoutRunningHandlers) {
  int clicks = 0;
  form_->SetClickHandler("cmdCancel", [&] { ++clicks; });
  form_->CheckBox("bxOff").SetValue(true);
  // The close box unloads the dialog without running any click handler, and it is not counted as
  // an unattended close.
  user_->CloseBox();
  form_->ShowModal();
  EXPECT_FALSE(form_->IsLoaded());
  EXPECT_TRUE(toolkit_.UnattendedCloses().empty());

  // With the queue empty, the dialog is closed on the user's behalf and its caption is recorded in
  // UnattendedCloses.
  form_->ShowModal();  // nothing left in the queue
  EXPECT_FALSE(form_->IsLoaded());
  EXPECT_EQ(toolkit_.UnattendedCloses(), std::vector<std::string>{"Test Dialog"});
  EXPECT_EQ(clicks, 0);

  toolkit_.SetUser(nullptr);  // no user at all behaves the same
  form_->ShowModal();
  EXPECT_EQ(toolkit_.UnattendedCloses().size(), 2u);
}

TEST_F(FormsTest, TypeAheadSelectsFirstEntryBeginningWithTypedPrefix) {
  struct Case {
    std::vector<UserAction> actions;
    std::optional<std::string> expected;
  };
  using K = UserAction::Kind;
  // Type-ahead picks the first entry whose start matches the typed prefix, ignoring case: "b"
  // gives Birds, "BIS" gives Bison, and "b" then "a" build "ba", which gives bats. A pause or any
  // other action starts a new prefix, so a following "f" gives Fish. "bi" then "x" makes "bix",
  // which matches nothing and leaves Birds chosen. "z" alone chooses nothing.
  const std::vector<Case> cases = {
      {{{K::kType, "", "b"}}, "Birds"},
      {{{K::kType, "", "BIS"}}, "Bison"},
      {{{K::kType, "", "b"}, {K::kType, "", "a"}}, "bats"},  // prefix carries across keystrokes
      {{{K::kType, "", "b"}, {K::kPause, "", ""}, {K::kType, "", "f"}}, "Fish"},
      {{{K::kType, "", "b"}, {K::kCheck, "bxOff", ""}, {K::kType, "", "f"}}, "Fish"},
      {{{K::kType, "", "bi"}, {K::kType, "", "x"}}, "Birds"},  // no match keeps the choice
      {{{K::kType, "", "z"}}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Closing before each case resets the combo box and the dialog, so nothing carries over from
    // the previous case.
    form_->Close();
    FillCombo({"<None>", "Birds", "Bison", "bats", "Fish"});
    for (const auto& a : cases[i].actions) user_->Add(a);
    // Pressed by name; the OK handler hides the dialog once the typing is done.
    user_->Press("cmdOK");
    form_->ShowModal();
    EXPECT_EQ(form_->ComboBox("cmbxLayer").Value(), cases[i].expected) << "case " << i;
  }
}

// Typing a long text costs memory in proportion to it, not to its square.
TEST_F(FormsTest, TypeAheadOfALongTextStaysLinear) {
  // kCountsAllocations is false where allocations cannot be counted, and the test is skipped
  // there.
  if (!testing::kCountsAllocations)
    GTEST_SKIP() << "no allocation count beside the thread sanitizer";
  FillCombo({"<None>", "Birds", "Bison"});
  // The text is 40002 characters. A bound of 16 bytes per character allows about 640 KB. Copying
  // the whole growing prefix at each character would instead take about n²/2, some 800 million
  // bytes.
  const std::string text = "bi" + std::string(40000, 'x');
  user_->Add({UserAction::Kind::kType, "", text});
  user_->Press("cmdOK");
  const uint64_t before = testing::AllocatedBytes();
  form_->ShowModal();
  EXPECT_LT(testing::AllocatedBytes() - before, 16 * text.size());
  // "bi" matches Birds; the x's that follow match nothing and leave that choice in place.
  EXPECT_EQ(form_->ComboBox("cmbxLayer").Value(), "Birds");
}

TEST_F(FormsTest, OptionButtonsFormOneGroupAndCommandButtonReadsFalse) {
  std::vector<bool> seen;
  form_->SetClickHandler("btnB", [&] {
    // Read inside the handler: pressing btnB has set it and cleared btnA, which was set before the
    // run.
    seen = {form_->OptionButton("btnA").Value(), form_->OptionButton("btnB").Value()};
    form_->OptionButton("btnB").SetValue(false);  // used as a push button
  });
  form_->OptionButton("btnA").SetValue(true);
  // "select b" matches the caption "Select B" ignoring case.
  user_->Press("select b").Press("cmdOK");  // captions and names ignore case
  form_->ShowModal();
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
  EXPECT_FALSE(form_->OptionButton("btnA").Value());
  EXPECT_FALSE(form_->OptionButton("btnB").Value());

  form_->OptionButton("btnA").SetValue(true);
  form_->OptionButton("btnB").SetValue(true);
  // Setting btnB cleared btnA, because the two option buttons form one group.
  EXPECT_FALSE(form_->OptionButton("btnA").Value());
  // A command button holds no state and reads false.
  EXPECT_FALSE(form_->CommandButton("cmdCancel").Value());
}

TEST_F(FormsTest, NestedModalDialogTakesTheFollowingActions) {
  auto inner = toolkit_.CreateForm(DialogLayout("frmInner", "Inner"));
  inner->SetClickHandler("cmdOK", [&] { inner->Hide(); });
  std::vector<Form*> stack_seen;
  inner->SetClickHandler("cmdCancel", [&] { stack_seen = toolkit_.ShownForms(); });
  form_->SetClickHandler("cmdCancel", [&] { inner->ShowModal(); });

  // The first Cancel opens the inner dialog modally inside the outer run. The actions that follow
  // go to the inner dialog until its OK hides it; after that, Check bxOff and OK act on the outer
  // dialog again.
  user_->Press("Cancel").Check("bxOff").Press("Cancel").Press("OK").Check("bxOff").Press("OK");
  form_->ShowModal();
  ASSERT_EQ(stack_seen.size(), 2u);
  // ShownForms lists the topmost dialog first.
  EXPECT_EQ(stack_seen[0], inner.get());
  EXPECT_EQ(stack_seen[1], form_.get());
  EXPECT_TRUE(inner->CheckBox("bxOff").Value());
  EXPECT_TRUE(form_->CheckBox("bxOff").Value());
  // Both dialogs are hidden again, so nothing is shown and TopForm is null.
  EXPECT_TRUE(toolkit_.ShownForms().empty());
  EXPECT_EQ(toolkit_.TopForm(), nullptr);
}

TEST_F(FormsTest, FailingHandlerIsReportedAndDialogStaysAsLeft) {
  form_->SetClickHandler("cmdCancel", [&] {
    form_->CheckBox("bxOff").SetValue(true);
    // The change the handler made before throwing stays in place.
    throw host::Error(91, "frmTest.cmdCancel_Click", "Object variable not set");
  });
  form_->SetClickHandler("btnA", [] { throw 42; });
  // ShowModal on the dialog that is already shown fails, and that error reaches the reporter like
  // any other handler error.
  form_->SetClickHandler("btnB", [&] { form_->ShowModal(); });  // already shown: error 400
  user_->Press("Cancel").Press("btnA").Press("btnB").Press("OK");
  form_->ShowModal();
  // One report per failing press, and the run still goes on to OK.
  ASSERT_EQ(reported_.size(), 3u);
  EXPECT_EQ(reported_[0], "frmTest.cmdCancel_Click: Object variable not set");
  // An exception that is not a host::Error is reported as "unknown exception", with a source built
  // from the dialog and control names plus "_Click".
  EXPECT_EQ(reported_[1], "frmTest.btnA_Click: unknown exception");
  EXPECT_NE(reported_[2].find("already displayed"), std::string::npos);
  EXPECT_TRUE(form_->CheckBox("bxOff").Value());
  EXPECT_EQ(user_->Pending(), 0u);  // the dialog stayed shown for the last action
}

TEST_F(FormsTest, BadActionsThrowNamingDialogAndWhatIsMissing) {
  FillCombo({"<None>", "Birds"});
  // Each action names something the dialog lacks, or a control of the wrong kind: pressing a check
  // box, checking a command button, choosing an entry not in the list, and choosing on a combo box
  // that does not exist.
  const std::vector<std::pair<UserAction, std::string>> cases = {
      {{UserAction::Kind::kPress, "Nope", ""}, "Nope"},
      {{UserAction::Kind::kPress, "bxOn", ""}, "bxOn"},
      {{UserAction::Kind::kCheck, "bxMissing", ""}, "bxMissing"},
      {{UserAction::Kind::kCheck, "cmdOK", ""}, "cmdOK"},
      {{UserAction::Kind::kChoose, "", "Fish"}, "Fish"},
      {{UserAction::Kind::kChoose, "cmbxOther", "Birds"}, "cmbxOther"},
  };
  // The error ends ShowModal and consumes its action; otherwise the next case would meet the
  // earlier action's error with the wrong name.
  for (const auto& [action, name] : cases) {
    user_->Add(action);
    try {
      form_->ShowModal();
      ADD_FAILURE() << "no error for " << name;
    } catch (const host::Error& e) {
      EXPECT_NE(e.Description().find("Test Dialog"), std::string::npos) << e.Description();
      EXPECT_NE(e.Description().find(name), std::string::npos) << e.Description();
    }
    // A failed run leaves no dialog shown.
    EXPECT_FALSE(form_->IsShown());
    EXPECT_TRUE(toolkit_.ShownForms().empty());
  }
  EXPECT_THROW(dynamic_cast<Form&>(*form_).Press("OK"),
               host::Error);  // actions need a shown dialog
  // Each of these throws: asking for a control under the wrong kind, setting a click handler on a
  // check box, and reading entry 2 of a two-entry list.
  EXPECT_THROW(form_->CheckBox("cmdOK"), host::Error);
  EXPECT_THROW(form_->SetClickHandler("bxOn", [] {}), host::Error);
  EXPECT_THROW(form_->ComboBox("cmbxLayer").List(2), host::Error);

  auto dup = DialogLayout();
  // The copied first control repeats the name lblTitle, and a layout with duplicate names is
  // refused.
  dup.controls.push_back(dup.controls.front());
  EXPECT_THROW(toolkit_.CreateForm(dup), host::Error);
}

TEST(UserActionLine, ParsesVerbAndRestOfLine) {
  using K = UserAction::Kind;
  // The verb ignores case and surrounding spaces. The rest of the line, with quotes removed,
  // becomes the text for choose and type, and the target for check, uncheck and press.
  const std::vector<std::pair<std::string, UserAction>> good = {
      {"choose <None>", {K::kChoose, "", "<None>"}},
      {"  Choose \"Birds of prey\" ", {K::kChoose, "", "Birds of prey"}},
      {"type bi", {K::kType, "", "bi"}},
      {"pause", {K::kPause, "", ""}},
      {"check bxElement", {K::kCheck, "bxElement", ""}},
      {"uncheck bxJan", {K::kUncheck, "bxJan", ""}},
      {"press Select all months", {K::kPress, "Select all months", ""}},
      {"close", {K::kCloseBox, "", ""}},
  };
  for (const auto& [line, want] : good) {
    const UserAction got = ParseUserAction(line);
    EXPECT_EQ(got.kind, want.kind) << line;
    EXPECT_EQ(got.target, want.target) << line;
    EXPECT_EQ(got.text, want.text) << line;
  }
  // Refused: an empty line, press without a target, close followed by more text, and an unknown
  // verb.
  for (const char* bad : {"", "press", "close now", "click OK"})
    EXPECT_THROW(ParseUserAction(bad), host::Error) << bad;
}

TEST_F(FormsTest, RenderShowsControlsInTabOrder) {
  // An unloaded form renders as just its caption and state. The FillCombo that follows loads the
  // form hidden.
  EXPECT_EQ(RenderForm(dynamic_cast<Form&>(*form_)), "Test Dialog (not loaded)\n");
  FillCombo({"<None>", "Birds"});
  form_->ComboBox("cmbxLayer").SetText("Birds");
  form_->OptionButton("btnB").SetValue(true);
  // Controls appear in tab order with the combo box first. Its entries are listed below it with
  // the choice marked "*", and the label's CRLF is shown as a space.
  EXPECT_EQ(RenderForm(dynamic_cast<Form&>(*form_)),
            "Test Dialog (hidden)\n"
            "  combo box cmbxLayer = \"Birds\"\n"
            "      <None>\n"
            "    * Birds\n"
            "  label lblTitle \"Pick a layer:\"\n"
            "  check box bxOn [x] \"On\"\n"
            "  check box bxOff [ ] \"Off\"\n"
            "  option button btnA ( ) \"Select A\"\n"
            "  option button btnB (o) \"Select B\"\n"
            "  command button cmdOK \"OK\"\n"
            "  command button cmdCancel \"Cancel\"\n");
}

}  // namespace
}  // namespace tolvane::forms
