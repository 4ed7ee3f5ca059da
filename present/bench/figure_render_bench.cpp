// The cost of the figures at the end of a run: the largest group (3 by 2 cells, 2000 samples
// a line) drawn, and saved as a PNG file, at the figure file size.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "present/figure_render.h"
#include "present/graphics.h"
#include "present/result_plots.h"
#include "present/testing_made_up_batch.h"

namespace {

kelvora::Figure outputs_figure() {
  kelvora::Graphics graphics;
  kelvora::plotvat(graphics, kelvora::Value::scalar(4), kelvora::test_support::made_up_results());
  return graphics.figures().front();
}

void BM_DrawOutputsFigure(benchmark::State& state) {
  const kelvora::Figure figure = outputs_figure();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kelvora::render_figure(figure, kelvora::kFigureWidth, kelvora::kFigureHeight));
  }
}

void BM_SaveOutputsFigure(benchmark::State& state) {
  const kelvora::Figure figure = outputs_figure();
  const auto path = std::filesystem::temp_directory_path() / "kelvora_bench_figure.png";
  for (auto _ : state) benchmark::DoNotOptimize(kelvora::save_figure_png(figure, path));
  std::filesystem::remove(path);
}

BENCHMARK(BM_DrawOutputsFigure)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveOutputsFigure)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
