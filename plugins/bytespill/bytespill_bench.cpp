// Cost of one bytespill call through the host: argument checks, open, one write, close.
// The target is /dev/null, so the figures show the call and the system calls, not a disk.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plugins/mex/mex_host.h"

namespace {

using namespace kelvora::mex;

void BM_BytespillToDevNull(benchmark::State& state) {
  const Plugin plugin = Plugin::load(std::string(KELVORA_BIN_DIR) + "/bytespill.mex");
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> bytes(size, 0x5a);
  const ArrayPtr name = make_text("/dev/null");
  const ArrayPtr data = make_uint8(1, size, bytes);
  const std::vector<const mxArray*> inputs{name.get(), data.get()};
  for (auto _ : state) {
    auto outputs = plugin.call(1, inputs);
    benchmark::DoNotOptimize(outputs);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BytespillToDevNull)->Arg(0)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
