#include "plugins/trisweep/triangle_store.h"

#include <cstring>

namespace kelvora::trisweep {

void emit_triangle(CallContext& ctx, const Site& s1, const Site& s2, const Site& s3) {
  TriangleStore& store = ctx.store;
  if (store.count >= store.rows) mexErrMsgTxt(kStoreFullError);
  double* row = store.data + store.count;
  row[0] = s1.number + 1.0;
  row[store.rows] = s2.number + 1.0;
  row[2 * store.rows] = s3.number + 1.0;
  ++store.count;
}

void finish_store(CallContext& ctx, mxArray* result) {
  const TriangleStore& store = ctx.store;
  if (store.count != store.rows) {
    // The destination may overlap the source when fewer than half the rows were written.
    const std::size_t column_bytes = static_cast<std::size_t>(store.count) * sizeof(double);
    std::memmove(store.data + store.count, store.data + store.rows, column_bytes);
    std::memmove(store.data + 2 * store.count, store.data + 2 * store.rows, column_bytes);
  }
  mxSetM(result, store.count);
}

}  // namespace kelvora::trisweep
