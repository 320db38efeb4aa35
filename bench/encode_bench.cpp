// Change detection and frame encoding against their bare baselines, measured in the same run:
// a tiled comparison against one memcmp of the whole frame, the pooled encoder against bare
// tjCompress2 calls on one thread. After the runs a table prints each ratio (fastest repetition
// against fastest repetition, which shrugs off interference from other work on the machine) and
// its limit; the exit status is 1 when a ratio is over its limit.
//
// Large allocations (256 KiB and up) are counted by wrapping malloc, so each benchmark also
// reports how many the code under test makes per call.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_report.h"
#include "remote/encode/differ.h"
#include "remote/encode/frame_encoder.h"

#if !defined(__has_feature)
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || \
    __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define COUNT_ALLOCATIONS 0  // the sanitizers bring their own malloc
#else
#define COUNT_ALLOCATIONS 1
#endif

namespace {

constexpr size_t kLarge = 256 * 1024;
std::atomic<size_t> largeAllocs{0};
std::atomic<size_t> largeBytes{0};

[[maybe_unused]] void noteAlloc(size_t n) {
  if (n >= kLarge) {
    largeAllocs.fetch_add(1, std::memory_order_relaxed);
    largeBytes.fetch_add(n, std::memory_order_relaxed);
  }
}

}  // namespace

#if COUNT_ALLOCATIONS
// glibc lets a program replace malloc; these forward to glibc's own allocator, so memory from
// either side may be freed by the other.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
  noteAlloc(n);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  noteAlloc(n * size);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  noteAlloc(n);
  return __libc_realloc(p, n);
}
}
#endif

namespace {

using Frame = std::vector<uint8_t>;

struct Size {
  int w, h;
};
constexpr Size kSizes[] = {{1920, 1080}, {2880, 1800}};

// A deterministic desktop: a flat background, windows with title bars, lines of text-like
// glyphs and a photo-like region of smooth gradients with noise.
Frame desktop(int w, int h) {
  Frame f(size_t(w) * h * 4);
  uint32_t seed = 12345;
  auto rnd = [&] { return seed = seed * 1664525u + 1013904223u; };
  auto put = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &f[4 * (size_t(y) * w + x)];
    p[0] = b, p[1] = g, p[2] = r, p[3] = 0xff;
  };
  auto fill = [&](int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
    for (int y = std::max(0, y0); y < std::min(h, y1); y++)
      for (int x = std::max(0, x0); x < std::min(w, x1); x++) put(x, y, r, g, b);
  };
  fill(0, 0, w, h, 0x2d, 0x5a, 0x88);
  fill(0, 0, w, 24, 0xee, 0xee, 0xee);  // menu bar
  // A text window on the left half.
  const int tx0 = w / 20, ty0 = h / 10, tx1 = w / 2, ty1 = h * 9 / 10;
  fill(tx0, ty0, tx1, ty1, 0xff, 0xff, 0xff);
  fill(tx0, ty0, tx1, ty0 + 28, 0xd8, 0xd8, 0xd8);
  for (int line = ty0 + 40; line + 13 < ty1; line += 18)
    for (int x = tx0 + 10; x + 7 < tx1 - 10; x += 8) {
      if (rnd() % 7 == 0) continue;  // word gap
      uint32_t bits = rnd();
      for (int gy = 0; gy < 13; gy++)
        for (int gx = 0; gx < 7; gx++)
          if ((bits >> ((gy * 7 + gx) % 32)) & 1 && gy > 2)
            put(x + gx, line + gy, 0x20, 0x20, 0x20);
    }
  // A photo on the right half.
  const int px0 = w * 11 / 20, py0 = h / 6, px1 = w * 19 / 20, py1 = h * 5 / 6;
  fill(px0, py0 - 28, px1, py0, 0xd8, 0xd8, 0xd8);
  for (int y = py0; y < py1; y++)
    for (int x = px0; x < px1; x++) {
      int n = int(rnd() % 17) - 8;
      auto c = [&](int v) { return uint8_t(std::clamp(v + n, 0, 255)); };
      put(x, y, c((x - px0) * 255 / (px1 - px0)), c(90 + (y - py0) * 120 / (py1 - py0)),
          c(200 - (x + y - px0 - py0) * 150 / (px1 - px0 + py1 - py0)));
    }
  return f;
}

struct TjDestroy {
  void operator()(void* h) const { tjDestroy(h); }
};
struct TjBufferFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};

// One compressor with an output buffer for the whole frame, used the way a careful single
// thread would: no reallocation.
class BareCompressor {
 public:
  BareCompressor(int w, int h)
      : handle_(tjInitCompress()), cap_(tjBufSize(w, h, TJSAMP_420)), buf_(tjAlloc(int(cap_))) {}
  unsigned long compress(const uint8_t* frame, int w, const remote::Rect& r, int quality) {
    unsigned char* out = buf_.get();
    unsigned long size = cap_;
    const uint8_t* src = frame + 4 * (size_t(r.minY) * w + r.minX);
    if (tjCompress2(handle_.get(), src, r.maxX - r.minX, 4 * w, r.maxY - r.minY, TJPF_BGRX, &out,
                    &size, TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0)
      return 0;
    return size;
  }

 private:
  std::unique_ptr<void, TjDestroy> handle_;
  unsigned long cap_;
  std::unique_ptr<unsigned char, TjBufferFree> buf_;
};

void countAllocations(benchmark::State& state, size_t allocs, size_t bytes) {
  state.counters["large_allocs"] =
      benchmark::Counter(double(allocs), benchmark::Counter::kAvgIterations);
  state.counters["large_MiB"] =
      benchmark::Counter(double(bytes) / (1 << 20), benchmark::Counter::kAvgIterations);
}

// Runs `body` once per iteration and reports the large allocations it made.
template <class F>
void measure(benchmark::State& state, F&& body) {
  size_t a0 = largeAllocs.load(), b0 = largeBytes.load();
  for (auto _ : state) body();
  countAllocations(state, largeAllocs.load() - a0, largeBytes.load() - b0);
}

// --- change detection ---

void memcmpWhole(benchmark::State& state, Size s) {
  Frame a = desktop(s.w, s.h), b = a;
  measure(state, [&] { benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), a.size())); });
}

void changedIdentical(benchmark::State& state, Size s) {
  Frame a = desktop(s.w, s.h);
  remote::Differ d(s.w, s.h);
  (void)d.changed(a.data(), false);
  measure(state, [&] { benchmark::DoNotOptimize(d.changed(a.data(), false)); });
}

void memcmpMemcpy(benchmark::State& state, Size s) {
  Frame a = desktop(s.w, s.h), b = a, c = a;
  measure(state, [&] {
    benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), a.size()));
    std::memcpy(c.data(), a.data(), a.size());
    benchmark::ClobberMemory();
  });
}

// Every tile differs from the previous frame: the two frames alternate.
void changedFull(benchmark::State& state, Size s) {
  Frame a = desktop(s.w, s.h), b = a;
  for (auto& v : b) v ^= 0x01;
  remote::Differ d(s.w, s.h);
  (void)d.changed(a.data(), false);
  bool odd = false;
  measure(state, [&] {
    odd = !odd;
    benchmark::DoNotOptimize(d.changed(odd ? b.data() : a.data(), false));
  });
}

// --- frame encoding ---

constexpr int kQuality = 70;

void tjFullFrame(benchmark::State& state, Size s) {
  Frame f = desktop(s.w, s.h);
  BareCompressor c(s.w, s.h);
  const remote::Rect full{0, 0, s.w, s.h};
  measure(state, [&] { benchmark::DoNotOptimize(c.compress(f.data(), s.w, full, kQuality)); });
}

void encodeFullFrame(benchmark::State& state, Size s) {
  Frame f = desktop(s.w, s.h);
  const std::vector<remote::Rect> rects{{0, 0, s.w, s.h}};
  (void)remote::encodeFrame(0, f.data(), s.w, s.h, rects, kQuality);  // pool and buffers up
  uint32_t n = 0;
  measure(state, [&] {
    benchmark::DoNotOptimize(remote::encodeFrame(++n, f.data(), s.w, s.h, rects, kQuality));
  });
  state.counters["workers"] = remote::FrameEncoder::defaultWorkers();
}

// 40 tiles spread over a 1920 x 1080 desktop, on text, photo and flat background alike.
std::vector<remote::Rect> scatteredTiles() {
  std::vector<remote::Rect> rects;
  for (int i = 0; i < 40; i++) {
    int tx = (i * 7) % 30, ty = (i * 5 + i / 6) % 16;
    rects.push_back({tx * 64, ty * 64, tx * 64 + 64, ty * 64 + 64});
  }
  return rects;
}

void tjTiles(benchmark::State& state) {
  const Size s{1920, 1080};
  Frame f = desktop(s.w, s.h);
  BareCompressor c(64, 64);
  const auto rects = scatteredTiles();
  measure(state, [&] {
    for (const auto& r : rects) benchmark::DoNotOptimize(c.compress(f.data(), s.w, r, kQuality));
  });
}

void encodeTiles(benchmark::State& state) {
  const Size s{1920, 1080};
  Frame f = desktop(s.w, s.h);
  remote::FrameEncoder enc({.workers = 1});
  const auto rects = scatteredTiles();
  (void)enc.encode(0, f.data(), s.w, s.h, rects, kQuality);
  uint32_t n = 0;
  measure(state,
          [&] { benchmark::DoNotOptimize(enc.encode(++n, f.data(), s.w, s.h, rects, kQuality)); });
}

std::string sizeName(Size s) {
  return std::to_string(s.w) + "x" + std::to_string(s.h);
}

// Repetitions run in random interleaved order (unless the command line says otherwise), so a
// busy spell of the machine hits measurement and baseline alike; the fastest one counts.
constexpr int kRepetitions = 9;

void registerAll() {
  auto add = [](const std::string& name, auto fn) {
    return benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Repetitions(kRepetitions)
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMicrosecond);
  };
  for (Size s : kSizes) {
    const std::string n = "/" + sizeName(s);
    add("memcmp" + n, [s](benchmark::State& st) { memcmpWhole(st, s); });
    add("changed_identical" + n, [s](benchmark::State& st) { changedIdentical(st, s); });
    add("memcmp_memcpy" + n, [s](benchmark::State& st) { memcmpMemcpy(st, s); });
    add("changed_full" + n, [s](benchmark::State& st) { changedFull(st, s); });
    add("tjcompress_full" + n, [s](benchmark::State& st) { tjFullFrame(st, s); });
    add("encodeframe_full" + n, [s](benchmark::State& st) { encodeFullFrame(st, s); });
  }
  add("tjcompress_40_tiles", tjTiles);
  add("encodeframe_40_tiles", encodeTiles);
}

struct Ratio {
  std::string what, measured, baseline;
  double limit;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string minTime = "--benchmark_min_time=0.1";
  args.insert(args.begin() + 1, {interleave.data(), minTime.data()});  // later flags win
  if (!bench::initBenchmarks(static_cast<int>(args.size()), args.data())) return 1;
  registerAll();
  bench::FastestReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);

  std::vector<Ratio> ratios;
  for (Size s : kSizes) {
    const std::string n = "/" + sizeName(s);
    ratios.push_back(
        {"Changed, identical " + sizeName(s), "changed_identical" + n, "memcmp" + n, 1.05});
    ratios.push_back({"Changed, all tiles changed " + sizeName(s), "changed_full" + n,
                      "memcmp_memcpy" + n, 1.2});
    ratios.push_back({"encodeFrame, full desktop " + sizeName(s), "encodeframe_full" + n,
                      "tjcompress_full" + n, 1.1});
  }
  ratios.push_back(
      {"encodeFrame, 40 tiles, one worker", "encodeframe_40_tiles", "tjcompress_40_tiles", 1.3});

  // Process CPU time (all threads) is steady while other programs share the processors; the
  // wall ratio shows hand-off latencies, but only means something on an idle machine.
  bench::Verdicts verdicts("Fastest repetition of each; the limit applies to process CPU time.");
  for (const auto& r : ratios) {
    const auto* m = rep.find(r.measured);
    const auto* b = rep.find(r.baseline);
    if (!m || !b) continue;  // filtered out
    char note[64];
    std::snprintf(note, sizeof note, "wall ratio %.3f", m->real / b->real);
    verdicts.atMost(r.what, m->cpu / b->cpu, r.limit, note);
  }
  benchmark::Shutdown();
  return verdicts.print();
}
