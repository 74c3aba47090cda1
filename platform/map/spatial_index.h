// A uniform grid over shape envelopes, so that a rectangle query tests only the shapes in the cells
// it covers. Built on first query; shapes added later go into the grid when they fall inside its
// extent, otherwise the grid is rebuilt at the next query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/map/schema.h"

namespace tolvane::map {

class SpatialIndex {
 public:
  // Candidate rows for query (envelopes meet query), ascending and each once.
  std::vector<size_t> Query(const std::vector<Envelope>& shapes, const Envelope& query);
  // Tells the index that shapes[row] was appended.
  void Added(const std::vector<Envelope>& shapes, size_t row);

 private:
  void Build(const std::vector<Envelope>& shapes);
  void Insert(const Envelope& e, uint32_t row);
  bool CellRange(const Envelope& e, int32_t& x0, int32_t& y0, int32_t& x1, int32_t& y1) const;

  bool built_ = false;
  Envelope extent_;
  int32_t nx_ = 0;
  int32_t ny_ = 0;
  double cw_ = 1;
  double ch_ = 1;
  std::vector<std::vector<uint32_t>> cells_;
  std::vector<uint32_t> large_;  // shapes spanning many cells, tested on every query
};

}  // namespace tolvane::map
