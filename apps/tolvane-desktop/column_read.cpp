#include "apps/tolvane-desktop/column_read.h"

#include <QTimer>

#include "platform/data/dataset.h"

namespace tolvane::desktop {

ColumnRead::ColumnRead(host::Ref<map::Table> table, std::vector<int32_t> fields, QObject* parent)
    : QObject(parent),
      table_(std::move(table)),
      fields_(std::move(fields)),
      shared_(std::make_shared<Shared>()),
      poll_(new QTimer(this)) {
  table_->Size();  // its rows, here: a read apart adds none
  std::shared_ptr<map::ColumnSource> source = table_->Source();
  worker_ = std::thread([shared = shared_, source, table = table_, fields = fields_] {
    try {
      map::ColumnSource::ApartReport report;
      report.progress = [&shared](uint64_t done, uint64_t total) {
        shared->done = done;
        shared->total = total;
      };
      report.cancel = &shared->cancel;
      if (source) shared->kept = source->ReadColumnsApart(*table, fields, report);
    } catch (...) {
      shared->failure = std::current_exception();
    }
    shared->finished = true;
  });
  // Polled, as the QGIS host polls its key reads: the thread never touches Qt.
  poll_->setInterval(20);
  QObject::connect(poll_, &QTimer::timeout, this, [this] {
    if (shared_->finished) Finish();
  });
  poll_->start();
}

ColumnRead::~ColumnRead() {
  shared_->cancel = true;
  if (worker_.joinable()) worker_.join();
}

QString ColumnRead::What() const {
  QString fields;
  for (int32_t f : fields_) {
    if (!fields.isEmpty()) fields += QStringLiteral(", ");
    fields += QString::fromStdString(table_->FieldsList().At(f).NameRef());
  }
  return QStringLiteral("%1 of %2").arg(fields, QString::fromStdString(table_->DatasetName()));
}

void ColumnRead::Finish() {
  poll_->stop();
  worker_.join();
  ended_ = true;
  failure_ = shared_->failure;
  if (!failure_ && shared_->cancel) {
    // Read to the end just as the person cancelled: nothing of it is kept all the same.
    failure_ = std::make_exception_ptr(data::ReadCancelled(
        "", "table '" + table_->DatasetName() + "'", "reading it was cancelled"));
  }
  if (!failure_) {
    try {
      if (shared_->kept)
        shared_->kept->Fill(*table_);
      else
        table_->ReadColumns(fields_);  // a source that cannot read apart reads here
    } catch (...) {
      failure_ = std::current_exception();
    }
  }
  shared_->kept.reset();
  if (on_end) on_end();
}

}  // namespace tolvane::desktop
