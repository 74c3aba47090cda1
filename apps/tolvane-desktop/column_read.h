// Whole columns of a table read on a thread of their own (map::ColumnSource::ReadColumnsApart),
// so that the window goes on being painted and used while a large column is read; the table
// takes the columns on the GUI thread once the read has ended, never half read.
//
//   auto read = std::make_unique<ColumnRead>(table, std::vector<int32_t>{field});
//   read->on_end = [&] { if (!read->Failure()) Sort(field); };   // on the GUI thread, once
//
// Reads the GUI thread asks of the same dataset meanwhile fail at once (a table cell drawn
// empty until the read ends) rather than wait for it.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "host/ref.h"
#include "platform/map/table.h"

class QTimer;

namespace tolvane::desktop {

class ColumnRead final : public QObject {
 public:
  // Starts at once; the table's rows must be read already.
  ColumnRead(host::Ref<map::Table> table, std::vector<int32_t> fields, QObject* parent = nullptr);
  // Stops the read and waits for its thread (it looks at the cancel flag between batches).
  ~ColumnRead() override;
  ColumnRead(const ColumnRead&) = delete;
  ColumnRead& operator=(const ColumnRead&) = delete;

  // The read stops at its next batch and ends with data::ReadCancelled.
  void Cancel() { shared_->cancel = true; }
  bool Ended() const { return ended_; }
  uint64_t Done() const { return shared_->done; }
  uint64_t Total() const { return shared_->total; }
  const std::vector<int32_t>& Fields() const { return fields_; }
  // What is read, for a progress dialog: "Seasonality of biofile".
  QString What() const;
  // Once ended: what stopped it (data::ReadCancelled when cancelled); null when the columns are
  // in the table.
  std::exception_ptr Failure() const { return failure_; }

  // Called on the GUI thread once the read has ended and the table has taken what it read. It
  // may let go of this read, not delete it (deleteLater).
  std::function<void()> on_end;

 private:
  struct Shared {
    std::atomic<bool> cancel{false};
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> total{0};
    std::atomic<bool> finished{false};
    // Set on the reading thread before finished.
    std::unique_ptr<map::ColumnSource::ColumnsApart> kept;
    std::exception_ptr failure;
  };
  void Finish();

  host::Ref<map::Table> table_;
  std::vector<int32_t> fields_;
  std::shared_ptr<Shared> shared_;
  std::thread worker_;
  QTimer* poll_;
  bool ended_ = false;
  std::exception_ptr failure_;
};

}  // namespace tolvane::desktop
