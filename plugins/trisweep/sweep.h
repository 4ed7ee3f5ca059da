#pragma once
// The sweepline core: Fortune's algorithm run bottom to top over the call's sorted site table,
// emitting one Delaunay triangle per circle event.

#include "plugins/trisweep/call_context.h"

namespace kelvora::trisweep {

// Processes every site and circle event of the call's site table (sorted by y then x, at least
// one site, bounds and s set, line pool ready) and emits each triangle through
// emit_triangle as the left site, the right site and the middle site of its circle event.
// `Queue` is any of the queues of circle_queue.h; all give the same rows in the same order.
template <class Queue>
void run_sweep(CallContext& ctx);

}  // namespace kelvora::trisweep
