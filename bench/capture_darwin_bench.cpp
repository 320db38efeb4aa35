// Capture of a simulated 2880 x 1800 display (1440 x 900 points at scale 2) in each pixel layout,
// against a plain memcpy of the same bytes measured in the same run. The table at the end puts
// each layout's CPU time as a multiple of the memcpy's against its limit (the straight layout
// 1.3 x, the converted ones 4 x); the exit status is 1 when one is over.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench_report.h"

#include "remote/platform/darwin/capture_darwin.h"
#include "testing/remote/platform/darwin/fake_mac.h"

namespace remote::darwin {
namespace {

constexpr int kW = 2880, kH = 1800;
constexpr size_t kBytes = size_t(kW) * kH * 4;

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> src(kBytes, 7), dst(kBytes, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_Capture(benchmark::State& state, uint32_t bitmapInfo) {
  FakeMac mac;
  mac.displays = {{1, {{0, 0}, {1440, 900}}, 1440, 2880}};
  mac.mainDisplay = 1;
  mac.pointer = CgPoint{700, 400};
  FakeImage img{kW, kH, size_t(kW) * 4, 32, bitmapInfo, std::vector<uint8_t>(kBytes)};
  for (size_t i = 0; i < kBytes; ++i) img.data[i] = uint8_t(i * 31);
  mac.image = std::move(img);
  auto binding = mac.binding();
  auto cap = MacCapturer::create(*binding, base::Clock::real(), 0, 0, kW, kH);
  if (!cap) {
    state.SkipWithError(cap.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto buf = (*cap)->capture();
    benchmark::DoNotOptimize(buf);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK_CAPTURE(BM_Capture, straight_le_alpha_first, (2u << 12) | 2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Capture, converted_le_alpha_last, (2u << 12) | 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Capture, converted_be_alpha_first, (4u << 12) | 2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Capture, converted_be_alpha_last, 1u)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace remote::darwin

int main(int argc, char** argv) {
  if (!bench::initBenchmarks(argc, argv)) return 1;
  bench::FastestReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  struct Layout {
    const char* name;
    double limit;
  };
  const Layout layouts[] = {
      {"straight_le_alpha_first", 1.3},
      {"converted_le_alpha_last", 4},
      {"converted_be_alpha_first", 4},
      {"converted_be_alpha_last", 4},
  };
  bench::Verdicts verdicts("Fastest repetition of each, CPU time as a multiple of memcpy's.");
  const auto* base = rep.find("BM_Memcpy");
  for (const auto& l : layouts) {
    const auto* t = rep.find(std::string("BM_Capture/") + l.name);
    if (!base || !t || base->cpu <= 0) continue;
    verdicts.atMost(std::string("capture, ") + l.name, t->cpu / base->cpu, l.limit,
                    "x memcpy, 2880 x 1800");
  }
  return verdicts.print();
}
