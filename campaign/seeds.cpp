#include "campaign/seeds.h"

namespace kelvora::campaign {
namespace {

// SplitMix64's increment (2^64 over the golden ratio, odd) and its finalising mixer.
constexpr std::uint64_t kGoldenGamma = 0x9e3779b97f4a7c15ULL;

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::uint64_t splitmix64_output(std::uint64_t state, std::uint64_t n) {
  return mix(state + (n + 1) * kGoldenGamma);
}

std::uint64_t batch_seed(std::uint64_t campaign_seed, std::uint64_t index) {
  return splitmix64_output(campaign_seed, index);
}

std::uint64_t stream_seed(std::uint64_t batch_seed, Stream stream) {
  return splitmix64_output(batch_seed, static_cast<std::uint64_t>(stream));
}

}  // namespace kelvora::campaign
