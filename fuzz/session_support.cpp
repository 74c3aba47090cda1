/*
 * Builds one application session per process for the fuzzers and feeds it input lines as a script.
 * The session is made on the first call only: it registers the library named by TOLVANE_LIBRARY in
 * a scratch registry, sends all output to a sink that drops it, keeps going after failed lines and
 * opens a copy of the example. Reopen and RunLines both use that same session, so state carries
 * over between inputs unless Reopen is called.
 */
#include "session_support.h"

#include <cctype>
#include <ostream>
#include <stdexcept>

#include "apps/tolvane/tokens.h"
#include "fuzz_support.h"
#include "platform/component/registry_file.h"
#include "platform/component/runtime.h"

namespace tolvane::fuzz {

namespace {

std::ostream& Discard() {
  // An ostream with no stream buffer sets badbit and silently drops whatever is written to it.
  static std::ostream sink(nullptr);
  return sink;
}

class Script final : public app::LineSource {
 public:
  explicit Script(const std::vector<std::string>& lines) : lines_(lines) {}
  bool Next(std::string& line) override {
    if (at_ == lines_.size()) return false;
    line = lines_[at_++];
    return true;
  }
  std::string Where() const override { return "input:" + std::to_string(at_); }

 private:
  // Only a reference is held, so the vector must outlive the script, as kept does in RunLines.
  const std::vector<std::string>& lines_;
  size_t at_ = 0;
};

// Only the first word decides, compared case-insensitively, so "OPEN x" is caught too; a line the
// tokenizer rejects is kept and left to the session.
bool OpensAFile(const std::string& line) {
  try {
    auto t = app::Tokenize(line);
    if (t.words.empty()) return false;
    std::string verb = t.words[0];
    for (char& c : verb) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return verb == "open";
  } catch (const std::invalid_argument&) {
    return false;
  }
}

}  // namespace

app::Session& TheSession() {
  static app::Session* session = [] {
    QuietGdal();
    const auto registry_path = ScratchDir() / "registry.reg";
    {
      component::RegistryFile registry(registry_path);
      component::Runtime(registry).RegisterServer(TOLVANE_LIBRARY);
      registry.Save();
    }
    app::SessionOptions options;
    options.registry = registry_path;
    options.out = &Discard();
    options.err = &Discard();
    options.stop_at_first_error = false;
    auto* s = new app::Session(options);  // lives as long as the process
    s->Open(FixtureCopy());
    return s;
  }();
  return *session;
}

void Reopen() {
  TheSession().Open(FixtureCopy());
}

void RunLines(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const auto& line : lines)
    if (!OpensAFile(line)) kept.push_back(line);
  Script script(kept);
  TheSession().Run(script);
}

}  // namespace tolvane::fuzz
