// Synchronous events between host objects and the sinks of their watchers.
//
// A host object that raises events of kind E derives from EventSource<E>. A watcher owns a
// Sink<E> built with its handlers, and connects it by assigning the watched object:
//
//   Sink<TableSelectionEvents> m_sink{{.SelectionChanged = [this] { OnChanged(); }}};
//   m_sink = table;    // connects (after leaving the previous object)
//   m_sink = nullptr;  // disconnects
//
// Raising calls the connected sinks in connection order over a snapshot of the list, so a handler
// may connect, disconnect or destroy sinks (its own too) while the event is raised: a sink
// disconnected meanwhile is skipped. An error leaving a handler is that event call's failure: it
// goes to the failed-call reporter and the next sink is called.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/error.h"
#include "host/ref.h"

namespace host {

// Where failures of calls the host makes into the system end up (event handlers, dialog buttons).
using FailedCallReporter = std::function<void(const Error&)>;
// Installs the reporter for this thread; returns the previous one.
FailedCallReporter SetFailedCallReporter(FailedCallReporter reporter);
// Hands an error to this thread's reporter (or to standard error when none is installed).
void ReportFailedCall(const Error& error);
// Runs fn, turning anything it throws into a reported failed call. Returns false on failure.
bool CallAndReport(const std::function<void()>& fn, const std::string& what);

template <class E>
class Sink;

template <class E>
class EventSource {
 public:
  EventSource() = default;
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;
  virtual ~EventSource() {
    for (auto& c : connections_) c->alive = false;
  }

  // Raises one event: Raise(&TableSelectionEvents::SelectionChanged).
  template <class... Params, class... Args>
  void Raise(std::function<void(Params...)> E::*event, Args&&... args) {
    auto snapshot = connections_;
    for (auto& c : snapshot) {
      if (!c->alive) continue;
      auto handler = c->handlers.*event;
      if (!handler) continue;
      CallAndReport([&] { handler(args...); }, "event handler");
    }
  }

  std::size_t SinkCount() const noexcept { return connections_.size(); }

 private:
  friend class Sink<E>;
  struct Connection {
    E handlers;
    bool alive = true;
  };
  std::vector<std::shared_ptr<Connection>> connections_;
};

template <class E>
class Sink {
 public:
  explicit Sink(E handlers = {}) : handlers_(std::move(handlers)) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { Disconnect(); }

  // Connects to obj; an empty obj disconnects. Error 459 when obj raises no events of kind E,
  // in which case the previous connection stays.
  template <class T>
  Sink& operator=(const Ref<T>& obj) {
    if (!obj) {
      Disconnect();
      return *this;
    }
    auto* source = dynamic_cast<EventSource<E>*>(obj.Get());
    if (!source) throw Error::NoEvents();
    Disconnect();
    watched_ = Ref<Object>(obj);
    source_ = source;
    conn_ = std::make_shared<typename EventSource<E>::Connection>();
    conn_->handlers = handlers_;
    source_->connections_.push_back(conn_);
    return *this;
  }
  Sink& operator=(std::nullptr_t) {
    Disconnect();
    return *this;
  }

  // The object the sink watches, for identity tests; empty when disconnected.
  const Ref<Object>& Watched() const noexcept { return watched_; }
  bool IsConnected() const noexcept { return static_cast<bool>(conn_); }

 private:
  void Disconnect() noexcept {
    if (!conn_) return;
    conn_->alive = false;
    auto& list = source_->connections_;
    std::erase(list, conn_);
    conn_.reset();
    source_ = nullptr;
    watched_.Reset();  // last: it may release the source
  }

  E handlers_;
  Ref<Object> watched_;
  EventSource<E>* source_ = nullptr;
  std::shared_ptr<typename EventSource<E>::Connection> conn_;
};

// Feature-layer selection events.
struct FeatureLayerSelectionEvents {
  std::function<void()> FeatureLayerSelectionChanged{};
};

// Table selection events of a stand-alone table.
struct TableSelectionEvents {
  std::function<void()> SelectionChanged{};
};

// The eleven view events of a map or page layout.
struct ActiveViewEvents {
  std::function<void()> ContentsChanged{};
  std::function<void()> ContentsCleared{};
  std::function<void(const Ref<Object>& item)> ItemAdded{};
  std::function<void(const Ref<Object>& item)> ItemDeleted{};
  std::function<void(const Ref<Object>& item, int32_t to_index)> ItemReordered{};
  std::function<void()> SelectionChanged{};
  std::function<void(const Ref<Object>& view, int32_t phase, const Ref<Object>& data,
                     const Ref<Object>& envelope)>
      ViewRefreshed{};
  std::function<void(const Ref<Object>& display, int32_t phase)> AfterDraw{};
  std::function<void(int32_t index, const Ref<Object>& display, int32_t phase)> AfterItemDraw{};
  std::function<void()> FocusMapChanged{};
  std::function<void()> SpatialReferenceChanged{};
};

}  // namespace host
