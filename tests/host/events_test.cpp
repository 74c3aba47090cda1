/*
 * Tests how event sinks connect to sources. A Sink built with a TableSelectionEvents handler set
 * connects when a source reference is assigned to it, and disconnects when nullptr or another
 * source is assigned. Raising runs the connected sinks in connection order. It copes with handlers
 * that connect, disconnect or destroy sinks during a raise. An Error thrown by a handler goes to
 * the failed-call reporter, not to the raiser. Recorder swaps that reporter in for the length of
 * one test.
 */
#include "host/events.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace host {
namespace {

// Raising needs both the Object base and EventSource; Plain has only Object, so assigning it to a
// sink fails.
class Table : public virtual Object, public EventSource<TableSelectionEvents> {
 public:
  void Changed() { Raise(&TableSelectionEvents::SelectionChanged); }
};
class Plain : public virtual Object {};

class Recorder {
 public:
  Recorder() {
    // Keeps the reporter it replaced so the destructor can put it back for later tests.
    previous_ = SetFailedCallReporter([this](const Error& e) { errors.push_back(e.Number()); });
  }
  ~Recorder() { SetFailedCallReporter(std::move(previous_)); }
  std::vector<int32_t> errors;

 private:
  FailedCallReporter previous_;
};

TEST(Events, SinksAreCalledInConnectionOrderAndReassignmentMovesThem) {
  auto t1 = MakeRef<Table>();
  auto t2 = MakeRef<Table>();
  std::string log;
  Sink<TableSelectionEvents> a({.SelectionChanged = [&] { log += 'a'; }});
  Sink<TableSelectionEvents> b({.SelectionChanged = [&] { log += 'b'; }});
  // b is connected before a, so b runs first and the log reads "ba".
  b = t1;
  a = t1;
  t1->Changed();
  EXPECT_EQ(log, "ba");
  a = t2;  // leaves t1
  // t1 now has only b and t2 only a, so these two raises add "b" and then "a".
  t1->Changed();
  t2->Changed();
  EXPECT_EQ(log,
            "bab"
            "a");
  EXPECT_TRUE(SameObject(a.Watched(), Ref<Object>(t2)));
  b = nullptr;
  log.clear();
  t1->Changed();
  EXPECT_EQ(log, "");
  EXPECT_EQ(t1->SinkCount(), 0u);
}

TEST(Events, ObjectWithoutTheEventsRaises459AndKeepsTheOldConnection) {
  auto t = MakeRef<Table>();
  int calls = 0;
  Sink<TableSelectionEvents> s({.SelectionChanged = [&] { ++calls; }});
  s = t;
  try {
    // The failed assignment must leave s connected to t, which the single call below shows.
    s = MakeRef<Plain>();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), err::kNoEvents);
  }
  t->Changed();
  EXPECT_EQ(calls, 1);
}

TEST(Events, HandlersMayDisconnectOrDestroySinksWhileRaised) {
  auto t = MakeRef<Table>();
  std::string log;
  auto later = std::make_unique<Sink<TableSelectionEvents>>(
      TableSelectionEvents{.SelectionChanged = [&] { log += 'L'; }});
  std::unique_ptr<Sink<TableSelectionEvents>> self;
  self = std::make_unique<Sink<TableSelectionEvents>>(TableSelectionEvents{.SelectionChanged = [&] {
    log += 'S';
    self.reset();   // destroys the sink being called
    later.reset();  // and one still to come
  }});
  *self = t;
  *later = t;
  // Only S runs, because destroying later during the raise keeps it from being called.
  t->Changed();
  EXPECT_EQ(log, "S");
  t->Changed();
  EXPECT_EQ(log, "S");
}

TEST(Events, SinkConnectedDuringRaiseWaitsForTheNextEvent) {
  auto t = MakeRef<Table>();
  std::string log;
  Sink<TableSelectionEvents> late({.SelectionChanged = [&] { log += 'l'; }});
  Sink<TableSelectionEvents> first({.SelectionChanged = [&] {
    log += 'f';
    // A sink connected during a raise is not reached by that raise; on the next raise first runs,
    // then late.
    if (!late.IsConnected()) late = t;
  }});
  first = t;
  t->Changed();
  EXPECT_EQ(log, "f");
  t->Changed();
  EXPECT_EQ(log, "ffl");
}

TEST(Events, FailingHandlerIsReportedAndTheNextSinkStillRuns) {
  Recorder rec;
  auto t = MakeRef<Table>();
  int after = 0;
  Sink<TableSelectionEvents> bad({.SelectionChanged = [] { throw Error::ObjectNotSet(); }});
  Sink<TableSelectionEvents> good({.SelectionChanged = [&] { ++after; }});
  bad = t;
  good = t;
  // The thrown Error reaches the reporter, not this caller, and good still runs after it.
  t->Changed();
  EXPECT_EQ(rec.errors, std::vector<int32_t>{err::kObjectNotSet});
  EXPECT_EQ(after, 1);
}

TEST(Events, SinkKeepsItsSourceAliveAndReleasesIt) {
  std::weak_ptr<Table> weak;
  Sink<TableSelectionEvents> s;
  {
    auto t = MakeRef<Table>();
    weak = t.Shared();
    s = t;
  }
  // s holds a strong reference, so t outlives its scope until s lets go.
  EXPECT_FALSE(weak.expired());
  s = nullptr;
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace host
