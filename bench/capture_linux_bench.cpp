// Capture of a 1920 x 1080 screen of a private Xvfb, against the two costs it cannot avoid,
// measured in the same run: a memcpy of the frame and the X server's copy of the screen into
// shared memory (a bare XShmGetImage). Prints the captures per second and the capture's time as a
// multiple of memcpy + server copy; exits with 1 below 60 captures per second or above 2 x.
#include <benchmark/benchmark.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_report.h"
#include "remote/platform/x11/backend_linux.h"
#include "testing/xvfb.h"

namespace remote {
namespace {

constexpr int kW = 1920, kH = 1080;
constexpr size_t kBytes = size_t(kW) * kH * 4;

agenttest::Xvfb* server = nullptr;

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> src(kBytes, 7), dst(kBytes, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

// The X server's part alone: one XShmGetImage of the screen into a segment.
void BM_ServerCopy(benchmark::State& state) {
  auto conn = x11::Connection::open(server->display());
  if (!conn) return state.SkipWithError("keine Verbindung");
  Display* d = conn->get();
  XShmSegmentInfo info{};
  XImage* img =
      XShmCreateImage(d, DefaultVisual(d, 0), DefaultDepth(d, 0), ZPixmap, nullptr, &info, kW, kH);
  info.shmid = shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * kH, IPC_CREAT | 0600);
  info.shmaddr = img->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  shmctl(info.shmid, IPC_RMID, nullptr);
  XShmAttach(d, &info);
  for (auto _ : state) {
    benchmark::DoNotOptimize(XShmGetImage(d, conn->root(), img, 0, 0, AllPlanes));
  }
  XShmDetach(d, &info);
  XSync(d, False);
  img->data = nullptr;
  XDestroyImage(img);
  shmdt(info.shmaddr);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_ServerCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Capture(benchmark::State& state, bool shm) {
  x11::LinuxPlatform platform(server->display(), base::Clock::real(), shm);
  auto cap = platform.newCapturer(0, 0, kW, kH);
  if (!cap) return state.SkipWithError(cap.error().message().c_str());
  for (auto _ : state) {
    auto buf = (*cap)->capture();
    if (!buf) return state.SkipWithError(buf.error().message().c_str());
    benchmark::DoNotOptimize(*buf);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK_CAPTURE(BM_Capture, shm, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Capture, getimage, false)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace remote

int main(int argc, char** argv) {
  if (!bench::initBenchmarks(argc, argv)) return 1;
  auto x = agenttest::Xvfb::start(remote::kW, remote::kH);
  if (!x) {
    std::fprintf(stderr, "Xvfb: %s\n", x.error().message().c_str());
    return 1;
  }
  remote::server = x->get();
  bench::FastestReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  // Real time: most of the work happens in the X server's process.
  const auto* memcpyT = rep.find("BM_Memcpy");
  const auto* serverT = rep.find("BM_ServerCopy");
  bench::Verdicts verdicts("Fastest repetition of each, real time.");
  if (memcpyT && serverT) {
    const double base = memcpyT->real + serverT->real;
    char note[96];
    std::snprintf(note, sizeof note, "x (memcpy %.2f ms + server copy %.2f ms)",
                  memcpyT->real * 1e3, serverT->real * 1e3);
    if (const auto* shm = rep.find("BM_Capture/shm")) {
      verdicts.atLeast("capture (XShm), captures/s", 1 / shm->real, 60);
      verdicts.atMost("capture (XShm) against the unavoidable copies", shm->real / base, 2, note);
    }
    if (const auto* get = rep.find("BM_Capture/getimage")) {
      verdicts.shown("capture (XGetImage) against the unavoidable copies", get->real / base, note);
    }
  }
  return verdicts.print();
}
