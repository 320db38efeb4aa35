// What every benchmark program shares: Google Benchmark's start (every benchmark repeated three
// times; flags given on the command line still win), a reporter that keeps the fastest
// repetition of each benchmark, and the verdict table that ends each program: one row per figure
// with its limit, and an exit status of 1 when one misses it. Figures are ratios to a baseline
// measured in the same run wherever one exists, so that the machine's speed does not decide.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// False on a flag Google Benchmark does not know (it has reported it).
inline bool initBenchmarks(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=3";
  args.insert(args.begin() + 1, reps.data());  // later flags win
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  return !benchmark::ReportUnrecognizedArguments(n, args.data());
}

// The fastest repetition of one benchmark: seconds of real and CPU time per iteration, and its
// counters (rates as Google Benchmark computed them for that repetition).
struct Fastest {
  double real = 0;
  double cpu = 0;
  std::map<std::string, double> counters;
};

// Console output, and the fastest repetition of every benchmark by its name (the function name
// given with ->Name() or BENCHMARK_CAPTURE's "BM_x/label").
class FastestReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      const double n = static_cast<double>(r.iterations);
      Fastest f{r.real_accumulated_time / n, r.cpu_accumulated_time / n, {}};
      for (const auto& [k, c] : r.counters) f.counters[k] = c.value;
      auto [it, fresh] = fastest_.emplace(r.run_name.function_name, f);
      if (!fresh && f.real < it->second.real) it->second = f;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const Fastest* find(const std::string& name) const {
    auto it = fastest_.find(name);
    return it == fastest_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Fastest> fastest_;
};

// The verdict table. A row holds a figure, the limit it must stay under (or, for a rate, reach),
// and a few words on what was measured against what.
class Verdicts {
 public:
  explicit Verdicts(std::string title) : title_(std::move(title)) {}

  void atMost(std::string what, double value, double limit, std::string note = {}) {
    rows_.push_back({std::move(what), value, limit, false, std::move(note)});
  }
  void atLeast(std::string what, double value, double limit, std::string note = {}) {
    rows_.push_back({std::move(what), value, limit, true, std::move(note)});
  }
  // A figure shown for information, judged by nothing.
  void shown(std::string what, double value, std::string note = {}) {
    rows_.push_back({std::move(what), value, 0, false, std::move(note), true});
  }

  // Prints the table; 0 when every row keeps its limit, else 1.
  int print() const {
    std::printf("\n%s\n", title_.c_str());
    size_t width = 10;
    for (const auto& r : rows_) width = std::max(width, r.what.size());
    bool failed = false;
    for (const auto& r : rows_) {
      if (r.shown) {
        std::printf("%-*s %12.3f %13s  %-6s %s\n", static_cast<int>(width), r.what.c_str(), r.value,
                    "", "", r.note.c_str());
        continue;
      }
      const bool ok = r.atLeast ? r.value >= r.limit : r.value <= r.limit;
      failed |= !ok;
      std::printf("%-*s %12.3f %s %10.3f  %-6s %s\n", static_cast<int>(width), r.what.c_str(),
                  r.value, r.atLeast ? ">=" : "<=", r.limit, ok ? "ok" : "MISSED", r.note.c_str());
    }
    return failed ? 1 : 0;
  }

 private:
  struct Row {
    std::string what;
    double value;
    double limit;
    bool atLeast;
    std::string note;
    bool shown = false;
  };
  std::string title_;
  std::vector<Row> rows_;
};

}  // namespace bench
