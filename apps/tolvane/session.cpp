/*
 * Runs a line-driven terminal session over a map document and a registered command. Run reads
 * lines from a LineSource, and Execute tokenizes each one and dispatches it to a Do* handler that
 * acts on the focus map. Open loads through OpenDocument, installs the document in the application
 * and loads the command; ReopenIfChanged reloads it before most lines if a dataset changed on
 * disk. When the command opens a dialog, the forms toolkit calls LineUser::Act, which pulls
 * further lines from the same source: dialog verbs act on the form, and other lines go back
 * through Execute, which allows only looking verbs while a dialog is open. Each line's errors are
 * caught and reported with the source position, and stop_at_first_error ends the run through
 * aborted_.
 */
#include "apps/tolvane/session.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <new>
#include <sstream>

#include "apps/tolvane/open_document.h"
#include "apps/tolvane/printing.h"
#include "apps/tolvane/tokens.h"
#include "platform/data/dataset.h"
#include "platform/forms/render.h"
#include "platform/forms/scripted_user.h"
#include "platform/map/layers.h"
#include "platform/map/standalone_table.h"
#include "platform/map/tools.h"
#include "platform/text/text.h"

namespace tolvane::app {

namespace {

// LoadCommand looks up this ProgID in the registry and creates an instance of it.
constexpr const char* kProgId = "Tolvane.cAoTolvane";

// These verbs act on the top form; Execute rejects them when no dialog is open.
const char* const kDialogVerbs[] = {"choose",  "type",  "pause", "check",
                                    "uncheck", "press", "close"};
// Lines that only look, and so may be used while a dialog is open.
const char* const kLookingVerbs[] = {"show",   "messages", "redraws", "selection", "layers",
                                     "tables", "maps",     "windows", "window",    "help"};

template <std::size_t N>
bool IsOneOf(const std::string& verb, const char* const (&list)[N]) {
  // The match is exact and case-sensitive, so callers lower-case the verb first.
  return std::any_of(std::begin(list), std::end(list), [&](const char* v) { return verb == v; });
}

using tolvane::text::Lower;

double ParseNumber(const std::string& word, const char* what) {
  double d = 0;
  // The whole word must parse: "1e3" is accepted, while "12abc" and "" are rejected.
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), d);
  if (ec != std::errc() || ptr != word.data() + word.size())
    throw LineError(std::string(what) + " '" + word + "' is not a number");
  // A NaN box meets nothing and selects nothing without a word.
  if (!std::isfinite(d)) throw LineError(std::string(what) + " '" + word + "' is not finite");
  return d;
}

int32_t ParseId(const std::string& word) {
  int32_t v = 0;
  // Values outside int32_t fail with result_out_of_range, and "3.5" fails the end check.
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || ptr != word.data() + word.size())
    throw LineError("'" + word + "' is not an object identifier");
  return v;
}

// A typed value: null, a whole number, a real number, or text (quoted or not).
host::Value ParseValue(const std::string& word, bool quoted) {
  if (quoted) return host::Value(word);
  // Unquoted null in any case gives a null value; a quoted "null" stays text.
  if (Lower(word) == "null") return host::Value();
  int64_t i = 0;
  auto [p, e] = std::from_chars(word.data(), word.data() + word.size(), i);
  // The integer parse is tried first, so "42" is a whole number and "42.0" a real one. "1e400" is
  // out of range as a double and falls through to text.
  if (e == std::errc() && p == word.data() + word.size()) return host::Value(i);
  double d = 0;
  auto [q, f] = std::from_chars(word.data(), word.data() + word.size(), d);
  if (f == std::errc() && q == word.data() + word.size()) return host::Value(d);
  return host::Value(word);
}

std::string Join(const std::vector<std::string>& words, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? sep : "") + words[i];
  return out;
}

// What a name in a line stands for: a feature layer or a stand-alone table of the focus map.
struct Target {
  map::FeatureLayerBase* layer = nullptr;
  map::StandaloneTable* table = nullptr;
};

void FindLayers(const host::Ref<host::ILayer>& layer, const std::string& name, Target& found) {
  // The first match in tree order wins, and later branches are not searched.
  if (found.layer) return;
  if (auto* fl = dynamic_cast<map::FeatureLayerBase*>(layer.Get())) {
    // A feature layer is treated as a leaf: its name is compared and nothing below it is searched.
    if (fl->Name() == name) found.layer = fl;
    return;
  }
  if (auto* group = dynamic_cast<host::ICompositeLayer*>(layer.Get())) {
    for (int32_t i = 0; i < group->Count(); ++i) FindLayers(group->Layer(i), name, found);
  }
}

Target FindTarget(map::Map& m, const std::string& name) {
  Target found;
  for (const auto& layer : m.Layers()) FindLayers(layer, name, found);
  // A layer with the same name as a table takes precedence over it.
  if (found.layer) return found;
  for (const auto& t : m.Tables()) {
    if (t->Name() == name) {
      found.table = t.Get();
      return found;
    }
  }
  throw LineError("no feature layer or stand-alone table named '" + name + "' in map '" + m.Name() +
                  "'");
}

std::vector<int32_t> SelectedIds(const Target& t) {
  host::Ref<map::SelectionSet> sel;
  if (t.layer) sel = t.layer->Selection();
  if (t.table) sel = t.table->Selection();
  if (!sel) return {};
  auto ids = sel->Ids();
  // The ids are sorted so that listings come out in a stable order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A message box, beep or call-stack text as the terminal shows it; call-stack texts keep their
// lines as they appear and are folded onto one line in listings.
void PrintNotice(std::ostream& out, const map::Notice& n, bool one_line) {
  switch (n.kind) {
    case map::Notice::Kind::kMessageBox:
      out << "[message] " << n.title << ": " << OneLine(n.text) << '\n';
      break;
    case map::Notice::Kind::kBeep:
      out << "[beep]\n";
      break;
    case map::Notice::Kind::kCallStack:
      // Live notices keep the text's line breaks; listings from 'messages' fold them onto one
      // line.
      out << "[call stack]" << (one_line ? " " + OneLine(n.text) : "\n" + n.text) << '\n';
      break;
    case map::Notice::Kind::kCancelled:
      out << "[cancelled] " << n.text << '\n';
      break;
  }
}

const char* KindOf(const host::Ref<host::ILayer>& layer) {
  if (host::Is<host::IGroupLayer>(layer)) return "group";
  if (host::Is<host::IFeatureLayer>(layer)) return "feature";
  // Any layer that is neither a group nor a feature layer is reported as an image.
  return "image";
}

}  // namespace

// The person (or script) in front of the dialogs: while one is open, lines are read from the
// session's source until one of them acts on the dialog.
class Session::LineUser final : public forms::User {
 public:
  explicit LineUser(Session& s) : s_(s) {}
  void Act(forms::Form& form) override {
    // After an abort, or with no source, the form is returned to without any action.
    if (s_.aborted_ || !s_.source_) return;
    std::string line;
    while (true) {
      // The prompt carries the dialog's caption; Run prompts with an empty string.
      s_.source_->Prompt(form.Layout().caption);
      if (!s_.source_->Next(line)) {
        s_.out() << "[dialog] end of input: \"" << form.Layout().caption
                 << "\" closed with its close box\n";
        return;
      }
      // The position is taken before Execute, which may open a nested dialog and read more lines.
      const std::string where = s_.source_->Where();
      try {
        Tokens t = Tokenize(line);
        if (t.words.empty()) continue;
        const std::string verb = Lower(t.words[0]);
        if (IsOneOf(verb, kDialogVerbs)) {
          // One dialog action ends this call and hands control back to the form.
          forms::Perform(form, forms::ParseUserAction(t.Rest(0)));
          return;
        }
        // Any other line runs normally. Execute rejects verbs that do not only look, and the loop
        // then asks again.
        s_.Execute(line);
      } catch (const std::exception& e) {
        s_.Report(where, MessageOf(e));
        if (s_.options_.stop_at_first_error) {
          // aborted_ also stops Run's loop, so the whole run ends, not only this dialog.
          s_.aborted_ = true;
          return;
        }
      }
    }
  }

 private:
  Session& s_;
};

Session::Session(SessionOptions options)
    : options_(options),
      windows_(std::make_shared<map::WindowManager>()),
      factory_(windows_),
      later_reads_(options.progress, options.progress_after) {
  // Null streams fall back to std::cout and std::cerr.
  if (!options_.out) options_.out = &std::cout;
  if (!options_.err) options_.err = &std::cerr;
  // An empty registry option means the default registry path.
  registry_ = std::make_unique<component::RegistryFile>(
      options_.registry.empty() ? component::RegistryFile::DefaultPath() : options_.registry);
  host::Platform platform = map::MakePlatform(factory_, *windows_);
  // Routing forms through toolkit_ is what lets LineUser answer the command's dialogs.
  platform.forms = &toolkit_;
  platform_scope_ = std::make_unique<map::PlatformScope>(platform);
  user_ = std::make_shared<LineUser>(*this);
  toolkit_.SetUser(user_);
  windows_->SetNoticeListener([this](const map::Notice& n) { PrintNotice(out(), n, false); });
  previous_reporter_ = host::SetFailedCallReporter([this](const host::Error& e) {
    // A cancelled read is reported once per line: Execute resets told_cancel_, so many calls
    // failing from one Ctrl+C give one report.
    if (dynamic_cast<const data::ReadCancelled*>(&e)) {
      if (told_cancel_) return;
      told_cancel_ = true;
    }
    std::ostringstream text;
    text << "error " << e.Number() << ": " << OneLine(e.Description());
    // The text is printed now and also kept for the next 'messages'.
    failed_calls_.push_back(text.str());
    out() << "[failed call] " << text.str() << '\n';
  });
  runtime_ = std::make_unique<component::Runtime>(*registry_);
  app_ = host::MakeRef<map::Application>();
}

Session::~Session() {
  ReleaseCommand();
  // The library lets go of its dialogs and links before the platform they live on goes away.
  runtime_.reset();
  app_.Reset();
  keep_alive_.clear();
  // The previous reporter is restored, since this one captures this session.
  host::SetFailedCallReporter(std::move(previous_reporter_));
  toolkit_.SetUser(nullptr);
  windows_->SetNoticeListener(nullptr);
  // The platform scope goes last, after everything that lives on it.
  platform_scope_.reset();
}

map::Document* Session::Doc() const {
  return app_->Doc().Get();
}

void Session::RequireDocument() const {
  // A document counts as open only when it has at least one map.
  if (!Doc() || Doc()->Maps().empty())
    throw LineError("no document is open: use 'open PATH' first");
}

map::Map& Session::FocusMap() const {
  RequireDocument();
  auto focus = Doc()->Focus();
  if (!focus) throw LineError("the document has no map");
  return *focus;
}

std::string MessageOf(const std::exception& e) {
  std::string text;
  // The message is chosen by exception type: a LineError's own text, a host error's description, a
  // fixed note for bad_alloc, otherwise what().
  if (const auto* line = dynamic_cast<const LineError*>(&e)) {
    text = line->Text();
  } else if (const auto* error = dynamic_cast<const host::Error*>(&e)) {
    text = error->Description();
  } else if (dynamic_cast<const std::bad_alloc*>(&e)) {
    text = "out of memory: the line asks for more than this machine has";
  } else {
    text = e.what();
  }
  // Each NUL is shown as \0. The search resumes after the two inserted characters, so "a\0b"
  // becomes a, backslash, 0, b.
  for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 2))
    text.replace(at, 1, "\\0");
  return text;
}

void Session::Report(const std::string& where, const std::string& message) {
  err() << where << ": " << message << '\n';
}

void Session::LoadCommand() {
  host::Ref<host::Object> object;
  try {
    // The ProgID is looked up first so that a missing registration yields the register hint
    // instead of a bare host error.
    runtime_->ClassIdOf(kProgId);
  } catch (const host::Error&) {
    throw LineError(std::string("the command ") + kProgId + " is not registered in " +
                    registry_->Path().string() + ": run 'tolvane register --registry " +
                    registry_->Path().string() + "' first");
  }
  object = runtime_->CreateInstance(kProgId);
  command_ = host::As<host::ICommand>(object);
  const host::HResult hr = command_->OnCreate(app_);
  // A non-kOk answer from OnCreate turns into a line error.
  if (hr != host::kOk) throw LineError("the command refused the application");
}

void Session::ReleaseCommand() {
  command_.Reset();
}

void Session::Open(const std::filesystem::path& path) {
  LoadedDocument loaded;
  try {
    loaded = OpenDocument(
        path, [this](const std::string& line) { err() << "warning: " << line << '\n'; },
        options_.lazy_open, later_reads_.Reads());
  } catch (const data::ReadCancelled&) {
    throw LineError("opening " + path.string() + " was interrupted" +
                    (Doc() ? "; the document open before stays open" : ""));
  }
  // The old command is dropped before the document changes; LoadCommand then makes a new one for
  // the new document.
  ReleaseCommand();
  app_->SetDocument(loaded.document);
  // Assigning replaces, and so releases, the previous document's kept objects after the new
  // document is set.
  keep_alive_ = std::move(loaded.keep_alive);
  // ReopenIfChanged reopens this path and queries changed_.
  opened_ = path;
  changed_ = std::move(loaded.changed);
  LoadCommand();
  out() << "opened " << path.string() << ": " << Doc()->Maps().size() << " map(s), focus map '"
        << FocusMap().Name() << "'\n";
}

bool Session::Run(LineSource& source) {
  // Run can nest: the previous source is saved here and restored at the end.
  LineSource* previous = source_;
  source_ = &source;
  std::string line;
  bool ok = true;
  while (!aborted_) {
    source.Prompt("");
    if (!source.Next(line)) break;
    try {
      Execute(line);
    } catch (const std::exception& e) {
      Report(source.Where(), MessageOf(e));
      if (options_.stop_at_first_error) aborted_ = true;
    }
  }
  // aborted_ is not cleared here, so it stays set after this run.
  if (aborted_) ok = false;
  source_ = previous;
  return ok;
}

// Columns not read yet are never read from a file that changed after the open: the session says
// so and opens the document again, rather than mixing two versions. Not while a dialog is open
// (its objects belong to the document); reads then fail naming the file.
void Session::ReopenIfChanged() {
  if (!changed_ || DialogOpen()) return;
  const std::string file = changed_();
  if (file.empty()) return;
  err() << file << " changed since it was opened: opening " << opened_.string() << " again\n";
  // If the reopen throws, the error ends the current line before its verb runs.
  Open(opened_);
}

void Session::Execute(const std::string& line) {
  Tokens t;
  try {
    t = Tokenize(line);
  } catch (const std::invalid_argument& e) {
    // Tokenizer errors become line errors, so they are reported like any other bad line.
    throw LineError(e.what());
  }
  if (t.words.empty()) return;
  // Each line starts with a cleared cancel flag and a fresh once-only cancel notice, so an earlier
  // Ctrl+C does not cancel this line's reads.
  LaterReadBar::Clear();
  told_cancel_ = false;
  const auto& w = t.words;
  const std::string verb = Lower(w[0]);
  // 'open' skips the check because it replaces the document anyway.
  if (verb != "open") ReopenIfChanged();

  if (IsOneOf(verb, kDialogVerbs)) {
    forms::Form* top = toolkit_.TopForm();
    if (!top) throw LineError("'" + verb + "' acts on a dialog, and no dialog is open");
    forms::Perform(*top, forms::ParseUserAction(t.Rest(0)));
    return;
  }
  // While a dialog is open, only the verbs in kLookingVerbs run; everything else is refused.
  if (DialogOpen() && !IsOneOf(verb, kLookingVerbs))
    throw LineError("'" + verb + "' cannot be used while the dialog \"" +
                    toolkit_.TopForm()->Layout().caption + "\" is open");

  try {
    if (verb == "open") {
      if (w.size() != 2) throw LineError("usage: open PATH");
      Open(w[1]);
    } else if (verb == "maps") {
      DoMaps();
    } else if (verb == "focus") {
      DoFocus(w);
    } else if (verb == "layers") {
      DoLayers();
    } else if (verb == "tables") {
      DoTables();
    } else if (verb == "tool") {
      DoTool(w);
    } else if (verb == "click") {
      DoClick();
    } else if (verb == "select") {
      DoSelect(t);
    } else if (verb == "clear") {
      DoClear(w);
    } else if (verb == "selection") {
      DoSelection(w);
    } else if (verb == "window") {
      DoWindow(w);
    } else if (verb == "windows") {
      DoWindows();
    } else if (verb == "messages") {
      DoMessages();
    } else if (verb == "redraws") {
      DoRedraws();
    } else if (verb == "show") {
      DoShow();
    } else if (verb == "set") {
      DoSet(w);
    } else if (verb == "help") {
      DoHelp();
    } else {
      throw LineError("unknown line '" + w[0] + "' (try 'help')");
    }
  } catch (const host::Error& e) {
    // Host errors are rewritten with their number and a one-line description.
    throw LineError("error " + std::to_string(e.Number()) + ": " + OneLine(e.Description()));
  }
}

void Session::DoMaps() {
  RequireDocument();
  for (const auto& m : Doc()->Maps())
    out() << (host::SameObject(m, Doc()->Focus()) ? "* " : "  ") << m->Name() << '\n';
}

void Session::DoFocus(const std::vector<std::string>& w) {
  if (w.size() != 2) throw LineError("usage: focus MAP");
  RequireDocument();
  auto m = Doc()->FindMap(w[1]);
  if (!m) throw LineError("no map named '" + w[1] + "'");
  Doc()->SetFocusMap(m);
}

void Session::DoLayers() {
  map::Map& m = FocusMap();
  out() << "map " << m.Name() << '\n';
  std::function<void(const host::Ref<host::ILayer>&, int)> print =
      [&](const host::Ref<host::ILayer>& layer, int depth) {
        // Indentation is 2 blanks plus 2 per level of nesting.
        out() << std::string(static_cast<std::size_t>(2 * depth + 2), ' ') << layer->Name() << "  ["
              << KindOf(layer) << "]";
        if (auto* fl = dynamic_cast<map::FeatureLayerBase*>(layer.Get())) {
          out() << (fl->Selectable() ? "  selectable" : "  not selectable");
          // A layer without a selection set counts as 0 selected.
          out() << "  " << (fl->Selection() ? fl->Selection()->Count() : 0) << " selected";
        }
        out() << '\n';
        if (auto* group = dynamic_cast<host::ICompositeLayer*>(layer.Get()))
          for (int32_t i = 0; i < group->Count(); ++i) print(group->Layer(i), depth + 1);
      };
  for (const auto& layer : m.Layers()) print(layer, 0);
}

void Session::DoTables() {
  map::Map& m = FocusMap();
  for (const auto& t : m.Tables()) {
    // A table without data counts as 0 rows.
    out() << "  " << t->Name() << "  " << (t->TableRef() ? t->TableRef()->Size() : 0) << " rows  "
          << t->Selection()->Count() << " selected\n";
  }
}

void Session::DoTool(const std::vector<std::string>& w) {
  if (w.size() != 2) throw LineError("usage: tool NAME | tool none");
  // "none" in any case clears the tool; other names keep their case.
  app_->SetCurrentTool(Lower(w[1]) == "none" ? std::string() : w[1]);
}

void Session::DoClick() {
  RequireDocument();
  // If no command is held, one is loaded now.
  if (!command_) LoadCommand();
  const host::HResult hr = command_->OnClick();
  if (hr != host::kOk) throw LineError("the command's click failed: " + std::to_string(hr));
  // A line that failed inside the dialog has been reported already and ends the run.
}

void Session::DoSelect(const Tokens& t) {
  const std::vector<std::string>& w = t.words;
  map::Map& m = FocusMap();
  // "box" is compared as written, without lower-casing.
  if (w.size() >= 2 && w[1] == "box") {
    if (w.size() != 6) throw LineError("usage: select box XMIN YMIN XMAX YMAX");
    // All four numbers are parsed, and must be finite, before any selection is made.
    map::Envelope box{ParseNumber(w[2], "XMIN"), ParseNumber(w[3], "YMIN"),
                      ParseNumber(w[4], "XMAX"), ParseNumber(w[5], "YMAX")};
    map::SelectByRectangle(m, box);
    return;
  }
  if (w.size() < 3)
    throw LineError(
        "usage: select box … | select NAME intersects|within WKT | select NAME where "
        "FIELD = VALUE | select NAME ids ID…");
  Target target = FindTarget(m, w[1]);
  const std::string how = Lower(w[2]);
  if (how == "intersects" || how == "within") {
    if (!target.layer) throw LineError("'" + w[1] + "' is a table: select it by attribute or ids");
    if (w.size() < 4) throw LineError("usage: select NAME " + how + " WKT");
    map::SelectByLocationOn(
        m, *target.layer, t.Rest(3),
        how == "within" ? map::SpatialRelation::kWithin : map::SpatialRelation::kIntersects);
  } else if (how == "where") {
    // The fifth word must be "="; the line must have exactly six words.
    if (w.size() != 6 || w[4] != "=") throw LineError("usage: select NAME where FIELD = VALUE");
    // starts[5] is the sixth word's offset in the line. A leading quote keeps the value as text:
    // CODE = "42" selects text "42", while CODE = 42 selects the whole number 42.
    const bool quoted = t.line[t.starts[5]] == '"';
    const host::Value value = ParseValue(w[5], quoted);
    if (target.layer)
      map::SelectByAttribute(m, *target.layer, w[3], value);
    else
      map::SelectByAttribute(*target.table, w[3], value);
  } else if (how == "ids") {
    std::vector<int32_t> ids;
    // With no ids given, the list is empty.
    for (std::size_t i = 3; i < w.size(); ++i) ids.push_back(ParseId(w[i]));
    if (target.layer)
      map::SelectByIds(m, *target.layer, ids);
    else
      map::SelectByIds(*target.table, ids);
  } else {
    throw LineError("unknown selection '" + w[2] + "': use intersects, within, where or ids");
  }
}

void Session::DoClear(const std::vector<std::string>& w) {
  if (w.size() != 2) throw LineError("usage: clear NAME");
  map::Map& m = FocusMap();
  Target target = FindTarget(m, w[1]);
  if (target.layer)
    map::SelectByIds(m, *target.layer, {});
  else
    map::ClearSelection(*target.table);
}

void Session::DoSelection(const std::vector<std::string>& w) {
  if (w.size() != 2) throw LineError("usage: selection NAME");
  Target target = FindTarget(FocusMap(), w[1]);
  const auto ids = SelectedIds(target);
  out() << w[1] << ": " << ids.size() << " selected\n";
  std::string line;
  // The sorted ids go on one line separated by blanks; with none selected, the line is empty.
  for (std::size_t i = 0; i < ids.size(); ++i) line += (i ? " " : "") + std::to_string(ids[i]);
  out() << line << '\n';
}

void Session::DoWindow(const std::vector<std::string>& w) {
  // --csv is recognized only as the third word.
  const bool csv = w.size() == 3 && w[2] == "--csv";
  if (w.size() != 2 && !csv) throw LineError("usage: window NAME [--csv]");
  Target target = FindTarget(FocusMap(), w[1]);
  if (!target.table) throw LineError("'" + w[1] + "' is a layer; table windows show tables");
  host::Ref<host::IStandaloneTable> table(
      std::dynamic_pointer_cast<host::IStandaloneTable>(target.table->shared_from_this()));
  auto window = windows_->FindTableWindow(table);
  if (!window) throw LineError("no table window is open for '" + w[1] + "'");
  const auto& data = target.table->TableRef();
  const auto shown = target.table->ShownFields();
  std::vector<std::string> names;
  std::vector<std::string> headings;
  for (int32_t f : shown) {
    const auto& field = data->FieldsList().At(f);
    names.push_back(field.NameRef());
    // An alias is used only when the window shows aliases and the field has a non-empty one.
    headings.push_back(window->ShowAliasNamesInColumnHeadings() && !field.AliasRef().empty()
                           ? field.AliasRef()
                           : field.NameRef());
  }
  std::vector<std::vector<std::string>> rows;
  const auto& selection = target.table->Selection();
  // Many rows: the shown columns whole, in one pass, rather than page by page or one by one.
  if (!window->ShowSelected() || !selection || selection->Count() > 4096) data->ReadColumns(shown);
  for (std::size_t r = 0; r < data->Size(); ++r) {
    if (window->ShowSelected() && !selection->Contains(data->OidAt(r))) continue;
    std::vector<std::string> cells;
    for (int32_t f : shown) cells.push_back(data->ValueAt(r, f).ToString());
    rows.push_back(std::move(cells));
  }
  if (csv) {
    PrintCsv(out(), headings, rows);
    return;
  }
  out() << "columns: " << Join(names, ", ") << '\n';
  PrintAligned(out(), headings, rows);
  // The count is of the rows printed, so in selected mode it counts only the selected rows.
  out() << "(" << rows.size() << (window->ShowSelected() ? " selected" : "") << " records)\n";
}

void Session::DoWindows() {
  int i = 0;
  for (int64_t h : windows_->ZOrder())
    out() << (i++ == 0 ? "front  " : "       ") << windows_->Title(h) << '\n';
}

void Session::DoMessages() {
  for (const auto& n : windows_->Notices()) PrintNotice(out(), n, true);
  for (const auto& f : failed_calls_) out() << "[failed call] " << f << '\n';
  // Both lists are cleared after printing, so each notice and failed call is shown once.
  windows_->ClearNotices();
  failed_calls_.clear();
}

void Session::DoRedraws() {
  RequireDocument();
  for (const auto& m : Doc()->Maps()) {
    if (m->Refreshes().empty()) continue;
    out() << m->Name() << ": " << m->Refreshes().size() << " partial redraw(s), "
          << m->RefreshCount(host::kPhaseSelection) << " of the selection\n";
    // Clearing means the next 'redraws' reports only new redraws; maps without any are skipped.
    m->ClearRefreshes();
  }
}

void Session::DoSet(const std::vector<std::string>& w) {
  if (w.size() == 1) {
    out() << "announce-replacements " << (map::AnnounceReplacements() ? "on" : "off") << '\n';
    return;
  }
  const std::string value = w.size() == 3 ? Lower(w[2]) : std::string();
  // The setting name and its value are matched in any case.
  if (w.size() != 3 || Lower(w[1]) != "announce-replacements" || (value != "on" && value != "off"))
    throw LineError("usage: set announce-replacements on|off");
  map::SetAnnounceReplacements(value == "on");
}

void Session::DoShow() {
  forms::Form* top = toolkit_.TopForm();
  if (!top) throw LineError("no dialog is open");
  out() << forms::RenderForm(*top);
}

void Session::DoHelp() {
  out() << "Lines ('#' starts a comment; names with blanks in double quotes):\n"
           "  open PATH            open a dataset (.gdb, .gpkg) or a map document (.json)\n"
           "  maps | focus MAP     list the maps | make MAP the focus map\n"
           "  layers | tables      the focus map's layer tree | its stand-alone tables\n"
           "  tool NAME | tool none   set the current tool\n"
           "  click                click the command; the next lines work its dialogs:\n"
           "    choose TEXT | type CHARS | press CAPTION | check BOX | uncheck BOX | close | show\n"
           "  select box XMIN YMIN XMAX YMAX         the rectangle tool over selectable layers\n"
           "  select NAME intersects|within WKT      select by location on one layer\n"
           "  select NAME where FIELD = VALUE        select by attribute\n"
           "  select NAME ids ID...  |  clear NAME   select by identifiers | clear\n"
           "  selection NAME       the selected identifiers\n"
           "  window NAME [--csv]  the table window of a stand-alone table\n"
           "  windows              open windows, front to back\n"
           "  messages | redraws   what was shown | redrawn since last asked\n"
           "  set announce-replacements on|off\n"
           "                       on: a selection the command replaces raises that layer's or\n"
           "                       table's event at once, so the link answers itself (off: each\n"
           "                       action is carried across once, exactly)\n";
}

}  // namespace tolvane::app
