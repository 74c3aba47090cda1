// A terminal session: the map application with one document, the command loaded through the
// registry, and the lines a person or a script types.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "apps/tolvane/open_document.h"
#include "apps/tolvane/tokens.h"
#include "host/host.h"
#include "platform/component/registry_file.h"
#include "platform/component/runtime.h"
#include "platform/data/location_query.h"
#include "platform/forms/toolkit.h"
#include "platform/map/map.h"
#include "platform/map/object_factory.h"
#include "platform/map/windows.h"

namespace tolvane::app {

// A line that could not be carried out; the message says why.
class LineError : public std::runtime_error {
 public:
  explicit LineError(const std::string& text) : std::runtime_error(text), text_(text) {}
  // All of it: what() ends at a NUL that came in with a line.
  const std::string& Text() const noexcept { return text_; }

 private:
  std::string text_;
};

// The whole message of an error a line raised, a NUL in it shown as \0; running out of memory
// says so.
std::string MessageOf(const std::exception& e);

// Where lines come from: a script file, standard input, a test's list.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line; false at the end.
  virtual bool Next(std::string& line) = 0;
  // "demo.tvs:12" for messages.
  virtual std::string Where() const = 0;
  // Called before reading when a person is typing; prompt names the open dialog, if any.
  virtual void Prompt(const std::string& /*prompt*/) {}
};

struct SessionOptions {
  std::filesystem::path registry;  // empty: the default registry
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // A failing line ends the run (scripts); otherwise it is reported and the session goes on.
  bool stop_at_first_error = true;
  // Opens read what the link needs first and every other column when first used.
  bool lazy_open = true;
  // Where those later reads show a progress bar once one has taken longer than progress_after;
  // null shows none (the program passes standard error when it is a terminal).
  std::ostream* progress = nullptr;
  std::chrono::milliseconds progress_after{1000};
};

class Session {
 public:
  explicit Session(SessionOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a dataset or map document and loads the command for it.
  void Open(const std::filesystem::path& path);
  // Reads and carries out lines until the source ends; false when a line failed and the session
  // stops at the first error.
  bool Run(LineSource& source);
  // Carries out one line; LineError or host::Error when it fails.
  void Execute(const std::string& line);

  map::Document* Doc() const;
  map::Application& App() { return *app_; }
  map::WindowManager& Windows() { return *windows_; }
  forms::Toolkit& Toolkit() { return toolkit_; }

 private:
  class LineUser;
  friend class LineUser;

  std::ostream& out() { return *options_.out; }
  std::ostream& err() { return *options_.err; }
  void LoadCommand();
  void ReleaseCommand();
  void Report(const std::string& where, const std::string& message);
  bool DialogOpen() const { return toolkit_.TopForm() != nullptr; }
  void ReopenIfChanged();

  // The lines.
  void DoMaps();
  void DoFocus(const std::vector<std::string>& w);
  void DoLayers();
  void DoTables();
  void DoTool(const std::vector<std::string>& w);
  void DoClick();
  void DoSelect(const Tokens& t);
  void DoClear(const std::vector<std::string>& w);
  void DoSelection(const std::vector<std::string>& w);
  void DoWindow(const std::vector<std::string>& w);
  void DoWindows();
  void DoMessages();
  void DoRedraws();
  void DoShow();
  void DoSet(const std::vector<std::string>& w);
  void DoHelp();

  map::Map& FocusMap() const;
  void RequireDocument() const;

  SessionOptions options_;
  std::shared_ptr<map::WindowManager> windows_;
  map::ObjectFactory factory_;
  forms::Toolkit toolkit_;
  std::unique_ptr<component::RegistryFile> registry_;
  std::unique_ptr<map::PlatformScope> platform_scope_;
  data::LocationQueryScope exact_predicates_;
  host::FailedCallReporter previous_reporter_;
  std::vector<std::string> failed_calls_;
  bool told_cancel_ = false;  // a stopped read is told once per line, however many it stopped
  LaterReadBar later_reads_;
  std::unique_ptr<component::Runtime> runtime_;
  host::Ref<map::Application> app_;
  std::vector<std::shared_ptr<void>> keep_alive_;  // what the loaded document needs
  std::filesystem::path opened_;                   // the document open now
  std::function<std::string()> changed_;           // see LoadedDocument::changed
  host::Ref<host::ICommand> command_;
  std::shared_ptr<LineUser> user_;
  LineSource* source_ = nullptr;
  bool aborted_ = false;
};

}  // namespace tolvane::app
