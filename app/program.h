#pragma once
// The process entry's one job: run the main function `kelvorav20` by name with the
// command-line arguments as its inputs, and turn a run-time error into its message on
// standard error and exit status 1. The program declares no inputs, so any argument ends
// the run before the banner. Standard output that could not be written (a full disk, a
// closed stream) is reported after the run as "could not write standard output: <reason>"
// on standard error, with exit status 1; a broken pipe ends the process through SIGPIPE.

#include "app/session.h"

namespace kelvora {

int run_program(Build build, int argc, char** argv);

}  // namespace kelvora
