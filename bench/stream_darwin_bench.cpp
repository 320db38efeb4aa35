// The stream capturer's copy of one frame as it arrives: a simulated 2880 x 1800 BGRA pixel
// buffer whose rows are padded (as the system pads them for alignment) into the capturer's frame,
// against a plain memcpy of the same number of bytes in the same run. The table at the end puts
// the copy's CPU time as a multiple of the memcpy's against its limit of 1.2 x; the exit status
// is 1 when it is over.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_report.h"

#include "remote/platform/darwin/stream_darwin.h"
#include "testing/remote/platform/darwin/fake_mac.h"

namespace remote::darwin {
namespace {

constexpr int kW = 2880, kH = 1800;
constexpr size_t kBytes = size_t(kW) * kH * 4;
constexpr size_t kPaddedRow = size_t(kW) * 4 + 64;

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

void BM_StreamFrame(benchmark::State& state) {
  FakeMac mac;
  FakeMac::Options opts;
  opts.stream = true;
  auto binding = mac.binding(opts);
  if (!binding->ok()) {
    state.SkipWithError("binding");
    return;
  }
  FakeFrame frame;
  frame.width = kW;
  frame.height = kH;
  frame.bytesPerRow = kPaddedRow;
  frame.data.resize(kPaddedRow * kH);
  for (size_t i = 0; i < frame.data.size(); ++i) frame.data[i] = uint8_t(i * 31);
  StreamSink sink(binding->cg(), binding->objc(), kW, kH);
  Ref sample = mac.sampleBuffer(frame);
  std::vector<uint8_t> shown(kBytes);
  for (auto _ : state) {
    sink.onSample(sample);
    benchmark::ClobberMemory();
  }
  // The last frame really arrived.
  auto fresh = sink.take(shown);
  if (!fresh || !*fresh || shown[4] != frame.data[4]) {
    state.SkipWithError("no frame");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_StreamFrame)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace remote::darwin

int main(int argc, char** argv) {
  if (!bench::initBenchmarks(argc, argv)) return 1;
  bench::FastestReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  bench::Verdicts verdicts("Fastest repetition of each, CPU time as a multiple of memcpy's.");
  const auto* base = rep.find("BM_Memcpy");
  const auto* frame = rep.find("BM_StreamFrame");
  if (!base || !frame || base->cpu <= 0) {
    std::printf("a benchmark did not run\n");
    return 1;
  }
  verdicts.atMost("stream frame copy, padded rows", frame->cpu / base->cpu, 1.2,
                  "x memcpy, 2880 x 1800");
  return verdicts.print();
}
