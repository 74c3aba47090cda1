// The records of a stand-alone table as its table window shows them: the shown fields only, with
// aliases in the headings when the window says so, only the selected records when it shows the
// selection, and the selected records highlighted.
#pragma once

#include <QAbstractTableModel>
#include <cstdint>
#include <vector>

#include "host/ref.h"
#include "platform/map/standalone_table.h"
#include "platform/map/windows.h"

namespace tolvane::desktop {

class TableModel final : public QAbstractTableModel {
 public:
  TableModel(host::Ref<map::StandaloneTable> table, host::Ref<map::TableWindow> window,
             QObject* parent = nullptr);

  // Reads the table and the window's settings again when anything shown changed; true if so.
  bool Update();
  int SelectedCount() const { return selected_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

 private:
  struct Signature {
    std::vector<int32_t> fields;
    const void* selection = nullptr;
    int32_t selected = 0;
    bool show_selected = false;
    bool aliases = false;
    int32_t refreshes = 0;
    std::size_t rows = 0;
    friend bool operator==(const Signature&, const Signature&) = default;
  };
  Signature Read() const;

  host::Ref<map::StandaloneTable> table_;
  host::Ref<map::TableWindow> window_;
  Signature shown_;
  std::vector<int32_t> fields_;
  std::vector<std::size_t> rows_;
  std::vector<uint8_t> selected_rows_;  // per row of the table
  int selected_ = 0;
};

}  // namespace tolvane::desktop
