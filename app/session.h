#pragma once
// What one run of the program shares between its array functions: the console, the run's
// normal generator and the figures. Made once by the process entry and passed explicitly.

#include "runtime/console.h"
#include "runtime/random.h"

namespace kelvora {

class Graphics;

// The current program and the earlier build differ only in the feed-profile question and
// the driver's eleventh input; the entry chooses which one runs.
enum class Build { kCurrent, kEarlier };

struct Session {
  Console& console;
  NormalGenerator& randn;
  Graphics& graphics;
  Build build = Build::kCurrent;
};

}  // namespace kelvora
