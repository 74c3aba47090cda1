// Key tables following what QGIS shows: committed edits, reloads, new sources, filters, fields.
#include "platform/qgis/key_tables.h"

#include <qgsvectordataprovider.h>
#include <qgsvectorlayer.h>

#include <QObject>
#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "platform/qgis/key_tables_internal.h"

namespace tolvane::qgis {

using namespace key_tables_internal;

// Edits are moved out first, so anything queued while applying lands in a fresh list. Each edit
// value carries a position in e.Columns(), not a layer attribute index.
void KeyTables::Apply(Entry& e) {
  std::vector<Edit> edits = std::move(e.edits);
  e.edits.clear();
  const std::vector<int32_t> columns = e.Columns();
  std::vector<map::FieldType> types;
  for (int32_t f : columns) types.push_back(e.table->TypeOf(f));
  RowCells cells(types);
  const auto& oids = e.table->Oids();

  // Features added past the last id: appended, the indexes catch up.
  const bool appends = std::all_of(edits.begin(), edits.end(),
                                   [&](const Edit& d) { return d.kind == Edit::Kind::kAdd; }) &&
                       std::is_sorted(edits.begin(), edits.end(),
                                      [](const Edit& a, const Edit& b) { return a.id < b.id; }) &&
                       std::adjacent_find(edits.begin(), edits.end(),
                                          [](const Edit& a, const Edit& b) {
                                            return a.id == b.id;
                                          }) == edits.end() &&
                       (oids.empty() || edits.empty() || edits.front().id > oids.back());
  // The fast path requires only adds, with ids strictly ascending and all above the last stored
  // oid. Example: with oids 1..10, adds 11 and 12 are appended in place, while adds 12, 11 or an
  // add of 5 take the rebuild below. Columns an add does not set stay empty QVariants.
  if (appends) {
    for (const Edit& d : edits) {
      std::vector<QVariant> values(columns.size());
      for (const auto& [c, v] : d.values) values[c] = v;
      e.table->AddRow(d.id, cells.From(values));
    }
    return;
  }

  // Anything else: the rows touched, as they end up (none: deleted), over the rows kept.
  const map::Table& old = *e.table;
  // Reads a stored row back into one QVariant per column, leaving null cells empty. Integers go
  // through qlonglong, and text is decoded as UTF-8.
  auto row_values = [&](size_t row) {
    std::vector<QVariant> out(columns.size());
    for (size_t c = 0; c < columns.size(); ++c) {
      const int32_t f = columns[c];
      if (old.IsNull(row, f)) continue;
      if (types[c] == map::kInteger) {
        out[c] = QVariant::fromValue(static_cast<qlonglong>(*old.IntegerAt(row, f)));
      } else if (types[c] == map::kDouble) {
        out[c] = *old.RealAt(row, f);
      } else {
        const auto text = old.TextAt(row, f);
        out[c] = QString::fromUtf8(text->data(), static_cast<int>(text->size()));
      }
    }
    return out;
  };
  // Holds, for each touched id, its final values, or nullopt when it ends deleted. Edits apply in
  // order: a change starts from the stored row and an add starts from empty values. Example:
  // change then remove of id 4 gives nullopt; remove then add of id 4 gives the add's values.
  std::map<int32_t, std::optional<std::vector<QVariant>>> touched;
  for (const Edit& d : edits) {
    auto& slot = touched[d.id];
    if (d.kind == Edit::Kind::kRemove) {
      slot.reset();
      continue;
    }
    if (!slot) {
      if (d.kind == Edit::Kind::kChange) {
        const auto row = old.RowOf(d.id);
        if (!row) continue;  // a feature the table never held
        slot = row_values(*row);
      } else {
        slot = std::vector<QVariant>(columns.size());
      }
    }
    for (const auto& [c, v] : d.values) (*slot)[c] = v;
  }
  // Rows untouched keep their values; a removed row that was never there stays absent.
  for (auto it = touched.begin(); it != touched.end();) {
    if (!it->second && !old.RowOf(it->first)) {
      it = touched.erase(it);
    } else {
      ++it;
    }
  }
  // A new table is built instead of editing the old one: one merge walks the old rows and the
  // touched ids, both ascending, so the rows stay in id order. by_table_ then points at the new
  // table only, and the old table object no longer maps to this entry.
  host::Ref<map::Table> table = EmptyTable(e);
  table->Reserve(old.Size() + touched.size());
  auto next = touched.begin();
  // Adds the surviving touched rows whose ids fall below limit and advances next. With the int64
  // maximum it flushes whatever lies past the last old row.
  auto add_touched_below = [&](int64_t limit) {
    for (; next != touched.end() && next->first < limit; ++next)
      if (next->second) table->AddRow(next->first, cells.From(*next->second));
  };
  for (size_t row = 0; row < old.Size(); ++row) {
    const int32_t id = old.OidAt(row);
    add_touched_below(id);
    // An old row that was touched is replaced by its final values, or dropped when it ends
    // deleted.
    if (next != touched.end() && next->first == id) {
      if (next->second) table->AddRow(id, cells.From(*next->second));
      ++next;
      continue;
    }
    table->AddRow(id, cells.From(row_values(row)));
  }
  add_touched_below(std::numeric_limits<int64_t>::max());
  by_table_.erase(e.table.Get());
  e.table = table;
  by_table_[e.table.Get()] = &e;
}

namespace {

// notice and notice_over get the same text, so a listener can match the withdrawn line to the one
// shown.
std::string EditsLeftOut(const QgsVectorLayer& layer) {
  return "Tolvane follows the saved features of '" + layer.name().toStdString() +
         "': its unsaved edits are left out of the link until they are saved.";
}

}  // namespace

void KeyTables::TellEditsLeftOut(const QgsVectorLayer& layer) {
  if (listener_.notice) listener_.notice(EditsLeftOut(layer));
}

// emplace fails for a layer already in layer_keys_, so each layer is connected once. Every
// connection uses context_ as its context object, so resetting context_ cuts them all. Handlers
// look up the entry by the key stored here and do nothing while no entry exists for it.
void KeyTables::Watch(QgsVectorLayer* layer) {
  if (!layer_keys_.emplace(layer, TableKey(*layer)).second) return;
  QObject* context = context_.get();
  QObject::connect(layer, &QObject::destroyed, context,
                   [this, layer] { layer_keys_.erase(layer); });
  // Looked up at signal time: null once the layer is destroyed or when no entry exists for its
  // key.
  auto entry = [this, layer]() -> Entry* {
    auto it = layer_keys_.find(layer);
    return it == layer_keys_.end() ? nullptr : Find(it->second);
  };
  // The key column of each of the layer's attribute indexes, by name at the time of the change.
  auto column_of = [layer](const Entry& e, int attribute) -> std::optional<size_t> {
    // Indexes outside the layer's current fields give no column. A field is matched to a key
    // column by name, ignoring case, and fields that are not keys give none.
    if (attribute < 0 || attribute >= layer->fields().count()) return std::nullopt;
    const std::string name = layer->fields().at(attribute).name().toStdString();
    const std::vector<int32_t> columns = e.Columns();
    for (size_t c = 0; c < columns.size(); ++c)
      if (SameIgnoringCase(e.table->FieldsList().At(columns[c]).Name(), name)) return c;
    return std::nullopt;
  };
  // Handlers run from Qt signals, so exceptions are turned into warnings instead of leaving the
  // slot.
  auto guarded = [this](const char* what, auto&& fn) {
    try {
      fn();
    } catch (const host::Error& ex) {
      listener_.warn(std::string(what) + ": " + ex.Description());
    } catch (const std::exception& ex) {
      listener_.warn(std::string(what) + ": " + ex.what());
    }
  };
  // Only an entry that is filled or being read is marked. Its queued edits are dropped because the
  // full read supersedes them.
  auto read_again = [entry, guarded] {
    guarded("key table", [&] {
      if (Entry* e = entry(); e && (e->filled || e->job)) {
        e->read_again = true;
        e->edits.clear();
      }
    });
  };

  // Edits are queued only for an entry that is filled or being read and not already marked to be
  // read again. An unread table will pick up the saved features when it is read.
  QObject::connect(layer, &QgsVectorLayer::committedFeaturesAdded, context,
                   [entry, column_of, guarded](const QString&, const QgsFeatureList& added) {
                     guarded("features added", [&] {
                       Entry* e = entry();
                       if (!e || (!e->filled && !e->job) || e->read_again) return;
                       for (const QgsFeature& f : added) {
                         Edit d{Edit::Kind::kAdd, CheckedId(f.id(), e->name), {}};
                         const QgsAttributes attributes = f.attributes();
                         for (int a = 0; a < attributes.size(); ++a)
                           if (auto c = column_of(*e, a))
                             d.values.emplace_back(*c, attributes.at(a));
                         e->edits.push_back(std::move(d));
                       }
                     });
                   });
  // Removed ids are sorted. Only ids from 1 to the int32 maximum are queued, since oids are
  // int32_t.
  QObject::connect(layer, &QgsVectorLayer::committedFeaturesRemoved, context,
                   [entry, guarded](const QString&, const QgsFeatureIds& removed) {
                     guarded("features deleted", [&] {
                       Entry* e = entry();
                       if (!e || (!e->filled && !e->job) || e->read_again) return;
                       std::vector<QgsFeatureId> ids(removed.begin(), removed.end());
                       std::sort(ids.begin(), ids.end());
                       for (QgsFeatureId id : ids)
                         if (id >= 1 && id <= std::numeric_limits<int32_t>::max())
                           e->edits.push_back({Edit::Kind::kRemove, static_cast<int32_t>(id), {}});
                     });
                   });
  // A change that touches no key column is not queued.
  QObject::connect(
      layer, &QgsVectorLayer::committedAttributeValuesChanges, context,
      [entry, column_of, guarded](const QString&, const QgsChangedAttributesMap& changes) {
        guarded("attribute values changed", [&] {
          Entry* e = entry();
          if (!e || (!e->filled && !e->job) || e->read_again) return;
          for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
            Edit d{Edit::Kind::kChange, CheckedId(it.key(), e->name), {}};
            for (auto a = it.value().cbegin(); a != it.value().cend(); ++a)
              if (auto c = column_of(*e, a.key())) d.values.emplace_back(*c, a.value());
            if (!d.values.empty()) e->edits.push_back(std::move(d));
          }
        });
      });
  // Geometry changes leave the keys as they are: nothing to do for them.
  QObject::connect(layer, &QgsVectorLayer::committedAttributesAdded, context, read_again);
  QObject::connect(layer, &QgsVectorLayer::committedAttributesDeleted, context, read_again);
  // A new filter changes which features the layer holds. The GDAL source is reset only when the
  // entry belongs to this layer, and then the table is marked to be read again.
  QObject::connect(layer, &QgsVectorLayer::subsetStringChanged, context,
                   [layer, entry, read_again] {
                     if (Entry* e = entry(); e && e->layer == layer) SetGdalSource(*e, layer);
                     read_again();
                   });
  // A reload (or anything else a provider reports) outside a commit: the saved data may differ.
  auto committing = std::make_shared<bool>(false);
  QObject::connect(layer, &QgsVectorLayer::beforeCommitChanges, context,
                   [committing] { *committing = true; });
  // A commit that fails half way emits no afterCommitChanges.
  auto committed = [committing] { *committing = false; };
  // The flag is also cleared on rollback and when editing stops, so it cannot stay set and
  // suppress later re-reads.
  QObject::connect(layer, &QgsVectorLayer::afterCommitChanges, context, committed);
  QObject::connect(layer, &QgsVectorLayer::afterRollBack, context, committed);
  QObject::connect(layer, &QgsMapLayer::editingStopped, context, committed);
  auto provider_changed = [committing, read_again] {
    if (!*committing) read_again();
  };
  if (QgsVectorDataProvider* provider = layer->dataProvider())
    QObject::connect(provider, &QgsDataProvider::dataChanged, context, provider_changed);
  // A new source brings a new provider, so dataChanged is connected again on it. The entry's
  // provider, URI and GDAL source are updated, and own is reset, only when the entry belongs to
  // this layer.
  QObject::connect(layer, &QgsMapLayer::dataSourceChanged, context,
                   [layer, entry, read_again, provider_changed, context] {
                     if (Entry* e = entry(); e && e->layer == layer) {
                       e->provider = layer->providerType();
                       e->uri = layer->source();
                       e->own.reset();
                       SetGdalSource(*e, layer);
                     }
                     read_again();
                     if (QgsVectorDataProvider* provider = layer->dataProvider())
                       QObject::connect(provider, &QgsDataProvider::dataChanged, context,
                                        provider_changed);
                   });
  QObject::connect(layer, &QgsMapLayer::editingStarted, context, [this, layer, entry] {
    // Told only once the table has been filled and used by a link.
    if (Entry* e = entry(); e && e->filled && e->used) TellEditsLeftOut(*layer);
  });
  // Saved or dropped, no edit is left out any more.
  QObject::connect(layer, &QgsMapLayer::editingStopped, context, [this, layer] {
    // Sent whenever editing stops, whether or not the notice was given before.
    if (listener_.notice_over) listener_.notice_over(EditsLeftOut(*layer));
  });
}

}  // namespace tolvane::qgis
