#pragma once
// `kelvorav20`, the main function: prints the banner, asks for everything one batch needs
// and runs the batch driver once. The simulation time, the sampling time and the pH
// controller type must be typed; every other question takes Enter for a default. The
// parameter groups come from `defaults` with the code typed, or the default code on Enter.

#include <string>
#include <vector>

#include "app/session.h"

namespace kelvora {

// The 17 lines of the start banner, each 59 characters wide.
std::vector<std::string> banner();

// Runs the dialogue and the batch on the session's console.
void kelvorav20(Session& session);

}  // namespace kelvora
