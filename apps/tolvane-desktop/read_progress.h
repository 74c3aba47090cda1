// What the desktop shows of the reads a lazily opened document does after the open (a table's
// rows, a column, the shapes, when first used): a progress dialog over the main window once a
// read has taken longer than a second, whose Cancel stops that read and every read asked for
// until the person next clicks or types (the rest of the action, and refreshes that would only
// ask for the same again).
//
//   ReadProgress progress(&main_window);
//   platform.later_reads = progress.Reads();   // before opening
//
// While the dialog is up, events run for it alone as far as reading goes: the main window's
// paints and timers wait until the read ends (they would read from the document being read), and
// everything is repainted then.
//
// A read on a thread of its own (a column a sort waits for, ColumnRead) shows the same dialog
// after the same time, fed from its counts by a timer (Follow); the main window goes on painting
// and its timers run meanwhile, and its Cancel stops that read alone.
#pragma once

#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/data/dataset.h"

namespace tolvane::desktop {

class ColumnRead;

class ReadProgress final : public QObject {
 public:
  explicit ReadProgress(QWidget* window);
  ~ReadProgress() override;
  ReadProgress(const ReadProgress&) = delete;
  ReadProgress& operator=(const ReadProgress&) = delete;

  std::shared_ptr<const data::LaterReads> Reads() const;
  // How long a read runs before the dialog shows (a second; tests make it shorter).
  void SetAfter(std::chrono::milliseconds after) { after_ = after; }
  // The dialog of the read under way, once shown; null otherwise.
  QProgressDialog* Dialog() const { return dialog_ ? dialog_ : apart_dialog_; }
  // Shows the progress of a read on another thread until it ends or goes (one at a time: a new
  // one replaces the last), over the window of `from` (a floating table window is a window of
  // its own, which the dialog must not lie under).
  void Follow(ColumnRead* read, QWidget* from);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Channel;
  void Begin(const std::string& what, uint64_t rows);
  void Progress(uint64_t done, uint64_t total);
  void End();
  void FollowTick();
  void StopFollowing();

  QWidget* window_;
  std::shared_ptr<Channel> reads_;
  std::chrono::milliseconds after_{1000};
  int depth_ = 0;  // a read may start inside another (of another dataset): the outer one shows
  std::chrono::steady_clock::time_point start_;
  QString what_;
  QPointer<QProgressDialog> dialog_;
  bool held_back_ = false;       // some paint of the main window waited
  bool awaiting_input_ = false;  // cancelled: reads stop until the person clicks or types
  QPointer<ColumnRead> followed_;
  QPointer<QWidget> followed_from_;
  QTimer* follow_timer_ = nullptr;
  std::chrono::steady_clock::time_point followed_since_;
  QPointer<QProgressDialog> apart_dialog_;
};

}  // namespace tolvane::desktop
