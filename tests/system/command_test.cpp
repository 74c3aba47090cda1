// The command as the host sees it, and the error handler its members report to.
#include <span>

#include "command/Identity.h"
#include "errors/ErrorHandling.h"
#include "system_fixture.h"

extern "C" {
// Entry points the module exports with C linkage; the tests call them as the host would.
int32_t DllGetClassObject(const char* clsid, const char* iid, void** out);
int32_t DllCanUnloadNow();
int32_t DllGetResource(const char* type, int32_t id, const uint8_t** data, std::size_t* size);
}

namespace systest {
namespace {

using namespace modGlobals;

const std::string kCrLf = "\r\n";

// The call-stack text of one error reported by one top procedure.
std::string CallStackText(const std::string& procedure, int32_t number,
                          const std::string& description) {
  // The text a top procedure writes when no lower procedure passed the error on: header, one
  // procedure line, number and description, each block closed by an empty CRLF line.
  return "Record Call Stack Sequence - Bottom line is error line." + kCrLf + kCrLf + "\t" +
         procedure + kCrLf + kCrLf + "Error Number " + kCrLf + "\t" + std::to_string(number) +
         kCrLf + "Description" + kCrLf + "\t" + description + kCrLf + kCrLf;
}

// Splits at each CRLF and keeps the piece after the last one, so "a\r\n\r\n" gives {"a", "", ""};
// the two empty strings at the end of the expected lines come from this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at = text.find(kCrLf); at != std::string::npos; at = text.find(kCrLf, start)) {
    out.push_back(text.substr(start, at - start));
    start = at + 2;
  }
  out.push_back(text.substr(start));
  return out;
}

using CommandTest = SystemTest;

TEST_F(CommandTest, PresentationValues) {
  auto cmd = NewCommand(/*on_create=*/false);  // values stand before the application is known
  using Getter = host::HResult (cAoTolvane::*)(std::string*) noexcept;
  const struct {
    Getter get;
    const char* expected;
  } cases[] = {
      {&cAoTolvane::GetName, "ArcObjects Tools_cAoTolvane"},
      {&cAoTolvane::GetCaption, "Select Biology Layer to Query by Location"},
      {&cAoTolvane::GetTooltip, "Select a Biology Layer to Query by Location"},
      {&cAoTolvane::GetMessage, "Select a Biology Layer to Query by Location"},
      {&cAoTolvane::GetHelpFile, ""},
      {&cAoTolvane::GetCategory, "ArcObjects Tools"},
  };
  for (const auto& c : cases) {
    // Preset to a non-empty value so a getter that returns kOk without writing, the empty help
    // file included, fails the comparison.
    std::string value = "unset";
    EXPECT_EQ(((*cmd).*c.get)(&value), host::kOk);
    EXPECT_EQ(value, c.expected);
  }
  std::string caption, tooltip, message;
  cmd->GetCaption(&caption);
  cmd->GetTooltip(&tooltip);
  cmd->GetMessage(&message);
  EXPECT_EQ(message, tooltip);
  EXPECT_NE(caption, tooltip);

  bool enabled = false, checked = true;
  int32_t help_context = -1;
  EXPECT_EQ(cmd->GetEnabled(&enabled), host::kOk);
  EXPECT_EQ(cmd->GetChecked(&checked), host::kOk);
  EXPECT_EQ(cmd->GetHelpContextID(&help_context), host::kOk);
  EXPECT_TRUE(enabled);
  EXPECT_FALSE(checked);
  EXPECT_EQ(help_context, 0);
  // A null out pointer is refused with kPointerInvalid, and the empty call-stack list below shows
  // it was not reported through the error handler.
  EXPECT_EQ(cmd->GetName(nullptr), host::kPointerInvalid);
  EXPECT_TRUE(CallStackTexts().empty());
}

TEST_F(CommandTest, BitmapIsResource101As47By53At24Bits) {
  auto cmd = NewCommand();
  int32_t handle = 0;
  ASSERT_EQ(cmd->GetBitmap(&handle), host::kOk);
  EXPECT_NE(handle, 0);

  const uint8_t* data = nullptr;
  std::size_t size = 0;
  // The resource is read straight from the module's export, apart from the handle GetBitmap
  // returned.
  ASSERT_EQ(DllGetResource("BITMAP", 101, &data, &size), host::kOk);
  auto picture = map::PictureFromBitmap(std::span<const uint8_t>(data, size));
  EXPECT_EQ(picture->Width(), 47);
  EXPECT_EQ(picture->Height(), 53);
  EXPECT_EQ(picture->BitsPerPixel(), 24);
}

// With an application other than the fixture's hook, OnCreate reports error 91 to the call-stack
// window yet still returns kOk; no global is set and the stack is closed again.
TEST_F(CommandTest, OnCreateWithAnotherApplicationFirstReportsError91AndSucceeds) {
  auto cmd = NewCommand(/*on_create=*/false);
  EXPECT_EQ(cmd->OnCreate(host::Ref<host::Object>(b_.OtherApp())), host::kOk);
  EXPECT_EQ(CallStackTexts(),
            std::vector<std::string>{CallStackText(
                "ICommand_OnCreate  ", 91, "Object variable or With block variable not set")});
  EXPECT_FALSE(g_pApp);
  EXPECT_FALSE(g_pDoc);
  EXPECT_FALSE(ErrorHandling::StackStarted());
}

TEST_F(CommandTest, SecondOnCreateWithAnotherHookKeepsTheFirstApplication) {
  auto cmd = NewCommand();
  // Cleared so the check below shows the document was read again from the first application rather
  // than kept.
  g_pDoc = nullptr;
  EXPECT_EQ(cmd->OnCreate(host::Ref<host::Object>(b_.OtherApp())), host::kOk);
  EXPECT_TRUE(host::SameObject(g_pApp, host::Ref<host::Object>(b_.App())));
  EXPECT_TRUE(host::SameObject(g_pDoc, host::Ref<host::Object>(b_.Doc())));  // read again
  EXPECT_TRUE(CallStackTexts().empty());
}

// No click has run, so a map selection change reaches no sink: the biofile table gets no rows, no
// notice is recorded and nothing fails.
TEST_F(CommandTest, BeforeTheFirstClickNothingIsLinked) {
  Atlas a = BuildAtlas();
  auto cmd = NewCommand();
  EXPECT_FALSE(g_pSelOrig || g_pSelDest || g_pBioRel || g_pMap);
  map::SelectByIds(*a.map.Get(), *a.birds_layer, std::vector<int32_t>{1});
  EXPECT_TRUE(Ids(*a.biofile_table).empty());
  EXPECT_EQ(a.map->SinkCount(), 0u);
  EXPECT_TRUE(b_.Windows()->Notices().empty());
  EXPECT_TRUE(failures_.empty());
}

TEST_F(CommandTest, TerminatingOneCommandEmptiesTheApplicationAndLinkForAll) {
  Atlas a = BuildAtlas();
  auto first = NewCommand();
  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(first->OnClick(), host::kOk);
  ASSERT_TRUE(g_pSelOrig);

  // Creating a second instance already empties the three link globals, before any click.
  auto second = host::MakeRef<cAoTolvane>();  // creating one empties the link already
  EXPECT_FALSE(g_pSelOrig);
  EXPECT_FALSE(g_pSelDest);
  EXPECT_FALSE(g_pBioRel);

  user_->Say("choose Birds").Say("press OK");
  ASSERT_EQ(first->OnClick(), host::kOk);
  ASSERT_TRUE(g_pSelOrig && g_pSelDest && g_pBioRel && g_pApp);
  // Releasing the second command empties the application and the link for both commands, while the
  // document global survives.
  second = nullptr;
  EXPECT_FALSE(g_pApp);
  EXPECT_FALSE(g_pSelOrig);
  EXPECT_FALSE(g_pSelDest);
  EXPECT_FALSE(g_pBioRel);
  EXPECT_TRUE(g_pDoc);

  // The first object's sinks still watch the layer; its propagation finds no origin and fails
  // back to the host, never crashes.
  failures_.clear();
  map::SelectByIds(*a.map.Get(), *a.birds_layer, std::vector<int32_t>{1});
  ASSERT_FALSE(failures_.empty());
  // Each failure the sinks return carries the object-not-set number.
  for (const auto& e : failures_) EXPECT_EQ(e.Number(), host::err::kObjectNotSet);
  EXPECT_TRUE(Ids(*a.biofile_table).empty());
}

TEST_F(CommandTest, FailureInsideOnClickReachesTheCallStackWindowLineByLine) {
  auto cmd = NewCommand(/*on_create=*/false);  // no document: the click uses an empty reference
  // OnClick still returns kOk: the error goes to the call-stack window only, with no beep and no
  // message box.
  EXPECT_EQ(cmd->OnClick(), host::kOk);
  const auto texts = CallStackTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(Lines(texts[0]), (std::vector<std::string>{
                                 "Record Call Stack Sequence - Bottom line is error line.",
                                 "",
                                 "\tICommand_OnClick  ",
                                 "",
                                 "Error Number ",
                                 "\t91",
                                 "Description",
                                 "\tObject variable or With block variable not set",
                                 "",
                                 "",
                             }));
  EXPECT_TRUE(texts[0].ends_with(kCrLf + kCrLf));
  EXPECT_TRUE(Notices(map::Notice::Kind::kBeep).empty());
  EXPECT_TRUE(MessageBoxes().empty());
}

TEST_F(CommandTest, TwoErrorsShowOneAfterTheOtherInTheSameWindow) {
  auto cmd = NewCommand(/*on_create=*/false);
  cmd->OnClick();
  // The window made by the first report must be the one the second report uses, its texts kept in
  // order.
  auto window = ErrorHandling::CallStackWindow();
  ASSERT_TRUE(window);
  cmd->OnCreate(host::Ref<host::Object>(b_.OtherApp()));
  EXPECT_TRUE(host::SameObject(window, ErrorHandling::CallStackWindow()));
  const std::string description = "Object variable or With block variable not set";
  EXPECT_EQ(CallStackTexts(),
            (std::vector<std::string>{CallStackText("ICommand_OnClick  ", 91, description),
                                      CallStackText("ICommand_OnCreate  ", 91, description)}));
}

// A trapping procedure: runs body, and reports what leaves it as the convention says.
void Trapping(bool top, const std::string& name_text, const std::function<void()>& body,
              int32_t style = ErrorHandling::kStyleCallStack) {
  // A top call reports the error in the given style; a lower call makes HandleError raise it again
  // with its procedure line added, and the next Trapping up catches that.
  try {
    body();
  } catch (const host::Error& e) {
    ErrorHandling::HandleError(top, ErrorHandling::ProcedureText(name_text), e.Number(), e.Source(),
                               e.Description(), style);
  }
}

TEST_F(CommandTest, ChainOfThreeTrappingProceduresListsAllThree) {
  // C raises; C's level passes it on with its own line; B adds its line above; A, on top, writes
  // the header, the three procedure lines outermost first, then C's number and description.
  Trapping(true, "A ", [] {
    Trapping(false, "B ", [] {
      Trapping(false, "C ", [] { throw host::Error(-2147467259, "C's source", "it broke in C"); });
    });
  });
  EXPECT_EQ(
      CallStackTexts(),
      std::vector<std::string>{"Record Call Stack Sequence - Bottom line is error line." + kCrLf +
                               kCrLf + "\tA  " + kCrLf + "\tB  " + kCrLf + "\tC  " + kCrLf + kCrLf +
                               "Error Number " + kCrLf + "\t-2147467259" + kCrLf + "Description" +
                               kCrLf + "\tit broke in C" + kCrLf + kCrLf});
  // The top report closes the stack the lower levels opened.
  EXPECT_FALSE(ErrorHandling::StackStarted());
}

// A read the person cancelled, raised inside a command member, reaches the trap as number, source
// and description only; the cancel's own number keeps it from showing as a failure.
TEST_F(CommandTest, ACancelThroughTheTrapIsToldNotShownAsAFailure) {
  const std::string cancelled = "north_atlas.gdb: table 'biofile': reading it was cancelled";
  Trapping(true, "ICommand_OnClick ", [&] {
    Trapping(false, "ApplyBiofileFields ",
             [&] { throw host::Error(host::err::kAborted, "tolvane data", cancelled); });
  });
  // kAborted is told as a cancel notice, not a call-stack report, and the notice carries the
  // original description without the procedure line the inner level added.
  EXPECT_TRUE(CallStackTexts().empty());
  const auto told = Notices(map::Notice::Kind::kCancelled);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].text, cancelled);
  // The window object exists, yet nothing was opened in the window manager's order.
  ASSERT_TRUE(ErrorHandling::CallStackWindow());
  EXPECT_TRUE(b_.Windows()->ZOrder().empty()) << "the call-stack window opened";

  // Any other number is a failure, whatever its words.
  for (const int32_t number : {host::err::kFail, 91, -214746726}) {
    Trapping(true, "ICommand_OnClick ", [&] { throw host::Error(number, "x", cancelled); });
  }
  EXPECT_EQ(CallStackTexts().size(), 3u);
  EXPECT_EQ(Notices(map::Notice::Kind::kCancelled).size(), 1u);
}

TEST_F(CommandTest, PassingOnKeepsNumberAndSource) {
  try {
    // A lower level must raise: number and source pass through, and the description becomes the
    // procedure line plus number and description, ready for the next level to prefix.
    ErrorHandling::HandleError(false, "C  ", 5, "src", "bad", ErrorHandling::kStyleCallStack);
    FAIL() << "passing on must raise";
  } catch (const host::Error& e) {
    EXPECT_EQ(e.Number(), 5);
    EXPECT_EQ(e.Source(), "src");
    EXPECT_EQ(e.Description(), "\tC  " + kCrLf + kCrLf + "Error Number " + kCrLf + "\t5" + kCrLf +
                                   "Description" + kCrLf + "\tbad" + kCrLf + kCrLf);
  }
  // Passing on leaves the stack started until a top call reports and resets it.
  EXPECT_TRUE(ErrorHandling::StackStarted());
  ErrorHandling::HandleError(true, "A  ", 5, "src", "x", ErrorHandling::kStyleCallStack);
  EXPECT_FALSE(ErrorHandling::StackStarted());
}

TEST_F(CommandTest, DisplayStylesOtherThanFourBeepAndShowTheMessageBox) {
  for (int32_t style : {2, 3, 0}) {
    SCOPED_TRACE(style);
    // Cleared for each style so the count of two notices holds per style.
    b_.Windows()->ClearNotices();
    ErrorHandling::HandleError(true, "Proc  ", 13, "src", "Type mismatch", style);
    const auto& notices = b_.Windows()->Notices();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].kind, map::Notice::Kind::kBeep);
    EXPECT_EQ(notices[1].kind, map::Notice::Kind::kMessageBox);
    EXPECT_EQ(notices[1].title, "Unexpected Program Error");
    EXPECT_EQ(notices[1].style, 48);
    EXPECT_EQ(notices[1].text,
              "An error has occured in the application.   Record the call stack sequence" + kCrLf +
                  "and the description of the error." + kCrLf + kCrLf +
                  "Error Call Stack Sequence " + kCrLf + "\tProc  " + kCrLf + kCrLf +
                  "Error Number " + kCrLf + "\t13" + kCrLf + "Description" + kCrLf +
                  "\tType mismatch" + kCrLf + kCrLf);
    EXPECT_FALSE(ErrorHandling::CallStackWindow());
  }
}

TEST_F(CommandTest, ErrorLineText) {
  const struct {
    int32_t line;
    const char* text;
  } cases[] = {{0, ""}, {12, "Line : 12"}, {-3, "Line : -3"}};
  for (const auto& c : cases) EXPECT_EQ(ErrorHandling::ErrorLineText(c.line), c.text);
  EXPECT_EQ(ErrorHandling::ProcedureText("ICommand_OnClick "), "ICommand_OnClick  ");
  EXPECT_EQ(ErrorHandling::ProcedureText("ICommand_OnClick ", 12), "ICommand_OnClick  Line : 12");
}

// A hook whose document cannot be read: it fails with something that is no std::exception.
class OddApplication final : public host::IApplication, public host::IMxApplication {
 public:
  // Throws an int, which derives from no exception class, to show the trap catches any type.
  host::Ref<host::IDocument> Document() const override { throw 7; }
  host::Ref<host::ICommandItem> CurrentTool() const override { return nullptr; }
};

TEST_F(CommandTest, TrappedExceptionsOfAnyTypeReachTheCallStackWindow) {
  auto cmd = NewCommand(/*on_create=*/false);
  // The int from Document is reported as kFail with the fixed unknown-type description, and
  // OnCreate still returns kOk.
  EXPECT_EQ(cmd->OnCreate(host::Ref<host::Object>(host::MakeRef<OddApplication>())), host::kOk);
  EXPECT_EQ(CallStackTexts(),
            std::vector<std::string>{CallStackText("ICommand_OnCreate  ", host::err::kFail,
                                                   "an exception of unknown type")});
}

// The report cannot be shown: that is the error handler's own failure, which the member returns.
TEST_F(CommandTest, ReportAfterTheWindowManagerIsGoneIsTheMembersFailure) {
  auto cmd = NewCommand(/*on_create=*/false);  // no document: every click reports error 91
  {
    // A second builder's platform is current only inside this block, and the call-stack window the
    // first click makes belongs to it.
    map::Builder gone;
    map::PlatformScope scope(gone.Platform());
    ASSERT_EQ(cmd->OnClick(), host::kOk);
    ASSERT_TRUE(ErrorHandling::CallStackWindow());
  }
  // Once that platform is gone the report cannot be shown, so the handler's own failure comes back
  // as kFail, nothing reaches the fixture's window and the stack is reset.
  EXPECT_EQ(cmd->OnClick(), host::err::kFail);
  EXPECT_TRUE(CallStackTexts().empty());
  EXPECT_FALSE(ErrorHandling::StackStarted());
}

TEST_F(CommandTest, ThroughTheClassFactoryAndUnloadingOnlyWhenNothingLives) {
  Atlas a = BuildAtlas();
  // Nothing the module handed out lives yet, so unloading is allowed.
  EXPECT_EQ(DllCanUnloadNow(), host::kOk);
  void* out = nullptr;
  // An unknown class id is refused and the out pointer is left null.
  EXPECT_EQ(
      DllGetClassObject("{00000000-0000-0000-0000-000000000000}", host::kIidIClassFactory, &out),
      host::kClassNotAvailable);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(DllGetClassObject(Identity::kClsid, host::kIidIClassFactory, &out), host::kOk);
  // out points to a heap-allocated reference the caller owns; the unique_ptr releases it on reset.
  std::unique_ptr<host::Ref<host::IClassFactory>> factory(
      static_cast<host::Ref<host::IClassFactory>*>(out));
  // A live factory blocks unloading.
  EXPECT_EQ(DllCanUnloadNow(), host::kFalse);

  host::Ref<host::Object> object;
  ASSERT_EQ((*factory)->CreateInstance(&object), host::kOk);
  factory.reset();
  EXPECT_EQ(DllCanUnloadNow(), host::kFalse);  // the command lives on

  auto command = host::As<host::ICommand>(object);
  std::string name;
  EXPECT_EQ(command->GetName(&name), host::kOk);
  EXPECT_EQ(name, "ArcObjects Tools_cAoTolvane");
  EXPECT_EQ(command->OnCreate(host::Ref<host::Object>(b_.App())), host::kOk);
  user_->Say("choose Birds").Say("press OK");
  EXPECT_EQ(command->OnClick(), host::kOk);
  // A command made through the factory links as one made directly: selecting feature 2 puts record
  // 3 in the biofile table.
  map::SelectByIds(*a.map.Get(), *a.birds_layer, std::vector<int32_t>{2});
  EXPECT_EQ(Ids(*a.biofile_table), (std::vector<int32_t>{3}));
  EXPECT_TRUE(failures_.empty());

  // Both references must go before unloading is allowed again.
  object = nullptr;
  command = nullptr;
  EXPECT_EQ(DllCanUnloadNow(), host::kOk);
}

}  // namespace
}  // namespace systest
