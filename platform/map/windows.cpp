/*
 * Tracks windows by handle and keeps the visible ones in z_order_, front first. It records message
 * boxes, beeps, call stacks and cancellations as notices instead of showing anything. TableWindow
 * and CallStackWindow each create a window through a weak reference to the manager and destroy it
 * when they are destroyed. When the manager is gone, a TableWindow falls back on its own state.
 * WindowManager also keeps each stand-alone table to at most one attached TableWindow.
 * CallStackWindow first looks for a cancellation block in its text and, if it finds one, reports
 * that in place of the window.
 */
#include "platform/map/windows.h"

#include <algorithm>
#include <atomic>

#include "host/error.h"
#include "platform/map/schema.h"

namespace tolvane::map {

namespace {
// Handles look like the window system's: unique in the process, never 0.
std::atomic<int64_t> g_next_handle{0x10000};
}  // namespace

// ---- WindowManager

WindowManager::Window* WindowManager::FindWindow(int64_t handle) {
  for (auto& w : windows_)
    if (w.handle == handle) return &w;
  return nullptr;
}

const WindowManager::Window* WindowManager::FindWindow(int64_t handle) const {
  return const_cast<WindowManager*>(this)->FindWindow(handle);
}

int64_t WindowManager::CreateWindow(std::string title) {
  // fetch_add returns the previous value, so the first handle is 0x10001.
  const int64_t handle = g_next_handle.fetch_add(1) + 1;
  windows_.push_back({handle, std::move(title), false});
  return handle;
}

void WindowManager::ShowWindow(int64_t window, bool show) {
  Window* w = FindWindow(window);
  if (!w) Fail("ShowWindow", "no window with handle " + std::to_string(window));
  // Showing an already visible window leaves its z position unchanged.
  if (w->visible == show) return;
  w->visible = show;
  if (show) {
    // A newly shown window goes to the front of the z order.
    z_order_.insert(z_order_.begin(), window);
  } else {
    std::erase(z_order_, window);
  }
}

// Unknown handles are ignored.
void WindowManager::DestroyWindow(int64_t window) {
  std::erase(z_order_, window);
  std::erase_if(windows_, [&](const Window& w) { return w.handle == window; });
}

void WindowManager::SetTitle(int64_t window, std::string title) {
  if (Window* w = FindWindow(window)) w->title = std::move(title);
}

bool WindowManager::IsVisible(int64_t window) const {
  const Window* w = FindWindow(window);
  return w && w->visible;
}

std::string WindowManager::Title(int64_t window) const {
  const Window* w = FindWindow(window);
  return w ? w->title : std::string();
}

bool WindowManager::SetWindowPos(int64_t window, int64_t insert_after, int32_t, int32_t, int32_t,
                                 int32_t, int32_t) {
  // Only visible windows take part, and the size and position arguments are ignored. For example,
  // with z_order_ [A, B, C], SetWindowPos(C, A) removes C and inserts it just after A, giving [A,
  // C, B].
  auto it = std::find(z_order_.begin(), z_order_.end(), window);
  if (it == z_order_.end()) return false;
  if (insert_after != host::kHwndTop && insert_after != window &&
      std::find(z_order_.begin(), z_order_.end(), insert_after) == z_order_.end())
    return false;
  if (insert_after == window) return true;
  z_order_.erase(it);
  auto at = insert_after == host::kHwndTop
                ? z_order_.begin()
                : std::find(z_order_.begin(), z_order_.end(), insert_after) + 1;
  z_order_.insert(at, window);
  return true;
}

// The listener gets the stored notice, which stays in notices_ after the call.
void WindowManager::Record(Notice notice) {
  notices_.push_back(std::move(notice));
  if (listener_) listener_(notices_.back());
}

int32_t WindowManager::MessageBox(const std::string& text, const std::string& title,
                                  int32_t style) {
  Record({Notice::Kind::kMessageBox, text, title, style});
  // No box is shown; every call answers OK.
  return host::kMbAnswerOk;
}

void WindowManager::Beep() {
  Record({Notice::Kind::kBeep, "", "", 0});
}

void WindowManager::RecordCallStack(const std::string& text) {
  Record({Notice::Kind::kCallStack, text, "", 0});
}

void WindowManager::RecordCancel(const std::string& description) {
  Record({Notice::Kind::kCancelled, description, "", 0});
}

host::Ref<TableWindow> WindowManager::FindTableWindow(
    const host::Ref<host::IStandaloneTable>& table) const {
  if (!table) return {};
  for (const auto& w : table_windows_)
    if (host::SameObject(w->StandaloneTable(), table)) return w;
  return {};
}

void WindowManager::Attach(const host::Ref<TableWindow>& window) {
  auto other = FindTableWindow(window->StandaloneTable());
  if (other && other.Get() != window.Get())
    Fail("ITableWindow.Table",
         "the table " + window->StandaloneTable()->Name() + " has a table window already");
  // A window already attached to this table is not added a second time.
  if (!other) table_windows_.push_back(window);
}

void WindowManager::Detach(const TableWindow* window) {
  std::erase_if(table_windows_, [&](const auto& w) { return w.Get() == window; });
}

// ---- TableWindow

TableWindow::TableWindow(std::weak_ptr<WindowManager> manager) : manager_(std::move(manager)) {
  if (auto m = manager_.lock()) {
    handle_ = m->CreateWindow("Table");
  } else {
    // Without a manager, the handle still comes from the same counter, so it stays unique.
    handle_ = g_next_handle.fetch_add(1) + 1;
  }
}

TableWindow::~TableWindow() {
  if (auto m = manager_.lock()) m->DestroyWindow(handle_);
}

host::Ref<host::ITableWindow> TableWindow::FindViaStandaloneTable(
    const host::Ref<host::IStandaloneTable>& table) const {
  auto m = manager_.lock();
  if (!m) return {};
  return host::Ref<host::ITableWindow>(m->FindTableWindow(table));
}

void TableWindow::SetStandaloneTable(const host::Ref<host::IStandaloneTable>& table) {
  auto m = manager_.lock();
  if (table && m) {
    // The check runs before Detach, so a refused table leaves this window attached to its old one.
    auto other = m->FindTableWindow(table);
    if (other && other.Get() != this)
      Fail("ITableWindow.Table", "the table " + table->Name() + " has a table window already");
  }
  if (m) m->Detach(this);
  table_ = table;
  if (table && m) {
    // shared_from_this needs this window to be owned by a shared_ptr.
    m->Attach(host::Ref<TableWindow>(shared_from_this()));
    m->SetTitle(handle_, "Attributes of " + table->Name());
  }
}

bool TableWindow::IsVisible() const {
  auto m = manager_.lock();
  // visible_ is only consulted when the manager is gone.
  return m ? m->IsVisible(handle_) : visible_;
}

void TableWindow::Show(bool show) {
  // shows_ counts every Show(true) call, including repeated ones.
  if (show) ++shows_;
  visible_ = show;
  if (auto m = manager_.lock()) m->ShowWindow(handle_, show);
}

void TableWindow::Close() {
  // The window is hidden first, then released from its table, so it no longer appears in
  // FindTableWindow.
  Show(false);
  if (auto m = manager_.lock()) m->Detach(this);
  table_.Reset();
}

// ---- CallStackWindow

std::optional<std::string> CancelIn(const std::string& call_stack_text) {
  // The error block the system's error handler writes: "Error Number \r\n\t<n>\r\nDescription
  // \r\n\t<text>\r\n".
  static const std::string kNumber = "Error Number \r\n\t";
  static const std::string kDescription = "\r\nDescription\r\n\t";
  // For example, if kAborted were 5, the text "Error Number
  // \r\n\t5\r\nDescription\r\n\tStopped\r\n" would give "Stopped". With no closing "\r\n", the
  // rest of the text is returned.
  const size_t at = call_stack_text.find(kNumber);
  if (at == std::string::npos) return std::nullopt;
  const size_t digits = at + kNumber.size();
  const std::string aborted = std::to_string(host::err::kAborted);
  // Matching the digits and the description header directly after them keeps a number that merely
  // starts with the aborted code from matching.
  if (call_stack_text.compare(digits, aborted.size(), aborted) != 0 ||
      call_stack_text.compare(digits + aborted.size(), kDescription.size(), kDescription) != 0)
    return std::nullopt;
  const size_t text = digits + aborted.size() + kDescription.size();
  return call_stack_text.substr(text, call_stack_text.find("\r\n", text) - text);
}

CallStackWindow::CallStackWindow(std::weak_ptr<WindowManager> manager)
    : manager_(std::move(manager)) {
  if (auto m = manager_.lock()) handle_ = m->CreateWindow("Call Stack");
}

CallStackWindow::~CallStackWindow() {
  if (auto m = manager_.lock()) m->DestroyWindow(handle_);
}

void CallStackWindow::Show(bool show) {
  auto m = manager_.lock();
  // The report would be lost without a word; its reporter has to learn that it failed.
  if (!m)
    throw host::Error::HostFailure(
        "Call Stack", "the call-stack window cannot be shown: its window manager is gone");
  if (show) {
    // A cancellation is recorded once and nothing is shown; hiding always reaches the manager.
    if (const auto cancel = CancelIn(text_)) {
      m->RecordCancel(*cancel);
      return;
    }
  }
  m->ShowWindow(handle_, show);
  if (show) m->RecordCallStack(text_);
}

}  // namespace tolvane::map
