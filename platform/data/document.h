// Map documents: a small JSON file naming maps, layers, stand-alone tables, the focus map and
// relationship classes over datasets (format: examples/README.md), or a dataset opened directly.
//
//   data::LoadedDocument loaded = data::Open(path);          // a .json document or a dataset
//   auto app = host::MakeRef<map::Application>(loaded.document);
//   for (const auto& ws : loaded.workspaces) ...;           // keep `loaded` alive while in use
//
// A document's datasets are opened once each (paths relative to the document's folder, one
// dataset however it is spelled), loaded whole, and reported in order of first mention. A
// PostgreSQL source ("PG:..." or {"host", "port", "database", "schema", "user"}) is read
// read-only in one snapshot, only the tables the document names; its password comes from
// PGPASSWORD or ~/.pgpass, never from the document. Layers
// are feature layers (map::FeatureLayer), group layers (map::GroupLayer, nested up to 32 deep)
// and placeholders (map::ImageLayer). Relationship classes declared in the document are added to
// their dataset's workspace after the stored ones; all their tables must come from one dataset.
//
// Errors are DataError naming the file and, inside a document, the JSON path of the offending
// member ("maps[1].layers[0].class"): the file is missing or not JSON (with line and column), a
// member is missing, misspelled or of the wrong kind, a dataset, table, field or map it names does
// not exist, a relationship's keys do not exist, groups nest too deep; a database cannot be
// reached, refuses the login or lacks a schema; and every dataset error. No message holds a
// password.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/data/dataset.h"
#include "platform/map/map.h"
#include "platform/map/workspace.h"

namespace tolvane::data {

// How deep group layers may nest (a top-level group is depth 1).
inline constexpr int kMaxGroupDepth = 32;

struct LoadedDocument {
  // Title: the file name. Its maps, with the focus map set.
  host::Ref<map::Document> document;
  // The datasets behind it. Tables hold their workspace weakly: keep these while the document is
  // in use.
  std::vector<std::shared_ptr<map::Workspace>> workspaces;
};

// Reads a map document (JSON) and loads the datasets it names.
LoadedDocument OpenDocument(const std::filesystem::path& path, const LoadOptions& options = {});

// Loads a dataset as a one-map document: the map "Layers" with every feature class as a
// selectable layer named after it, and every table without shapes as a stand-alone table (its
// own name). Mapping tables of relationship classes are tables like any other and are listed too.
LoadedDocument OpenDatasetAsDocument(const std::filesystem::path& path,
                                     const LoadOptions& options = {});

// The first dataset behind a lazily opened document whose file changed since it was opened (as
// messages name it); empty when none did. Its columns not read yet can no longer be read: a host
// says so in one line and opens the document again.
std::string ChangedDataset(const LoadedDocument& loaded);

// A folder or a .gpkg file is a dataset; a .json file, or a file that starts with '{', is a map
// document.
LoadedDocument Open(const std::filesystem::path& path, const LoadOptions& options = {});

}  // namespace tolvane::data
