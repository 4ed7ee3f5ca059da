#include "plugins/trisweep/gateway.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "plugins/trisweep/call_context.h"
#include "plugins/trisweep/circle_queue.h"
#include "plugins/trisweep/coordinate_scale.h"
#include "plugins/trisweep/pools.h"
#include "plugins/trisweep/site_table.h"
#include "plugins/trisweep/sweep.h"
#include "plugins/trisweep/triangle_store.h"

namespace kelvora::trisweep {
namespace {

// Room for this many triangles beyond 2n: a planar triangulation of n points has at most
// 2n - 5 triangles, so the store never fills for a sound sweep.
constexpr std::int64_t kSpareRows = 100;

// "sorted" and its terminator: a longer text does not fit and is refused unread.
constexpr mwSize kFlagBufferLength = 7;

std::int64_t element_count(const mxArray* a) {
  return static_cast<std::int64_t>(mxGetM(a) * mxGetN(a));
}

bool is_sorted_flag(const mxArray* a) {
  char text[kFlagBufferLength] = {};
  return mxIsChar(a) && mxGetString(a, text, kFlagBufferLength) == 0 &&
         std::strcmp(text, "sorted") == 0;
}

// Only a full real double array has one value behind mxGetPr for each element: another class
// would be read past its end, and so would a sparse array, whose data holds only its nonzeros.
void require_full_double(const mxArray* a) {
  if (mxIsSparse(a)) mexErrMsgTxt(kSparse);
  if (!mxIsDouble(a) || mxIsComplex(a)) mexErrMsgTxt(kNotDouble);
}

// floor(sqrt(v)), exact for every v the call can meet.
std::int64_t floor_sqrt(std::int64_t v) {
  auto root = static_cast<std::int64_t>(std::sqrt(static_cast<double>(v)));
  while (root * root > v) --root;
  while ((root + 1) * (root + 1) <= v) ++root;
  return root;
}

// Only neighbours are compared: enough after sorting, and all that "sorted" promises.
void require_unique_neighbours(const Site* sites, std::int64_t n) {
  for (std::int64_t i = 1; i < n; ++i) {
    if (sites[i].y == sites[i - 1].y && sites[i].x == sites[i - 1].x) {
      mexErrMsgTxt(kDuplicatePoint);
    }
  }
}

void set_bounds(CallContext& ctx) {
  const Site* sites = ctx.sites;
  const std::int64_t n = ctx.site_count;
  double xmin = sites[0].x;
  double xmax = sites[0].x;
  for (std::int64_t i = 1; i < n; ++i) {
    xmin = std::min(xmin, sites[i].x);
    xmax = std::max(xmax, sites[i].x);
  }
  ctx.xmin = xmin;
  ctx.xrange = xmax - xmin;
  ctx.ymin = sites[0].y;
  ctx.yrange = sites[n - 1].y - ctx.ymin;
}

}  // namespace

template <class Queue>
void triangulate(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  CallContext ctx;  // clears the collinear warning flag and the triangle count
  if (nrhs != 2 && nrhs != 3) mexErrMsgTxt(kWrongInputCount);
  if (nlhs > 1) mexErrMsgTxt(kTooManyOutputs);
  const std::int64_t n = element_count(prhs[0]);
  if (n != element_count(prhs[1])) mexErrMsgTxt(kSizeMismatch);
  const bool presorted = nrhs == 3;
  if (presorted && !is_sorted_flag(prhs[2])) mexErrMsgTxt(kBadSortedFlag);
  require_full_double(prhs[0]);
  require_full_double(prhs[1]);
  if (n > std::numeric_limits<std::int32_t>::max()) mexErrMsgTxt(kTooManyPoints);

  if (n == 0) {
    plhs[0] = mxCreateDoubleMatrix(0, 3, mxREAL);
    return;
  }
  ctx.store.rows = 2 * n + kSpareRows;
  // Every element the caller gets is written (the rows emitted, moved together by
  // finish_store), so the host need not fill the matrix with zeros first: on fresh memory that
  // fill was a fault for each 4 KiB page, before the sweep's own writes could ask for 2 MiB
  // pages.
  mxArray* result = mxCreateUninitNumericMatrix(ctx.store.rows, 3, mxDOUBLE_CLASS, mxREAL);
  plhs[0] = result;
  ctx.store.data = mxGetPr(result);
  advise_large_pages(ctx.store.data, 3 * static_cast<std::size_t>(ctx.store.rows) * sizeof(double));

  ctx.s = floor_sqrt(n + 4);
  const double* x = mxGetPr(prhs[0]);
  const double* y = mxGetPr(prhs[1]);
  // The result matrix is not written before the sweep: its storage holds the sort's words
  // meanwhile.
  ctx.sites = presorted
                  ? build_site_table(x, y, n)
                  : build_sorted_site_table(x, y, n, ctx.store.data,
                                            3 * ctx.store.rows * std::int64_t{sizeof(double)});
  ctx.site_count = n;
  require_unique_neighbours(ctx.sites, n);
  scale_into_safe_range(ctx.sites, n);
  set_bounds(ctx);
  ctx.next_site = 0;
  ctx.line_pool = make_pool<BisectorLine>(ctx.s);

  run_sweep<Queue>(ctx);
  finish_store(ctx, result);
}

template void triangulate<BucketQueue>(int, mxArray*[], int, const mxArray*[]);
template void triangulate<HeapQueue>(int, mxArray*[], int, const mxArray*[]);
template void triangulate<LadderQueue>(int, mxArray*[], int, const mxArray*[]);
template void triangulate<PluginQueue>(int, mxArray*[], int, const mxArray*[]);
template void triangulate<EarlyGrowingQueue>(int, mxArray*[], int, const mxArray*[]);

}  // namespace kelvora::trisweep
