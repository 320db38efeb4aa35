// Google Benchmark's start for the programs that compare against a baseline: every benchmark is
// repeated three times (the tables use the fastest repetition); flags given on the command line
// still win.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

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
