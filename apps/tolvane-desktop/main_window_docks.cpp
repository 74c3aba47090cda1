// The windows of the window manager as docks, and the room they leave the map.
#include "apps/tolvane-desktop/main_window.h"

#include <QDockWidget>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTabBar>
#include <QTimer>
#include <algorithm>
#include <set>

#include "apps/tolvane-desktop/column_read.h"
#include "apps/tolvane-desktop/main_window_internal.h"
#include "apps/tolvane-desktop/read_progress.h"
#include "apps/tolvane-desktop/table_dock.h"
#include "apps/tolvane-desktop/table_view.h"
#include "platform/qt_host/message_box.h"

namespace tolvane::desktop {

using namespace main_window_internal;

void MainWindow::KeepMapUsable() {
  // Places restored from another session (another screen, another window size) or dragged to
  // the limit: a floating window off every screen docks again, and docked windows give back room
  // until the map has its minimum size.
  for (QDockWidget* d : findChildren<QDockWidget*>(QString(), Qt::FindDirectChildrenOnly))
    if (d->isVisible() && d->isFloating() && !QGuiApplication::screenAt(d->geometry().center()))
      d->setFloating(false);
  const int short_w = canvas_->minimumWidth() - canvas_->width();
  const int short_h = canvas_->minimumHeight() - canvas_->height();
  if (short_w <= 0 && short_h <= 0) return;
  QList<QDockWidget*> across, down;
  QList<int> widths, heights;
  for (QDockWidget* d : findChildren<QDockWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (!d->isVisible() || d->isFloating()) continue;
    const Qt::DockWidgetArea area = dockWidgetArea(d);
    if (short_w > 0 && (area == Qt::LeftDockWidgetArea || area == Qt::RightDockWidgetArea)) {
      across << d;
      widths << std::max(d->minimumSizeHint().width(), d->width() - short_w);
    }
    if (short_h > 0 && (area == Qt::TopDockWidgetArea || area == Qt::BottomDockWidgetArea)) {
      down << d;
      heights << std::max(d->minimumSizeHint().height(), d->height() - short_h);
    }
  }
  if (!across.isEmpty()) resizeDocks(across, widths, Qt::Horizontal);
  if (!down.isEmpty()) resizeDocks(down, heights, Qt::Vertical);
}

void MainWindow::BringLinkedTablesForward() {
  // A new selection of a linked table is read in its window: the tab comes to the front, ahead
  // of windows whose link has ended. Picks in another table's window leave that one in front.
  const LinkView link = CurrentLink();
  map::WindowManager& wm = platform_.Windows();
  for (const auto& tw : wm.TableWindows()) {
    if (!tw->IsVisible()) continue;
    const auto table = host::As<map::StandaloneTable>(tw->StandaloneTable());
    const void* selection = table->Selection().Get();
    const void*& seen = seen_selections_[static_cast<const void*>(table.Get())];
    const bool changed = seen != selection;
    seen = selection;
    if (!changed || !link.objects.count(static_cast<const void*>(table.Get()))) continue;
    if (wm.Front() != tw->WindowHandle())
      platform_.Services().SetWindowPos(tw->WindowHandle(), host::kHwndTop, 0, 0, 0, 0,
                                        host::kSwpNoSize | host::kSwpNoMove);
    // Already first in the manager's order, yet another tab may have been clicked to the front.
    if (QDockWidget* dock = WindowOf(tw->WindowHandle())) dock->raise();
  }
}

QDockWidget* MainWindow::WindowOf(int64_t handle) const {
  if (TableDock* dock = TableDockOf(handle)) return dock;
  auto it = other_windows_.find(handle);
  return it == other_windows_.end() ? nullptr : it->second;
}

TableDock* MainWindow::TableDockOf(int64_t handle) const {
  auto it = table_windows_.find(handle);
  return it == table_windows_.end() ? nullptr : it->second;
}

TableView* MainWindow::TableViewOf(int64_t handle) const {
  TableDock* dock = TableDockOf(handle);
  return dock ? dock->View() : nullptr;
}

QString MainWindow::TableTitle(const map::TableWindow& window) const {
  // The table's name and the map it belongs to (a table of no map of the document: none).
  const auto table = host::As<map::StandaloneTable>(window.StandaloneTable());
  QString map_name;
  if (map::Document* doc = platform_.Doc()) {
    for (const auto& m : doc->Maps())
      for (const auto& t : m->Tables())
        if (map_name.isEmpty() && t.Get() == table.Get()) map_name = Q(m->Name());
  }
  const QString name = Q(table->Name());
  return map_name.isEmpty() ? name : QStringLiteral("%1 - map %2").arg(name, map_name);
}

TableDock* MainWindow::DockFor(const map::StandaloneTable& table) {
  // Keyed by the table and its map, so that the same table of a document opened again finds
  // its place too.
  QString map_name;
  if (map::Document* doc = platform_.Doc())
    for (const auto& m : doc->Maps())
      for (const auto& t : m->Tables())
        if (map_name.isEmpty() && t.Get() == &table) map_name = Q(m->Name());
  const QString key = QStringLiteral("table %1 / %2").arg(map_name, Q(table.Name()));
  TableDock*& dock = table_docks_[key];
  if (dock) return dock;
  dock = new TableDock(key, this);
  if (interactive_ && restoreDockWidget(dock)) {
    // Shown by the caller; its place is checked once it is.
    QTimer::singleShot(0, this, [this] { KeepMapUsable(); });
  } else {
    TableDock* beside = nullptr;
    for (const auto& [k, other] : table_docks_)
      if (other && other != dock && other->isVisible() && !other->isFloating() &&
          dockWidgetArea(other) == Qt::BottomDockWidgetArea)
        beside = other;
    addDockWidget(Qt::BottomDockWidgetArea, dock);
    if (beside) {
      tabifyDockWidget(beside, dock);
    } else {
      resizeDocks({dock}, {std::max(220, height() * 2 / 5)}, Qt::Vertical);
    }
  }
  return dock;
}

void MainWindow::SyncWindows() {
  // Raising a dock can come back here through the window order; one pass at a time.
  if (syncing_) return;
  syncing_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{syncing_};
  map::WindowManager& wm = platform_.Windows();
  const LinkView link = CurrentLink();
  ShowLink(link);
  std::set<int64_t> wanted;
  for (const auto& tw : wm.TableWindows())
    if (tw->IsVisible()) wanted.insert(tw->WindowHandle());
  // Closed windows first: a table's dock may show its next window at once.
  for (auto it = table_windows_.begin(); it != table_windows_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    // The dock stays, hidden, holding the table's place.
    it->second->hide();
    it->second->Detach();
    it = table_windows_.erase(it);
  }
  for (const auto& tw : wm.TableWindows()) {
    if (!tw->IsVisible()) continue;
    auto table = host::As<map::StandaloneTable>(tw->StandaloneTable());
    const int64_t h = tw->WindowHandle();
    TableDock*& dock = table_windows_[h];
    if (!dock) {
      dock = DockFor(*table);
      dock->Attach(table, tw);
      dock->on_close = [this, tw] {
        tw->Close();
        Guarded([this] { SyncWindows(); });
      };
      dock->on_show_selected = [this, tw](bool only_selected) {
        tw->SetShowSelected(only_selected);
        Guarded([this] { SyncWindows(); });
      };
      dock->on_select = [this, table, dock](std::vector<int32_t> ids) {
        SelectRecords(*table, ids, dock->Model());
      };
      dock->on_export = [this, h] { ChooseExport(h); };
      dock->on_busy = [this](const QString& what) {
        if (what.isEmpty()) {
          statusBar()->clearMessage();
          return;
        }
        statusBar()->showMessage(what);
        statusBar()->repaint();
      };
      dock->on_read = [this, dock](ColumnRead& read) {
        read_progress_->Follow(&read, dock);
        QObject::connect(&read, &QObject::destroyed, canvas_,
                         [this] { canvas_->RedrawStandIns(); });
      };
      dock->on_failed = [this](const std::exception& e) {
        if (TellIfCancelled(e)) return;
        const auto* error = dynamic_cast<const host::Error*>(&e);
        ShowFailure(QStringLiteral("Sort"),
                    QStringLiteral("Could not sort: %1")
                        .arg(PlainText(error ? error->Description() : std::string(e.what()))));
      };
      dock->show();
      applied_order_.clear();
    }
    dock->SetLinked(link.objects.count(static_cast<const void*>(table.Get())) > 0, link.Text());
    dock->Update(TableTitle(*tw));
  }
  // Other visible windows of the manager: the call-stack window.
  for (int64_t h : wm.ZOrder()) {
    if (wanted.count(h)) continue;
    bool is_table = false;
    for (const auto& tw : wm.TableWindows()) is_table = is_table || tw->WindowHandle() == h;
    if (is_table) continue;
    wanted.insert(h);
    QDockWidget*& dock = other_windows_[h];
    if (!dock) {
      auto* text = new QPlainTextEdit;
      text->setReadOnly(true);
      text->setLineWrapMode(QPlainTextEdit::NoWrap);
      auto* notice = new NoticeDock(Q(wm.Title(h)), text, this);
      notice->setObjectName(QStringLiteral("window %1").arg(Q(wm.Title(h))));
      notice->on_close = [&wm, h] { wm.ShowWindow(h, false); };
      addDockWidget(Qt::RightDockWidgetArea, notice);
      if (identify_ && identify_->isVisible() && !identify_->isFloating())
        tabifyDockWidget(identify_, notice);
      dock = notice;
      dock->show();
      applied_order_.clear();
    }
    auto* text = static_cast<QPlainTextEdit*>(dock->widget());
    const QString shown = PlainText(call_stack_text_);
    if (text->toPlainText() != shown) text->setPlainText(shown);
  }
  for (auto it = other_windows_.begin(); it != other_windows_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    it->second->hide();
    it->second->deleteLater();
    it = other_windows_.erase(it);
  }
  // The manager's order, front first: raise from the back so the front ends on top (a tabbed
  // dock shows its tab). The keyboard focus stays where it is.
  const std::vector<int64_t>& order = wm.ZOrder();
  if (order != applied_order_) {
    for (auto it = order.rbegin(); it != order.rend(); ++it)
      if (QDockWidget* dock = WindowOf(*it)) dock->raise();
    applied_order_ = order;
  }
  // Tabs carry the whole title (table, map, link ended), scrolling when there are many: two
  // windows of tables of one name differ only after the name.
  for (QTabBar* bar : findChildren<QTabBar*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (bar->elideMode() == Qt::ElideNone) continue;
    bar->setElideMode(Qt::ElideNone);
    bar->setUsesScrollButtons(true);
  }
}

void MainWindow::OpenTableWindow(const host::Ref<map::StandaloneTable>& table) {
  try {
    auto probe = host::Objects().NewTableWindow();
    if (auto existing = probe->FindViaStandaloneTable(table)) {
      if (!existing->IsVisible()) existing->Show(true);
      platform_.Services().SetWindowPos(existing->WindowHandle(), host::kHwndTop, 0, 0, 0, 0,
                                        host::kSwpNoSize | host::kSwpNoMove);
    } else {
      // As the command opens it: a click selects whole records, headings show the aliases.
      probe->SetStandaloneTable(table);
      probe->SetApplication(platform_.AppRef());
      probe->SetTableSelectionAction(2);
      probe->SetShowAliasNamesInColumnHeadings(true);
      probe->Show(true);
    }
  } catch (const host::Error& e) {
    if (!TellIfCancelled(e))
      ShowFailure(QStringLiteral("Table window"), PlainText(e.Description()));
  }
  Guarded([this] { SyncWindows(); });  // its rows are read here when first shown
}

QRect MainWindow::VisibleMapRect() const {
  // The canvas but what floating windows cover: each takes away the side of the rest it lies
  // on, leaving the largest strip beside it.
  QRect rest = canvas_->rect();
  auto area = [](const QRect& r) { return r.isEmpty() ? 0LL : 1LL * r.width() * r.height(); };
  for (QDockWidget* dock : findChildren<QDockWidget*>()) {
    if (!dock->isVisible() || !dock->isFloating()) continue;
    const QRect frame = dock->frameGeometry();
    const QRect over =
        QRect(canvas_->mapFromGlobal(frame.topLeft()), frame.size()).intersected(rest);
    if (over.isEmpty()) continue;
    const QRect strips[] = {
        QRect(QPoint(rest.left(), rest.top()), QPoint(rest.right(), over.top() - 1)),
        QRect(QPoint(rest.left(), over.bottom() + 1), QPoint(rest.right(), rest.bottom())),
        QRect(QPoint(rest.left(), rest.top()), QPoint(over.left() - 1, rest.bottom())),
        QRect(QPoint(over.right() + 1, rest.top()), QPoint(rest.right(), rest.bottom()))};
    QRect best;
    for (const QRect& strip : strips)
      if (area(strip) > area(best)) best = strip;
    rest = best;
  }
  // Too little left to show anything: the whole canvas.
  if (rest.width() < 80 || rest.height() < 60) return canvas_->rect();
  return rest;
}

void MainWindow::CloseDocumentWindows() {
  // The windows of the document going away: its table windows leave the window manager too.
  const auto windows = platform_.Windows().TableWindows();
  for (const auto& tw : windows) tw->Close();
  seen_selections_.clear();
  if (identify_) identify_->hide();
  SyncWindows();
}

}  // namespace tolvane::desktop
