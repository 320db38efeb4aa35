// Capture of a simulated 2880 x 1800 display (1440 x 900 points at scale 2) in each pixel layout,
// against a plain memcpy of the same bytes measured in the same run. Prints each layout's time
// as a multiple of the memcpy's at the end; the straight layout should stay within 1.3 x, the
// converted ones within 4 x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

// Console output plus, at the end, each benchmark's real and CPU time per iteration relative to
// BM_Memcpy's (CPU time is the steadier figure on a shared machine).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        times_[r.benchmark_name()] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto base = times_.find("BM_Memcpy");
    if (base == times_.end() || base->second.first <= 0 || base->second.second <= 0) return;
    for (const auto& [name, t] : times_) {
      if (name == "BM_Memcpy") continue;
      std::printf("ratio %-40s real %.2f x memcpy, cpu %.2f x memcpy\n", name.c_str(),
                  t.first / base->second.first, t.second / base->second.second);
    }
  }

 private:
  std::map<std::string, std::pair<double, double>> times_;  // real, cpu
};

}  // namespace
}  // namespace remote::darwin

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  remote::darwin::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
