#include "app/program.h"

int main(int argc, char** argv) {
  return kelvora::run_program(kelvora::Build::kEarlier, argc, argv);
}
