// The whole host pipeline (capture, change detection, JPEG encoding, queueing, TLS WebSocket
// writing) on a synthetic 1920 x 1080 display, against a loopback relay that acknowledges every
// frame at once.
//
// Method. The relay and the viewer run in a child process forked before any thread starts, so
// getrusage(RUSAGE_SELF) of this process is the host's CPU time alone. A painter thread swaps
// the display's picture 60 times a second among 16 prepared photo-like pictures (so every
// capture sees a completely changed screen) and writes the time of each change into memory
// shared with the child. Each picture carries its index as 4 black or white 64 x 64 blocks in
// its top-left corner; the viewer decodes every frame at 1/8 scale, reads the index and takes
// the latest change of that picture as the change the frame shows. Latency is change to arrival
// of the whole frame at the viewer, on CLOCK_MONOTONIC, which both processes share.
//
// Figures: frames per second, host CPU ms per frame, latency median and 95th percentile, and
// for an unchanged screen the host's CPU share of one core. The baseline measured in the same
// run is one bare tjCompress2 of the same picture from BGRX at the same quality on one thread;
// the table after the runs puts each figure against its limit and exits 1 when one misses it.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "remote/protocol/protocol.h"
#include "remote/session/host.h"
#include "testing/remote/fake_platform.h"
#include "testing/test_service.h"

namespace {

using namespace std::chrono_literals;

constexpr int kW = 1920, kH = 1080, kQuality = 70;
constexpr int kPictures = 16;
constexpr size_t kMaxChanges = 1 << 16;
constexpr size_t kMaxFrames = 1 << 14;
constexpr auto kRunTime = 6s;

// Memory shared between the host (parent) and the viewer (child).
struct Shared {
  std::atomic<int64_t> changeNs[kMaxChanges];  // when picture change number i happened
  std::atomic<uint64_t> changes;
  std::atomic<int64_t> latencyNs[kMaxFrames];
  std::atomic<uint64_t> frames;
  std::atomic<uint64_t> badFrames;
  std::atomic<uint16_t> port;
};
Shared* sh = nullptr;

int64_t monoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double cpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A photo-like picture: smooth colour fields, some texture, a few hard edges; index bits in the
// top-left corner.
std::vector<uint8_t> picture(int index) {
  std::vector<uint8_t> p(size_t(kW) * kH * 4);
  uint32_t noise = 0x9e3779b9u * uint32_t(index + 1);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const double fx = double(x) / kW, fy = double(y) / kH, ph = index * 0.4;
      double b = 120 + 80 * std::sin(7 * fx + 2 * fy + ph) + 30 * std::sin(40 * fx * fy + ph);
      double g = 110 + 90 * std::cos(5 * fy - 3 * fx + ph);
      double r = 130 + 70 * std::sin(9 * (fx - 0.5) * (fy - 0.3) * 6 + ph);
      if (((x / 240) + (y / 180) + index) % 5 == 0) r = 230, g = 230, b = 225;  // flat window
      const int n = int(noise >> 28) - 8;                                       // sensor noise
      uint8_t* px = &p[(size_t(y) * kW + x) * 4];
      px[0] = uint8_t(std::clamp(int(b) + n, 0, 255));
      px[1] = uint8_t(std::clamp(int(g) + n, 0, 255));
      px[2] = uint8_t(std::clamp(int(r) + n, 0, 255));
      px[3] = 0;
    }
  }
  for (int bit = 0; bit < 4; ++bit) {
    const uint8_t v = (index >> bit) & 1 ? 255 : 0;
    for (int y = 0; y < 64; ++y) {
      for (int x = bit * 64; x < bit * 64 + 64; ++x) {
        uint8_t* px = &p[(size_t(y) * kW + x) * 4];
        px[0] = px[1] = px[2] = v;
      }
    }
  }
  return p;
}

// The viewer: acknowledges every frame at once, reads the picture index of each frame from a
// 1/8-scale decode and notes the latency from the change it shows.
[[noreturn]] void viewerProcess() {
  agenttest::TestService service;
  sh->port.store(service.port());
  tjhandle tj = tjInitDecompress();
  std::vector<uint8_t> small(size_t(kW / 8) * (kH / 8) * 3);
  for (;;) {
    auto peer = service.accept(std::chrono::hours(1));
    if (!peer) _exit(0);
    for (;;) {
      auto m = (*peer)->read(std::chrono::hours(1));
      if (!m) break;
      const int64_t arrived = monoNs();
      const auto& d = m->data;
      if (d.empty() || d[0] != remote::kind::kFrame) continue;
      (void)(*peer)->sendBinary(
          std::vector<uint8_t>{remote::kind::kFrameAck, d[1], d[2], d[3], d[4]});
      // The first record is the one starting at (0, 0) on a completely changed screen.
      if (d.size() < remote::kFrameHeaderSize + remote::kTileRecordSize) continue;
      const uint8_t* r = &d[remote::kFrameHeaderSize];
      const uint32_t len = remote::le::get32(r + 8);
      if (remote::le::get16(r) != 0 || remote::le::get16(r + 2) != 0 ||
          tjDecompress2(tj, r + 12, len, small.data(), kW / 8, 0, kH / 8, TJPF_RGB, 0) != 0) {
        sh->badFrames.fetch_add(1);
        continue;
      }
      int index = 0;
      for (int bit = 0; bit < 4; ++bit) {
        if (small[(4 * size_t(kW / 8) + size_t(bit * 8 + 4)) * 3] > 127) index |= 1 << bit;
      }
      int64_t change = -1;
      for (uint64_t c = sh->changes.load(); c-- > 0;) {
        if (int(c % kPictures) == index && sh->changeNs[c % kMaxChanges].load() <= arrived) {
          change = sh->changeNs[c % kMaxChanges].load();
          break;
        }
      }
      const uint64_t f = sh->frames.fetch_add(1);
      sh->latencyNs[f % kMaxFrames].store(change < 0 ? -1 : arrived - change);
    }
  }
}

struct Figures {
  double fps = 0, cpuMsPerFrame = 0, p50Ms = 0, p95Ms = 0, idleCorePct = 0, bareMs = 0;
};
Figures fig;

const std::vector<std::shared_ptr<const std::vector<uint8_t>>>& pictures() {
  static auto* p = [] {
    auto* v = new std::vector<std::shared_ptr<const std::vector<uint8_t>>>;
    for (int i = 0; i < kPictures; ++i) {
      v->push_back(std::make_shared<const std::vector<uint8_t>>(picture(i)));
    }
    return v;
  }();
  return *p;
}

remote::HostConfig config() {
  remote::HostConfig c;
  c.server = "https://127.0.0.1:" + std::to_string(sh->port.load());
  c.sessionId = "bench";
  c.token = "bench";
  c.userAgent = "Quorvane-Handreach-Mac/2.1.0";
  return c;
}

// Runs one session for kRunTime; `animate` decides whether the painter changes the screen.
void session(benchmark::State& state, bool animate) {
  remote::FakePlatform fake;
  fake.setDisplays({{remote::Monitor{0, 0, kW, kH, true, "Bench"}, {}, {}}});
  fake.setPicture(0, pictures()[0]);
  std::stop_source stop;
  auto host = std::async(std::launch::async, [&] {
    remote::HostOptions o;
    o.platform = &fake;
    return remote::runHost(stop.get_token(), config(), o);
  });
  std::jthread painter([&](std::stop_token st) {
    uint64_t c = 0;
    while (animate && !st.stop_requested()) {
      fake.setPicture(0, pictures()[c % kPictures]);
      sh->changeNs[c % kMaxChanges].store(monoNs());
      sh->changes.store(++c);
      std::this_thread::sleep_for(16ms);  // a 60 Hz video on screen
    }
  });
  // Let the first complete frame pass before measuring.
  std::this_thread::sleep_for(1s);
  const uint64_t f0 = sh->frames.load();
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) std::this_thread::sleep_for(kRunTime);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  const uint64_t f1 = sh->frames.load();
  painter.request_stop();
  painter.join();
  stop.request_stop();
  (void)host.get();

  const double frames = double(f1 - f0);
  if (animate) {
    std::vector<int64_t> lat;
    for (uint64_t f = f0; f < f1; ++f) {
      if (int64_t l = sh->latencyNs[f % kMaxFrames].load(); l >= 0) lat.push_back(l);
    }
    std::sort(lat.begin(), lat.end());
    fig.fps = frames / wall;
    fig.cpuMsPerFrame = frames > 0 ? cpu * 1000 / frames : 0;
    if (!lat.empty()) {
      fig.p50Ms = double(lat[lat.size() / 2]) / 1e6;
      fig.p95Ms = double(lat[std::min(lat.size() - 1, lat.size() * 95 / 100)]) / 1e6;
    }
    state.counters["fps"] = fig.fps;
    state.counters["cpu_ms_per_frame"] = fig.cpuMsPerFrame;
    state.counters["latency_p50_ms"] = fig.p50Ms;
    state.counters["latency_p95_ms"] = fig.p95Ms;
    state.counters["bad_frames"] = double(sh->badFrames.load());
  } else {
    fig.idleCorePct = cpu / wall * 100;
    state.counters["cpu_pct_of_core"] = fig.idleCorePct;
    state.counters["frames"] = frames;
  }
}

void BM_HostChangingScreen(benchmark::State& state) {
  session(state, true);
}
void BM_HostUnchangedScreen(benchmark::State& state) {
  session(state, false);
}

// Baseline: one bare tjCompress2 of the same full picture, one thread.
void BM_BareCompress(benchmark::State& state) {
  tjhandle tj = tjInitCompress();
  const auto& pic = *pictures()[1];
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const double cpu0 = cpuSeconds();
  for (auto _ : state) {
    tjCompress2(tj, pic.data(), kW, kW * 4, kH, TJPF_BGRX, &jpeg, &size, TJSAMP_420, kQuality, 0);
    benchmark::DoNotOptimize(jpeg);
  }
  fig.bareMs = (cpuSeconds() - cpu0) * 1000 / double(state.iterations());
  tjFree(jpeg);
  tjDestroy(tj);
}

}  // namespace

BENCHMARK(BM_BareCompress)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_HostChangingScreen)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_HostUnchangedScreen)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
  agenttest::trustTestCA();
  sh = static_cast<Shared*>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (sh == MAP_FAILED) return 2;
  new (sh) Shared{};
  const pid_t child = fork();
  if (child == 0) viewerProcess();
  for (int i = 0; sh->port.load() == 0; ++i) {
    if (i > 1000) return 2;
    std::this_thread::sleep_for(10ms);
  }
  (void)pictures();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);

  char title[96];
  std::snprintf(title, sizeof title, "host pipeline, 1920x1080, quality %d, %d cores", kQuality,
                int(std::thread::hardware_concurrency()));
  bench::Verdicts verdicts(title);
  verdicts.atLeast("frames per second (changing screen)", fig.fps, 28);
  verdicts.atMost("host CPU ms per frame", fig.cpuMsPerFrame, 15);
  verdicts.shown("  ratio to one bare tjCompress2",
                 fig.bareMs > 0 ? fig.cpuMsPerFrame / fig.bareMs : 0);
  verdicts.shown("  bare tjCompress2 ms (baseline)", fig.bareMs);
  verdicts.shown("latency change to arrival, median ms", fig.p50Ms);
  verdicts.shown("latency change to arrival, p95 ms", fig.p95Ms);
  verdicts.atMost("unchanged screen, % of one core", fig.idleCorePct, 2);
  return verdicts.print();
}
