// The stream capturer's work per new frame, on a simulated 2880 x 1800 BGRA pixel buffer whose
// rows are padded (as the system pads them for alignment), against copies measured in the same
// run: the copy as the frame arrives, and the whole way from the sample to the picture capture()
// hands out with pointer and banner drawn, each against the bare row-by-row copy of the same frame
// and, for the record, a plain memcpy. The table at the end puts each against its limit and shows
// what the whole way costs beyond the frame's copy; the exit status is 1 when one is over its
// limit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_report.h"

#include "base/clock.h"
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

FakeFrame paddedFrame() {
  FakeFrame frame;
  frame.width = kW;
  frame.height = kH;
  frame.bytesPerRow = kPaddedRow;
  frame.data.resize(kPaddedRow * kH);
  for (size_t i = 0; i < frame.data.size(); ++i) frame.data[i] = uint8_t(i * 31);
  return frame;
}

// The copy a padded frame cannot do without: row by row, as the rows are not contiguous. Large
// copies of one piece stream past the cache, a row at a time does not, so this is the floor the
// sink's copy is judged against.
void BM_RowCopy(benchmark::State& state) {
  const FakeFrame frame = paddedFrame();
  std::vector<uint8_t> dst(kBytes, 0);
  for (auto _ : state) {
    for (size_t y = 0; y < size_t(kH); ++y) {
      std::memcpy(dst.data() + y * size_t(kW) * 4, frame.data.data() + y * kPaddedRow,
                  size_t(kW) * 4);
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_RowCopy)->Unit(benchmark::kMillisecond);

FakeMac::Options withStream() {
  FakeMac::Options opts;
  opts.stream = true;
  return opts;
}

void BM_StreamFrame(benchmark::State& state) {
  FakeMac mac;
  auto binding = mac.binding(withStream());
  if (!binding->ok()) {
    state.SkipWithError("binding");
    return;
  }
  const FakeFrame frame = paddedFrame();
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

// Each iteration: a new frame as the stream's queue hands it over, then the desk loop's capture()
// of it, pointer drawn (a scale-2 display, so a 22 x 34 pixel pointer) and, as on a Mac still
// missing a permission, the banner across the top.
void BM_StreamFramePath(benchmark::State& state) {
  FakeMac mac;
  mac.displays = {{1, {{0, 0}, {kW / 2, kH / 2}}, kW / 2, kW}};
  mac.mainDisplay = 1;
  mac.pointer = CgPoint{700, 400};
  mac.inputAllowed = false;
  auto binding = mac.binding(withStream());
  auto capturer =
      StreamCapturer::create(*binding, base::Clock::real(), 0, 0, kW, kH, kStreamStartLimit);
  if (!capturer) {
    state.SkipWithError(capturer.error().message().c_str());
    return;
  }
  StreamCapturer& c = **capturer;
  const FakeFrame frame = paddedFrame();
  Ref sample = mac.sampleBuffer(frame);
  const uint8_t* shown = nullptr;
  for (auto _ : state) {
    c.sink().onSample(sample);
    auto pic = c.capture();
    if (!pic) {
      state.SkipWithError(pic.error().message().c_str());
      break;
    }
    shown = *pic;
    benchmark::DoNotOptimize(shown);
    benchmark::ClobberMemory();
  }
  // The frame arrived below the banner, and the banner above it.
  const size_t below = 200 * size_t(kW) * 4;
  if (shown && (shown[below] != frame.data[200 * kPaddedRow] || shown[0] == frame.data[0])) {
    state.SkipWithError("no frame");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_StreamFramePath)->Unit(benchmark::kMillisecond);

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
  const auto* rows = rep.find("BM_RowCopy");
  const auto* path = rep.find("BM_StreamFramePath");
  if (!base || !rows || !frame || !path || base->cpu <= 0 || rows->cpu <= 0) {
    std::printf("a benchmark did not run\n");
    return 1;
  }
  // Both are judged against the row-by-row copy a padded frame cannot do without (about 1.15 to
  // 1.5 x one memcpy here, as a row at a time does not stream past the cache the way one large
  // copy does). The sink writes into two buffers in turn, a larger footprint than the bare copy's
  // one; a second full copy on the way from sample to picture would put the whole way near 2.
  verdicts.atMost("stream frame copy, padded rows", frame->cpu / rows->cpu, 1.5,
                  "x the bare row-by-row copy, 2880 x 1800");
  verdicts.atMost("new frame to handed-out picture", path->cpu / rows->cpu, 1.6,
                  "x the bare row-by-row copy, pointer and banner drawn");
  verdicts.shown("  the copy against one memcpy", frame->cpu / base->cpu, "x memcpy");
  verdicts.shown("  the whole way against one memcpy", path->cpu / base->cpu, "x memcpy");
  verdicts.shown("  of which beyond the frame copy", (path->cpu - frame->cpu) / base->cpu,
                 "x memcpy: overlay and its save-under");
  return verdicts.print();
}
