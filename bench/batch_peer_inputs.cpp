// The default console batch (400 h at 0.2 h, PID pH) as an initial value problem per interval,
// for the scipy peer of the batch (bench/batch_peer.py): every interval's span, the model
// inputs it ran with and the noise-free state it ended at.
//
// Usage: batch_peer_inputs FILE
// FILE's first line holds the initial state (9 numbers); then one line per interval: its start
// and end time, the 14 model inputs in the order of ModelInputs (a F fgg pww Tf Fc b Fb Fa cab
// cb step1 d1 tfl), and the 9 states at its end. Numbers are shortest round-trip text.

#include <charconv>
#include <cstdio>
#include <string>

#include "runtime/random.h"
#include "sim/batch_config.h"
#include "sim/batch_stepper.h"
#include "sim/testing_driver_inputs.h"

namespace {

using kelvora::ModelInputs;
using kelvora::State;

void put(std::string& line, double v) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, v).ptr;
  line.append(text, end);
  line += ' ';
}

void put_state(std::string& line, const State& y) {
  for (double v : y) put(line, v);
}

void put_inputs(std::string& line, const ModelInputs& in) {
  for (double v : {in.a, in.F, in.fgg, in.pww, in.Tf, in.Fc, in.b, in.Fb, in.Fa, in.cab, in.cb,
                   in.step1, in.d1, in.tfl}) {
    put(line, v);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: batch_peer_inputs FILE\n");
    return 2;
  }
  std::vector<kelvora::Value> inputs = kelvora::test_support::dialogue_driver_inputs(400, 0.2);
  kelvora::NormalGenerator randn;
  kelvora::BatchStepper batch(kelvora::batch_config(inputs, true), randn);
  std::string text;
  put_state(text, batch.state());
  text += '\n';
  while (!batch.finished()) {
    const double start = batch.time();
    batch.step();
    put(text, start);
    put(text, batch.time());
    put_inputs(text, batch.last_inputs());
    put_state(text, batch.state());
    text += '\n';
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr || std::fwrite(text.data(), 1, text.size(), out) != text.size() ||
      std::fclose(out) != 0) {
    std::fprintf(stderr, "batch_peer_inputs: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
