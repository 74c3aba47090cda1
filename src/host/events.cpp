/*
 * Routes failures of calls the host makes into the system to a reporter kept per thread, or to a
 * line on standard error when none is installed. CallAndReport is the wrapper EventSource::Raise
 * puts around each handler.
 */
#include "host/events.h"

#include <cstdio>
#include <exception>
#include <new>

namespace host {

namespace {
thread_local FailedCallReporter t_reporter;
}  // namespace

FailedCallReporter SetFailedCallReporter(FailedCallReporter reporter) {
  auto previous = std::move(t_reporter);
  t_reporter = std::move(reporter);
  return previous;
}

void ReportFailedCall(const Error& error) {
  if (t_reporter) {
    t_reporter(error);
    return;
  }
  std::fprintf(stderr, "tolvane: call failed: error %d (%s): %s\n", error.Number(),
               error.Source().c_str(), error.Description().c_str());
}

bool CallAndReport(const std::function<void()>& fn, const std::string& what) {
  try {
    fn();
    return true;
  } catch (const Error& e) {
    ReportFailedCall(e);
  } catch (const std::bad_alloc&) {
    ReportFailedCall(Error(err::kOutOfMemory, what, "Out of memory"));
  } catch (const std::exception& e) {
    ReportFailedCall(Error::HostFailure(what, e.what()));
  }
  return false;
}

}  // namespace host
