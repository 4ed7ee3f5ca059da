#pragma once
// Everything one triangulation call works with, passed explicitly to every step. It is built
// afresh by the gateway at the start of a call and lives in the call's own memory, so two
// calls never share state and an abandoned call leaves nothing behind.

#include <cstdint>

#include "plugins/trisweep/pools.h"
#include "plugins/trisweep/records.h"

namespace kelvora::trisweep {

// The result matrix used as the triangle store: `rows` rows by 3 columns, column-major.
struct TriangleStore {
  double* data = nullptr;
  std::int64_t rows = 0;   // m, the capacity in triangles
  std::int64_t count = 0;  // t, the triangles written so far
};

struct CallContext {
  // The site table, sorted by y and then x, and the sweep's cursor into it.
  Site* sites = nullptr;
  std::int64_t site_count = 0;
  std::int64_t next_site = 0;

  // Bounds of the table: the hash spreads over [xmin, xmin + xrange], the bucketed queue over
  // [ymin, ymin + yrange].
  double xmin = 0.0;
  double xrange = 0.0;
  double ymin = 0.0;
  double yrange = 0.0;

  // s = floor(sqrt(n + 4)): pool block size; the hash has 2s slots, the bucketed queue 4s.
  std::int64_t s = 1;

  RecordPool<BisectorLine> line_pool;
  RecordPool<HalfEdge> edge_pool;

  bool collinear_warned = false;
  TriangleStore store;
};

}  // namespace kelvora::trisweep
