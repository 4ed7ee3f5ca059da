#include "cli/commands.h"

int main(int argc, char** argv) {
  return kelvora::cli::kelvora_main(argc, argv);
}
