/*
 * Lays a fixed grid of cells over the extent of all envelopes, each cell listing the rows whose
 * envelopes overlap it. Rows too large to copy into cells go to a side list instead. The grid is
 * built from all envelopes at the first Query, and again after an added envelope fell outside the
 * extent; Added inserts a new row directly while its envelope lies inside. Query tests the side
 * list and the rows of the covered cells against the query, and returns each row once.
 */
#include "platform/map/spatial_index.h"

#include <algorithm>
#include <cmath>

namespace tolvane::map {

namespace {
// A shape covering more cells than this is kept aside rather than copied into each cell.
constexpr int64_t kMaxCellsPerShape = 64;
// Caps the cells along each axis, so the grid has at most 1024 by 1024 cells.
constexpr int32_t kMaxCellsPerAxis = 1024;
}  // namespace

bool SpatialIndex::CellRange(const Envelope& e, int32_t& x0, int32_t& y0, int32_t& x1,
                             int32_t& y1) const {
  if (!e.Intersects(extent_)) return false;
  // Clamps a cell position into 0..n-1; NaN and negatives land in cell 0.
  auto clamp = [](double v, int32_t n) {
    if (!(v > 0)) return 0;
    if (v >= n - 1) return n - 1;
    return static_cast<int32_t>(v);
  };
  // Computed in half units, like cw_ and ch_. With the extent from 0 to 100 in 10 cells, cw_ is 5,
  // and x = 23 gives 11.5 / 5 = 2.3, which is cell 2.
  x0 = clamp((e.xmin / 2 - extent_.xmin / 2) / cw_, nx_);
  x1 = clamp((e.xmax / 2 - extent_.xmin / 2) / cw_, nx_);
  y0 = clamp((e.ymin / 2 - extent_.ymin / 2) / ch_, ny_);
  y1 = clamp((e.ymax / 2 - extent_.ymin / 2) / ch_, ny_);
  return true;
}

void SpatialIndex::Insert(const Envelope& e, uint32_t row) {
  int32_t x0, y0, x1, y1;
  if (!CellRange(e, x0, y0, x1, y1)) return;
  // Counted in 64 bits; a shape covering 9 by 8 cells (72, more than 64) goes to large_.
  if (int64_t{x1 - x0 + 1} * (y1 - y0 + 1) > kMaxCellsPerShape) {
    large_.push_back(row);
    return;
  }
  for (int32_t y = y0; y <= y1; ++y)
    for (int32_t x = x0; x <= x1; ++x) cells_[static_cast<size_t>(y) * nx_ + x].push_back(row);
}

void SpatialIndex::Build(const std::vector<Envelope>& shapes) {
  extent_ = Envelope{};
  for (const auto& e : shapes)
    if (!e.IsEmpty()) extent_.Expand(e);
  cells_.clear();
  large_.clear();
  built_ = true;
  if (extent_.IsEmpty()) {
    nx_ = ny_ = 0;
    return;
  }
  // About two shapes per cell, square-ish cells.
  const double n = std::max<double>(1, static_cast<double>(shapes.size()) / 2);
  // Cells are measured in half units: the width from -1e308 to 1e308 overflows, half of it not.
  const double w = std::max(extent_.xmax / 2 - extent_.xmin / 2, 1e-12);
  const double h = std::max(extent_.ymax / 2 - extent_.ymin / 2, 1e-12);
  // The side of a square cell holding about two shapes, sqrt(w * h / n), taken as two roots to
  // stay in range. For 200 shapes over 50 by 50 half units, n = 100, side = 5, and the grid is 10
  // by 10.
  const double side = std::sqrt(w) * std::sqrt(h / n);
  auto cells = [](double v) {  // NaN from infinite coordinates ends at one cell
    if (!(v >= 1)) return 1;
    return static_cast<int32_t>(std::min(std::ceil(v), double{kMaxCellsPerAxis}));
  };
  nx_ = cells(w / side);
  ny_ = cells(h / side);
  cw_ = w / nx_;
  ch_ = h / ny_;
  cells_.resize(static_cast<size_t>(nx_) * static_cast<size_t>(ny_));
  for (size_t i = 0; i < shapes.size(); ++i) Insert(shapes[i], static_cast<uint32_t>(i));
}

void SpatialIndex::Added(const std::vector<Envelope>& shapes, size_t row) {
  // Before the first build nothing is kept; Build reads every shape later.
  if (!built_) return;
  const Envelope& e = shapes[row];
  if (e.IsEmpty()) return;
  // A shape reaching outside the extent has no cell to go in, so the whole grid is rebuilt
  // instead.
  if (!extent_.Contains(e)) {
    built_ = false;  // rebuilt at the next query
    return;
  }
  Insert(e, static_cast<uint32_t>(row));
}

std::vector<size_t> SpatialIndex::Query(const std::vector<Envelope>& shapes,
                                        const Envelope& query) {
  // An empty extent leaves no cells, and CellRange then fails for every query, so the cells are
  // never indexed.
  if (!built_) Build(shapes);
  std::vector<size_t> out;
  int32_t x0, y0, x1, y1;
  if (!CellRange(query, x0, y0, x1, y1)) return out;
  auto take = [&](uint32_t r) {
    if (shapes[r].Intersects(query)) out.push_back(r);
  };
  for (uint32_t r : large_) take(r);
  for (int32_t y = y0; y <= y1; ++y)
    for (int32_t x = x0; x <= x1; ++x)
      for (uint32_t r : cells_[static_cast<size_t>(y) * nx_ + x]) take(r);
  // A shape spanning several cells is found once per cell; sorting and unique leave each row once,
  // in ascending order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tolvane::map
