#pragma once
// The plug-in's gateway: checks the arguments, builds the sorted site table, scales it into
// the sweep's safe range of magnitudes and finds its bounds, creates the result matrix that
// serves as the triangle store, runs the sweep and trims the result.
//
// Called as T = trisweep(X, Y) or T = trisweep(X, Y, 'sorted') with X and Y real double arrays
// of the same number of elements, any shapes. T has one row per Delaunay triangle in the order
// the sweep finds them, each row the 1-based positions of the left, right and middle site.

#include "plugins/mex/mex_interface.h"
#include "plugins/trisweep/coordinate_scale.h"  // kMagnitudeSpan
#include "plugins/trisweep/site_table.h"        // kNotFinite

namespace kelvora::trisweep {

inline constexpr const char* kWrongInputCount = "Wrong number of input parameters.";
inline constexpr const char* kTooManyOutputs = "Too many output arguments.";
inline constexpr const char* kSizeMismatch = "X and Y must be the same size.";
inline constexpr const char* kBadSortedFlag = "Third input parameter must be the string 'sorted'";
inline constexpr const char* kNotDouble = "X and Y must be real double arrays.";
inline constexpr const char* kSparse = "X and Y must be full arrays, not sparse.";
inline constexpr const char* kTooManyPoints = "X and Y must have fewer than 2^31 elements.";
inline constexpr const char* kDuplicatePoint = "x-y data must be unique";

// One call of the plug-in with the circle-event queue `Queue` (one of the queues of
// circle_queue.h; the plug-in's entry point uses PluginQueue). Leaves the result in plhs[0] even
// when nlhs is 0; abandons the call through mexErrMsgTxt with one of the messages above on bad
// arguments.
template <class Queue>
void triangulate(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

}  // namespace kelvora::trisweep
