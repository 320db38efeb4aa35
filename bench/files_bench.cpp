// A 256 MiB download through the file manager to a consumer that acknowledges every chunk at
// once, and a 256 MiB upload through it, each against a plain loop of 64 KiB reads or writes
// over the same file in the same run. After the runs a table prints each throughput (fastest
// repetition), its ratio to the baseline and the throughput it must reach; the exit status is 1
// when one falls short. The files live in /dev/shm unless FILES_BENCH_DIR names another folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/queue.h"
#include "bench_report.h"
#include "remote/files/file_mgr.h"

namespace {

constexpr int64_t kFileSize = 256ll << 20;
constexpr size_t kBlock = 65536;

std::string scratch;  // folder of the benchmark's files
std::string source;   // the file that is read

// In memory when the system offers it, so that the figures show the manager's own cost rather
// than the disk's; FILES_BENCH_DIR picks another folder.
std::string scratchParent() {
  if (const char* d = std::getenv("FILES_BENCH_DIR"); d != nullptr && *d != '\0') return d;
  return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

void makeSource() {
  std::string tmpl = scratchParent() + "/files-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  scratch = tmpl;
  source = scratch + "/source.bin";
  int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<char> block(kBlock);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
  for (int64_t done = 0; done < kFileSize; done += kBlock) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
  }
  ::close(fd);
}

void removeScratch() {
  std::string cmd = "rm -rf '" + scratch + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", scratch.c_str());
}

void push(remote::FileMgr& mgr, uint8_t kind, std::vector<uint8_t> data) {
  (void)mgr.in().push(remote::InEvent{kind, std::move(data)}, {});
}

void request(remote::FileMgr& mgr, const std::string& json) {
  push(mgr, remote::kind::kFileRequest, std::vector<uint8_t>(json.begin(), json.end()));
}

double processCpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Throughput per second of CPU time spent by all threads of the process: the cost of the code
// itself, which a busy machine does not distort as much as the wall time.
struct CpuMeter {
  explicit CpuMeter(benchmark::State& s) : state(s), start(processCpuSeconds()) {}
  ~CpuMeter() {
    const double used = processCpuSeconds() - start;
    if (used > 0) {
      state.counters["cpu_bytes_per_second"] =
          static_cast<double>(state.iterations() * kFileSize) / used;
    }
  }
  benchmark::State& state;
  double start;
};

bool isReply(const remote::Message& m, std::string_view op) {
  if (m.empty() || m[0] != remote::kind::kFileReply) return false;
  std::string text(m.begin() + 1, m.end());
  return text.find("\"op\":\"" + std::string(op) + "\"") != std::string::npos;
}

void BM_PlainRead(benchmark::State& state) {
  CpuMeter cpu(state);
  std::vector<uint8_t> buf(kBlock);
  for (auto _ : state) {
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    int64_t total = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += n;
    ::close(fd);
    if (total != kFileSize) state.SkipWithError("short read");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_Download(benchmark::State& state) {
  CpuMeter cpu(state);
  for (auto _ : state) {
    std::stop_source session;
    base::BoundedQueue<remote::Message> out(4);
    auto mgr = remote::newFileMgr(session.get_token(), out);
    request(*mgr, R"({"op":"get","id":1,"path":")" + source + R"("})");
    int64_t got = 0;
    while (true) {
      auto m = out.pop({});
      if (!m) break;
      if ((*m)[0] == remote::kind::kDownloadChunk) {
        got += static_cast<int64_t>(m->size() - 5);
        request(*mgr, R"({"op":"ack","id":1,"bytes":)" + std::to_string(got) + "}");
      } else if (isReply(*m, "done") || isReply(*m, "error")) {
        break;
      }
    }
    if (got != kFileSize) state.SkipWithError("incomplete download");
    session.request_stop();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_PlainWrite(benchmark::State& state) {
  CpuMeter cpu(state);
  std::vector<uint8_t> buf(kBlock, 0x5a);
  const std::string dest = scratch + "/plain.bin";
  for (auto _ : state) {
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    for (int64_t done = 0; done < kFileSize; done += kBlock) {
      if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(kBlock)) {
        state.SkipWithError("write failed");
        break;
      }
    }
    ::close(fd);
    state.PauseTiming();
    ::unlink(dest.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_Upload(benchmark::State& state) {
  CpuMeter cpu(state);
  std::vector<uint8_t> block(kBlock, 0x5a);
  for (auto _ : state) {
    std::stop_source session;
    base::BoundedQueue<remote::Message> out(4);
    auto mgr = remote::newFileMgr(session.get_token(), out);
    bool done = false;
    std::jthread consumer([&] {
      while (auto m = out.pop({})) {
        if (isReply(*m, "done") || isReply(*m, "error")) {
          done = isReply(*m, "done");
          return;
        }
      }
    });
    request(*mgr, R"({"op":"put","id":1,"dir":")" + scratch + R"(","name":"up.bin","size":)" +
                      std::to_string(kFileSize) + "}");
    for (int64_t sent = 0; sent < kFileSize; sent += kBlock) {
      // What the connection's reader hands over: a fresh payload per message.
      std::vector<uint8_t> chunk(4 + kBlock);
      chunk[0] = 1;
      std::memcpy(chunk.data() + 4, block.data(), kBlock);
      push(*mgr, remote::kind::kUploadChunk, std::move(chunk));
    }
    consumer.join();
    if (!done) state.SkipWithError("upload failed");
    state.PauseTiming();
    session.request_stop();
    mgr.reset();
    ::unlink((scratch + "/up.bin").c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

BENCHMARK(BM_PlainRead)->Name("plain_read")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download)->Name("download")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWrite)->Name("plain_write")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Upload)->Name("upload")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::initBenchmarks(argc, argv)) return 1;
  makeSource();
  bench::FastestReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  removeScratch();

  struct Target {
    const char* what;
    std::string measured, baseline;
    double minBytesPerSecond;
  };
  const Target targets[] = {
      {"download, 256 MiB, immediate acks", "download", "plain_read", 1e9},
      {"upload, 256 MiB", "upload", "plain_write", 5e8},
  };
  bench::Verdicts verdicts(
      "Fastest repetition of each, GB/s of wall time (the target); CPU: bytes per second of CPU\n"
      "time used by all threads of the process.");
  for (const auto& t : targets) {
    const auto* m = rep.find(t.measured);
    const auto* b = rep.find(t.baseline);
    if (!m || !b) continue;
    auto rate = [](const bench::Fastest& f, const char* key) {
      auto it = f.counters.find(key);
      return it == f.counters.end() ? 0.0 : it->second;
    };
    const double wall = rate(*m, "bytes_per_second"), base = rate(*b, "bytes_per_second");
    char note[128];
    std::snprintf(note, sizeof note, "baseline %.2f GB/s (ratio %.3f), cpu %.2f / %.2f GB/s",
                  base / 1e9, base > 0 ? wall / base : 0, rate(*m, "cpu_bytes_per_second") / 1e9,
                  rate(*b, "cpu_bytes_per_second") / 1e9);
    verdicts.atLeast(std::string(t.what) + " (GB/s)", wall / 1e9, t.minBytesPerSecond / 1e9, note);
  }
  benchmark::Shutdown();
  return verdicts.print();
}
