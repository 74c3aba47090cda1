// The window system as the map application sees it: windows with handles and a z-order, table
// windows (one per stand-alone table at most), the call-stack window, message boxes and the beep.
// Every message box, beep and shown call-stack text is recorded in order and handed to a listener,
// so tests read them and the terminal host prints them as they come.
//
//   auto wm = std::make_shared<WindowManager>();
//   wm->SetNoticeListener([](const Notice& n) { std::puts(n.text.c_str()); });
//   int64_t h = wm->OpenWindow("Attributes of biofile");
//   wm->SetWindowPos(h, host::kHwndTop, 0, 0, 0, 0, 3);   // to the front
//   wm->ZOrder();                                           // visible windows, front to back
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/carto.h"
#include "host/platform.h"

namespace tolvane::map {

class TableWindow;

struct Notice {
  // kCancelled: a call-stack report of a read the person cancelled, never shown as a failure;
  // its text is the cancel's description ("north_atlas.gdb: table 'biofile': reading it was
  // cancelled").
  enum class Kind { kMessageBox, kBeep, kCallStack, kCancelled };
  Kind kind = Kind::kMessageBox;
  std::string text{};   // empty for a beep
  std::string title{};  // message boxes only
  int32_t style = 0;    // message boxes only
};

class WindowManager final : public host::IWindowServices,
                            public std::enable_shared_from_this<WindowManager> {
 public:
  // host::IWindowServices. SetWindowPos places the window after insert_after (kHwndTop: in
  // front of all); position, size and flags are not kept. False for an unknown or hidden handle.
  bool SetWindowPos(int64_t window, int64_t insert_after, int32_t x, int32_t y, int32_t cx,
                    int32_t cy, int32_t flags) override;
  // Records the box and answers OK.
  int32_t MessageBox(const std::string& text, const std::string& title, int32_t style) override;
  void Beep() override;

  // A new hidden window; its handle is unique in the process and > 0.
  int64_t CreateWindow(std::string title);
  // A new window shown in front of all.
  int64_t OpenWindow(std::string title) {
    int64_t h = CreateWindow(std::move(title));
    ShowWindow(h, true);
    return h;
  }
  // Showing puts a hidden window in front; showing a visible one leaves the order alone.
  void ShowWindow(int64_t window, bool show);
  void DestroyWindow(int64_t window);
  bool IsVisible(int64_t window) const;
  std::string Title(int64_t window) const;
  void SetTitle(int64_t window, std::string title);
  // Visible windows, front to back.
  const std::vector<int64_t>& ZOrder() const noexcept { return z_order_; }
  int64_t Front() const noexcept { return z_order_.empty() ? 0 : z_order_.front(); }

  void RecordCallStack(const std::string& text);
  void RecordCancel(const std::string& description);
  const std::vector<Notice>& Notices() const noexcept { return notices_; }
  void ClearNotices() { notices_.clear(); }
  void SetNoticeListener(std::function<void(const Notice&)> listener) {
    listener_ = std::move(listener);
  }

  // The table window of a stand-alone table (identity), null when none; all table windows.
  host::Ref<TableWindow> FindTableWindow(const host::Ref<host::IStandaloneTable>& t) const;
  const std::vector<host::Ref<TableWindow>>& TableWindows() const noexcept {
    return table_windows_;
  }
  // Called by a table window when it is given a table; host::Error when the table has a window.
  void Attach(const host::Ref<TableWindow>& window);
  void Detach(const TableWindow* window);

 private:
  struct Window {
    int64_t handle;
    std::string title;
    bool visible = false;
  };
  Window* FindWindow(int64_t handle);
  const Window* FindWindow(int64_t handle) const;
  void Record(Notice notice);

  std::vector<Window> windows_;
  std::vector<int64_t> z_order_;
  std::vector<Notice> notices_;
  std::function<void(const Notice&)> listener_;
  std::vector<host::Ref<TableWindow>> table_windows_;
};

// The host's window listing the records of a stand-alone table.
class TableWindow final : public virtual host::ITableWindow,
                          public std::enable_shared_from_this<TableWindow> {
 public:
  explicit TableWindow(std::weak_ptr<WindowManager> manager);
  ~TableWindow() override;

  host::Ref<host::ITableWindow> FindViaStandaloneTable(
      const host::Ref<host::IStandaloneTable>& table) const override;
  host::Ref<host::IStandaloneTable> StandaloneTable() const override { return table_; }
  // Makes this the table's window; host::Error when the table has another window already.
  void SetStandaloneTable(const host::Ref<host::IStandaloneTable>& table) override;
  void SetApplication(const host::Ref<host::IApplication>& app) override { app_ = app; }
  int32_t TableSelectionAction() const override { return selection_action_; }
  void SetTableSelectionAction(int32_t action) override { selection_action_ = action; }
  bool ShowSelected() const override { return show_selected_; }
  void SetShowSelected(bool on) override { show_selected_ = on; }
  bool ShowAliasNamesInColumnHeadings() const override { return show_aliases_; }
  void SetShowAliasNamesInColumnHeadings(bool on) override { show_aliases_ = on; }
  bool IsVisible() const override;
  void Show(bool show) override;
  void Refresh() override { ++refreshes_; }
  int64_t WindowHandle() const override { return handle_; }

  // Plain API.
  const host::Ref<host::IApplication>& App() const noexcept { return app_; }
  int32_t RefreshCount() const noexcept { return refreshes_; }
  int32_t ShowCount() const noexcept { return shows_; }
  // Closes the window: hidden, and no longer the table's window.
  void Close();

 private:
  std::weak_ptr<WindowManager> manager_;
  int64_t handle_ = 0;
  bool visible_ = false;  // used when the manager is gone
  host::Ref<host::IStandaloneTable> table_;
  host::Ref<host::IApplication> app_;
  int32_t selection_action_ = 0;
  bool show_selected_ = false;
  bool show_aliases_ = false;
  int32_t refreshes_ = 0;
  int32_t shows_ = 0;
};

// The description of the cancel a call-stack report carries (its error number is
// host::err::kAborted: a read the person stopped inside a command member, which the member's trap
// reported as it reports any failure); nothing for any other report.
std::optional<std::string> CancelIn(const std::string& call_stack_text);

// The text window that shows a call-stack report; each Show(true) records its text. A report of a
// cancel (CancelIn) is not shown: it is recorded as a kCancelled notice and the window stays as it
// was.
class CallStackWindow final : public virtual host::ICallStackWindow {
 public:
  explicit CallStackWindow(std::weak_ptr<WindowManager> manager);
  ~CallStackWindow() override;
  void SetText(const std::string& text) override { text_ = text; }
  void Show(bool show) override;
  const std::string& Text() const noexcept { return text_; }
  int64_t Handle() const noexcept { return handle_; }

 private:
  std::weak_ptr<WindowManager> manager_;
  int64_t handle_ = 0;
  std::string text_;
};

}  // namespace tolvane::map
