// The general geometry library's triangulation as its own process, the peer of trisweep called
// from GNU Octave (bench/trisweep_octave.py drives both).
//
//   trisweep_library_peer points N FILE   writes N uniform points of the benchmarks' seed to FILE:
//                                         N x values, then N y values, as raw doubles
//   trisweep_library_peer time FILE       triangulates the points of FILE once and prints the
//                                         seconds the triangulation and its index rows took
//
// A fresh process per call, as a fresh Octave call meets fresh memory for its result.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/trisweep_library.h"
#include "bench/trisweep_points.h"

namespace {

using kelvora::trisweep::bench::Family;

// The seed of trisweep_bench's point sets.
constexpr std::uint64_t kSeed = 2027;

int usage() {
  std::cerr << "usage: trisweep_library_peer points N FILE | trisweep_library_peer time FILE\n";
  return 2;
}

int write_points(std::size_t n, const std::string& path) {
  const auto set = kelvora::trisweep::bench::make_points(Family::kUniform, n, kSeed);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(set.x.data()), static_cast<std::streamsize>(n * 8));
  out.write(reinterpret_cast<const char*>(set.y.data()), static_cast<std::streamsize>(n * 8));
  out.close();
  if (!out) {
    std::cerr << "trisweep_library_peer: cannot write " << path << "\n";
    return 1;
  }
  return 0;
}

int time_points(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto bytes = static_cast<std::size_t>(in.tellg());
  if (!in || bytes == 0 || bytes % 16 != 0) {
    std::cerr << "trisweep_library_peer: " << path << " holds no point set\n";
    return 1;
  }
  std::vector<double> xy(bytes / 8);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(xy.data()), static_cast<std::streamsize>(bytes));
  const std::size_t n = xy.size() / 2;
  std::vector<double> result;
  const auto start = std::chrono::steady_clock::now();
  const std::size_t rows =
      kelvora::trisweep::bench::library_rows(xy.data(), xy.data() + n, n, result);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.6f %zu\n", seconds, rows);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "points" && argc == 4)
    return write_points(std::strtoull(argv[2], nullptr, 10), argv[3]);
  if (mode == "time" && argc == 3) return time_points(argv[2]);
  return usage();
}
