#pragma once
// The triangle store: the result matrix itself, created at its largest size and cut down to
// the rows written once the sweep is done.

#include "plugins/mex/mex_interface.h"
#include "plugins/trisweep/call_context.h"
#include "plugins/trisweep/records.h"

namespace kelvora::trisweep {

// Text of the error when the store is full.
inline constexpr const char* kStoreFullError = "Not enough triangles allocated.";

// Appends the row (s1, s2, s3) as 1-based positions in the caller's arrays. Abandons the call
// with kStoreFullError when all rows are taken.
void emit_triangle(CallContext& ctx, const Site& s1, const Site& s2, const Site& s3);

// Leaves `result` (the store's matrix) with exactly the rows written, in the order written,
// and 3 columns: columns 2 and 3 move down next to column 1 and the row count is set.
void finish_store(CallContext& ctx, mxArray* result);

}  // namespace kelvora::trisweep
