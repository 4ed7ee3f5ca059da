// The plug-in's only exported symbol.

#include "plugins/mex/mex_interface.h"
#include "plugins/trisweep/circle_queue.h"
#include "plugins/trisweep/gateway.h"

// The host finds this function by its exact name, so C linkage must keep it unmangled.
extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  kelvora::trisweep::triangulate<kelvora::trisweep::PluginQueue>(nlhs, plhs, nrhs, prhs);
}
