// Key tables read on threads of their own: a link waiting with progress, and reading ahead.
#include "platform/qgis/key_tables.h"

#include <QObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/map/selection.h"
#include "platform/qgis/key_tables_internal.h"
#include "platform/text/text.h"

namespace tolvane::qgis {

using namespace key_tables_internal;

namespace {

using text::Lower;

// Tables read ahead at once.
constexpr size_t kReadAheadJobs = 2;

}  // namespace

void KeyTables::StartJob(Entry& e, bool quiet) {
  if (!e.table) Make(e);
  auto job = std::make_unique<Job>();
  job->path = e.gdal_path;
  job->request = Request(e);
  job->quiet = quiet;
  job->yields = quiet;
  Job* raw = job.get();
  e.job = std::move(job);
  raw->worker = std::thread([raw, quiet, hold = before_read] {
    if (hold) hold(quiet);
    raw->Run(quiet);
  });
}

void KeyTables::StopJob(Entry& e) {
  e.job.reset();  // cancels and waits: the reader looks at the flag between rows
  Retire(std::move(e.overtaken));
  e.edits.clear();
  e.read_again = false;
}

void KeyTables::Retire(std::unique_ptr<Job> job) {
  if (!job) return;
  job->cancel = true;
  // A read ahead yields to everything: behind a busy map its thread may take a while to notice.
  if (!job->finished) retired_.push_back(std::move(job));
}

void KeyTables::Overtake(Entry& e, bool now) {
  Job& job = *e.job;
  if (!job.yields || job.finished || e.overtaken) return;
  const auto at = std::chrono::steady_clock::now();
  const uint64_t done = job.done, total = job.total;
  bool keep;
  if (now) {
    keep = total && done * 2 >= total;  // well on when the user came to it
  } else {
    // Kept while it moves: a sixteenth of the table every tenth of a second (behind a map being
    // drawn it gets a hundredth of that).
    if (at - job.looked_at < std::chrono::milliseconds(100)) return;
    keep = total && (done - job.done_when_looked) * 16 >= total;
  }
  job.looked_at = at;
  job.done_when_looked = done;
  if (keep) return;
  e.overtaken = std::move(e.job);
  StartJob(e, false);
}

void KeyTables::KeepFirstEnded(Entry& e, bool ending) {
  if (!e.overtaken || !e.job) return;
  if (e.overtaken->finished && e.overtaken->result && !e.job->finished) {
    std::swap(e.job, e.overtaken);
    e.job->quiet = false;
  }
  if (ending || e.overtaken->finished || e.job->finished) Retire(std::move(e.overtaken));
}

void KeyTables::EnsurePolling() {
  if (!poll_) {
    poll_ = new QTimer(context_.get());
    poll_->setInterval(100);
    QObject::connect(poll_, &QTimer::timeout, context_.get(), [this] {
      try {
        Poll();
      } catch (const std::exception& e) {  // a timer's slot lets nothing out
        listener_.warn(std::string("reading key tables: ") + e.what());
      }
    });
  }
  if (!poll_->isActive()) poll_->start();
}

void KeyTables::Prefetch(QgsVectorLayer* origin) {
  if (!origin) return;
  const std::string origin_key = KeyOf(*origin);
  std::set<std::string> keys;
  for (const auto& rel : rels_)
    if (rel->Keys().front() == origin_key) keys.insert(rel->Keys().begin(), rel->Keys().end());
  std::set<const Entry*> waited;
  for (const std::string& key : keys) {
    Entry* e = Find(key);
    if (!e) continue;
    e->used = true;
    std::erase(ahead_, key);
    if (e->job) {
      e->job->quiet = false;  // the user waits for it now
      if (!e->job->finished) {
        Overtake(*e, true);
        waited.insert(e);
      }
      continue;
    }
    if (e->filled || e->gdal_path.empty()) continue;
    StartJob(*e, false);
    waited.insert(e);
  }
  // Everything the link now waits for is named at once: a small table read before the first poll
  // must not leave the first line short of it.
  std::string names;
  for (const Entry* e : order_)
    if (waited.contains(e)) names += (names.empty() ? "" : ", ") + e->name;
  if (!names.empty()) {
    announced_ = true;
    if (listener_.progress) listener_.progress("Reading the keys of " + names, 0);
  }
  EnsurePolling();
  Poll();
}

void KeyTables::ReadAhead(const std::vector<QgsVectorLayer*>& layers,
                          const std::set<std::string>& destinations) {
  // Relationship by relationship (the first layer's first): its destination, mapping table and
  // origin, so the first layer's link is complete soonest.
  std::vector<std::string> wanted;
  std::set<std::string> seen;
  std::set<std::string> origins;
  for (QgsVectorLayer* layer : layers)
    if (layer && layer->isSpatial()) origins.insert(KeyOf(*layer));
  for (const auto& rel : rels_) {
    const auto& keys = rel->Keys();
    if (!origins.contains(keys.front())) continue;
    const Entry* destination = Find(keys[1]);
    if (!destination || !destinations.contains(Lower(destination->name))) continue;
    for (size_t i : {size_t{1}, size_t{2}, size_t{0}})
      if (i < keys.size() && seen.insert(keys[i]).second) wanted.push_back(keys[i]);
  }
  ahead_keys_ = seen;
  // Quiet reads of tables no layer wants any more stop; reads the user waits for go on.
  for (Entry* e : order_)
    if (e->job && e->job->quiet && !seen.contains(e->key)) StopJob(*e);
  ahead_.clear();
  for (const std::string& key : wanted) {
    const Entry* e = Find(key);
    if (e && !e->filled && !e->job && !e->gdal_path.empty() && !e->ahead_failed)
      ahead_.push_back(key);
  }
  if (ahead_.empty() && !tally_.on) return;
  EnsurePolling();
  Poll();
}

bool KeyTables::Reading() const {
  return std::any_of(order_.begin(), order_.end(),
                     [](const Entry* e) { return e->job && !e->job->quiet; });
}

void KeyTables::WhenRead(std::function<void()> then) {
  if (!Reading()) {
    then();
    return;
  }
  when_read_ = std::move(then);
  EnsurePolling();
}

void KeyTables::CancelReads() {
  when_read_ = nullptr;
  ahead_.clear();
  for (Entry* e : order_)
    if (e->job || e->overtaken) StopJob(*e);
  retired_.clear();  // no thread of ours outlives this
  tally_ = {};
  if (poll_) poll_->stop();
  EndProgress();
}

void KeyTables::WarmRelationships() {
  // A relationship class builds its indexes on its first query: one row each way builds them now,
  // while the user turns to the tool, rather than in the first selection.
  for (const auto& rel : rels_) {
    const auto& keys = rel->Keys();
    if (warmed_.contains(rel.Get())) continue;
    const bool ready = std::all_of(keys.begin(), keys.end(), [&](const std::string& key) {
      const Entry* e = Find(key);
      return ahead_keys_.contains(key) && e && e->filled && !e->job && e->table->Size() > 0;
    });
    if (!ready) continue;
    warmed_.insert(rel.Get());
    warming_ = true;
    try {
      for (const std::string& end : {keys[0], keys[1]})
        rel->GetObjectsRelatedToObjectSet(
            host::MakeRef<map::ObjectSet>(Current(end, false), std::vector<size_t>{0}));
    } catch (const std::exception&) {
      // The link's own query meets the same failure and reports it where the user sees it.
    }
    warming_ = false;
  }
}

void KeyTables::Poll() {
  uint64_t done = 0, total = 0;
  std::string names;
  size_t quiet_running = 0;
  std::erase_if(retired_, [](const std::unique_ptr<Job>& job) { return job->finished.load(); });
  for (Entry* e : order_) {
    KeepFirstEnded(*e, false);
    if (!e->job) continue;
    if (!e->job->quiet && !e->job->finished) Overtake(*e, false);
    if (e->job->finished) {
      const bool quiet = e->job->quiet;
      if (quiet && !e->job->result) {
        // Nobody waits for it: no read through QGIS on the GUI thread now, only when a link asks.
        listener_.warn(e->job->error + "; read when a link needs it");
        e->ahead_failed = true;
        StopJob(*e);
        continue;
      }
      try {
        FirstRead(*e);
        if (quiet) {
          tally_.names += (tally_.names.empty() ? "" : ", ") + e->name;
          tally_.rows += e->table->Size();
        }
      } catch (const std::exception& ex) {  // host::Error too: a timer's slot lets nothing out
        listener_.warn(e->name + ": " + ex.what());
      }
      continue;
    }
    if (e->job->quiet) {
      ++quiet_running;
      continue;
    }
    // Of two reads of one table, the one further on: the line does not go back when one starts.
    const Job* on = e->job.get();
    if (const Job* other = e->overtaken.get();
        other && other->total &&
        other->done * std::max<uint64_t>(on->total, 1) > on->done * other->total)
      on = other;
    done += on->done;
    total += on->total;
    names += (names.empty() ? "" : ", ") + e->name;
  }
  // Two tables read ahead at a time (the large one need not hold up the small ones), and none
  // started while a link waits for its own.
  while (quiet_running < kReadAheadJobs && names.empty() && !ahead_.empty()) {
    Entry* e = Find(ahead_.front());
    ahead_.erase(ahead_.begin());
    if (!e || e->filled || e->job || e->gdal_path.empty()) continue;
    if (!tally_.on) {
      tally_ = {};
      tally_.on = true;
      tally_.started = std::chrono::steady_clock::now();
    }
    StartJob(*e, true);
    ++quiet_running;
  }
  if (!quiet_running && tally_.on) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - tally_.started)
                        .count();
    WarmRelationships();
    if (listener_.read_ahead && !tally_.names.empty())
      listener_.read_ahead("read ahead the keys of " + tally_.names + " (" +
                           std::to_string(tally_.rows) + " rows) in " + std::to_string(ms) + " ms");
    tally_ = {};
  }
  if (names.empty()) {
    EndProgress();
    if (!quiet_running && ahead_.empty() && retired_.empty() && poll_) poll_->stop();
    if (auto then = std::exchange(when_read_, nullptr)) then();
    return;
  }
  announced_ = true;
  if (listener_.progress)
    listener_.progress("Reading the keys of " + names,
                       total ? static_cast<int>(done * 100 / total) : 0);
}

void KeyTables::Finish(Entry& e) {
  KeepFirstEnded(e, true);
  std::unique_ptr<Job> job = std::move(e.job);
  job->Wait();
  // Edits committed while the thread read are applied on top of what it read.
  std::vector<Edit> edits = std::move(e.edits);
  const bool again = e.read_again;
  try {
    if (job->result) {
      Store(*job->result, e, e.table);
    } else {
      listener_.warn(job->error + "; read through QGIS instead");
      ReadThroughProvider(e, e.table);
    }
  } catch (const host::Error& ex) {
    listener_.warn(ex.Description());
    ReadThroughProvider(e, e.table->Size() ? EmptyTable(e) : e.table);
  }
  e.edits = std::move(edits);
  e.read_again = again;
  // The line says a link waits for keys: gone as soon as none is read, not at the next poll.
  if (!Reading()) EndProgress();
}

void KeyTables::EndProgress() {
  if (std::exchange(announced_, false) && listener_.progress) listener_.progress({}, -1);
}

}  // namespace tolvane::qgis
