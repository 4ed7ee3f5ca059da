#pragma once
// `dlmwrite`: a matrix as delimited text, one matrix row per line.

#include "runtime/value.h"

namespace kelvora {

// `dlmwrite(filename, m, dlm, r, c)`: writes `m` to the file `filename`, replacing it.
// Absent trailing inputs are not given; the inputs given count up to the last one present.
//
// Checks, in this order: a filename that is not text stops the run with "FILENAME must be a
// string."; fewer than two inputs with "Requires at least 2 input arguments."; a file that
// cannot be opened with "Could not open file <filename>", before anything is written.
//
// Layout: `r` offset lines (default 0) of (columns + `c` - 1) delimiters; then per row,
// `c` delimiters (default 0) and the row's numbers with one delimiter between neighbours;
// every line ends in a line feed. Each number is num2str's text, the shortest that reads
// back to the same double, so the file holds every bit of the matrix. The delimiter is
// `dlm` (default ",") after escape processing, so "\t" is a tab; a numeric `dlm` is read as
// character codes. Bytes are written as they are, with no line-end translation.
//
// The file appears whole (WholeFile): a regular file is written under a temporary name and
// renamed over `filename` when complete, so a failed write leaves the earlier file, or no
// file, never a partial one; pipes and devices are written in place. Every write, the close
// and the rename are checked: a failure (a full disk, say) stops the run with "Could not
// write file <filename>: <the system's reason>". Offsets r and c that are not finite
// numbers stop the run before the file is opened.
void dlmwrite(const Value& filename, const Value& m, const Value& dlm = Value(),
              const Value& r = Value(), const Value& c = Value());

}  // namespace kelvora
