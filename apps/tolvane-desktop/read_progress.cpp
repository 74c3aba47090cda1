/*
 * Turns a dataset's read callbacks into a delayed, application-modal progress dialog, and follows
 * reads on another thread with a second dialog fed by a timer. The Channel's begin, progress and
 * end lambdas reach Begin, Progress and End only while this object lives. Nested Begin and End
 * pairs are counted, so only the outermost read shows a dialog. While the dialog is up, an
 * application-wide event filter holds back the main window's paints and timers. After Cancel, the
 * shared stop flag stays set until the next click or key press.
 */
#include "apps/tolvane-desktop/read_progress.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include "apps/tolvane-desktop/column_read.h"

namespace tolvane::desktop {

// The channel outlives this object in the document's datasets: it holds the cancel flag itself
// and reaches the dialog only while it exists.
struct ReadProgress::Channel : data::LaterReads {
  std::atomic<bool> stop{false};
};

ReadProgress::ReadProgress(QWidget* window)
    : QObject(window), window_(window), reads_(std::make_shared<Channel>()) {
  // QPointer makes callbacks that arrive after this object is gone do nothing, since the channel
  // can outlive it.
  QPointer<ReadProgress> self(this);
  reads_->begin = [self](const std::string& what, uint64_t rows) {
    if (self) self->Begin(what, rows);
  };
  reads_->progress = [self](uint64_t done, uint64_t total) {
    if (self) self->Progress(done, total);
  };
  reads_->end = [self] {
    if (self) self->End();
  };
  // The cancel pointer aims at the channel's own flag, so it stays valid for as long as the
  // channel does.
  reads_->cancel = &reads_->stop;
}

std::shared_ptr<const data::LaterReads> ReadProgress::Reads() const {
  return reads_;
}

ReadProgress::~ReadProgress() {
  // Uninstalls the filter that Progress or a pending cancel may have left installed.
  qApp->removeEventFilter(this);
}

void ReadProgress::Begin(const std::string& what, uint64_t) {
  // Only the outermost Begin records the start time and the label: Begin A (depth 0 to 1) then
  // Begin B (1 to 2) keeps A's time and name.
  if (depth_++ > 0) return;
  start_ = std::chrono::steady_clock::now();
  what_ = QString::fromStdString(what);
}

void ReadProgress::Progress(uint64_t done, uint64_t total) {
  // Inner reads, and reads made after a cancel, leave the dialog alone.
  if (depth_ != 1 || reads_->stop) return;
  if (!dialog_) {
    // With the default 1000 ms, a read still reporting at 400 ms shows nothing, while one
    // reporting at 1200 ms opens the dialog.
    if (std::chrono::steady_clock::now() - start_ < after_) return;
    dialog_ = new QProgressDialog(QStringLiteral("Reading %1...").arg(what_),
                                  QStringLiteral("Cancel"), 0, 1000, window_);
    dialog_->setWindowTitle(QStringLiteral("Reading"));
    dialog_->setWindowModality(Qt::ApplicationModal);
    dialog_->setMinimumDuration(0);
    dialog_->setAutoClose(false);
    dialog_->setAutoReset(false);
    qApp->installEventFilter(this);
    dialog_->show();
  }
  // Scales to 0..1000 with done clamped to total: 250 of 1000 gives 250, 5 of 3 gives 1000, and a
  // total of 0 gives 0.
  dialog_->setValue(total ? static_cast<int>(1000 * std::min(done, total) / total) : 0);
  // Running events here is what lets Cancel be clicked during a read on this thread; eventFilter
  // keeps the main window's paints and timers out meanwhile.
  QCoreApplication::processEvents();
  // dialog_ is checked again because it is a QPointer that the event processing just above may
  // have cleared.
  if (dialog_ && dialog_->wasCanceled()) {
    // Held until the person does something: timers and repaints that would read the same again
    // (a table window refreshing its rows) fail at once instead of asking again.
    reads_->stop = true;
    awaiting_input_ = true;
  }
}

void ReadProgress::End() {
  // An End without a Begin is ignored, and only the End of the outermost read closes anything.
  if (depth_ == 0 || --depth_ > 0) return;
  // While a cancel is pending, the filter stays installed to catch the next click or key press.
  if (!awaiting_input_) qApp->removeEventFilter(this);
  if (dialog_) {
    dialog_->hide();
    dialog_->deleteLater();
    dialog_ = nullptr;
  }
  // Swallowed paints are not replayed, so the window and every child widget are asked to repaint
  // once.
  if (held_back_) {
    held_back_ = false;
    window_->update();
    for (QWidget* w : window_->findChildren<QWidget*>()) w->update();
  }
}

void ReadProgress::Follow(ColumnRead* read, QWidget* from) {
  StopFollowing();
  followed_ = read;
  followed_from_ = from;
  followed_since_ = std::chrono::steady_clock::now();
  if (!follow_timer_) {
    follow_timer_ = new QTimer(this);
    follow_timer_->setInterval(50);
    // The timer is made once and reused by every later Follow.
    QObject::connect(follow_timer_, &QTimer::timeout, this, [this] { FollowTick(); });
  }
  // Gone with the read, at once rather than at the next tick.
  QObject::connect(read, &QObject::destroyed, this, [this] { StopFollowing(); });
  follow_timer_->start();
  // Ticks at once, so a read that has already ended is dropped without waiting 50 ms.
  FollowTick();
}

void ReadProgress::FollowTick() {
  // A destroyed read leaves followed_ null, and both that and an ended read close the dialog and
  // stop the timer.
  if (!followed_ || followed_->Ended()) {
    StopFollowing();
    return;
  }
  if (!apart_dialog_) {
    if (std::chrono::steady_clock::now() - followed_since_ < after_) return;
    apart_dialog_ = new QProgressDialog(QStringLiteral("Reading %1...").arg(followed_->What()),
                                        QStringLiteral("Cancel"), 0, 1000,
                                        followed_from_ ? followed_from_->window() : window_);
    apart_dialog_->setWindowTitle(QStringLiteral("Reading"));
    apart_dialog_->setWindowModality(Qt::ApplicationModal);
    apart_dialog_->setMinimumDuration(0);
    apart_dialog_->setAutoClose(false);
    apart_dialog_->setAutoReset(false);
    // The canceled handler keeps its own QPointer to this read, so once that read is destroyed a
    // click does nothing.
    QPointer<ColumnRead> read = followed_;
    QObject::connect(apart_dialog_, &QProgressDialog::canceled, this, [read] {
      if (read) read->Cancel();
    });
    apart_dialog_->show();
  }
  const uint64_t total = followed_->Total();
  const uint64_t done = std::min(followed_->Done(), total);
  apart_dialog_->setValue(total ? static_cast<int>(1000 * done / total) : 0);
}

void ReadProgress::StopFollowing() {
  if (follow_timer_) follow_timer_->stop();
  // Drops the destroyed connection so the old read's later destruction cannot stop a newer follow.
  if (followed_) QObject::disconnect(followed_, &QObject::destroyed, this, nullptr);
  followed_ = nullptr;
  if (apart_dialog_) {
    apart_dialog_->hide();
    apart_dialog_->deleteLater();
    apart_dialog_ = nullptr;
  }
}

bool ReadProgress::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  // The first mouse release or key press after a cancel, once the dialog is gone, clears the stop
  // flag; the event itself still passes on.
  if (awaiting_input_ && !dialog_ &&
      (type == QEvent::MouseButtonRelease || type == QEvent::KeyPress)) {
    awaiting_input_ = false;
    reads_->stop = false;
    // If a read is still under way, End removes the filter instead.
    if (depth_ == 0) qApp->removeEventFilter(this);
    return false;
  }
  if (!dialog_ || (type != QEvent::Paint && type != QEvent::Timer)) return false;
  // Walks up the parents: objects inside the dialog run, objects inside the main window are held,
  // and objects under neither pass.
  for (QObject* o = watched; o; o = o->parent()) {
    if (o == dialog_) return false;
    if (o == window_) {
      // Only a held paint makes End repaint; held timers set nothing.
      held_back_ = held_back_ || event->type() == QEvent::Paint;
      return true;
    }
  }
  return false;
}

}  // namespace tolvane::desktop
