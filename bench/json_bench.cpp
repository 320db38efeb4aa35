// What a peer's JSON costs the agent: control messages (kind 21) and file requests (kind 23) as
// the host decodes them, and the generic parse every signalling message goes through, each for
// a normal message and for the worst texts a peer can send (8 MiB: one object of about 800,000
// members, nesting 8 MiB deep, an array of 4 million numbers, one long string; the same shapes
// at the size limit; and the text that makes the most work the limits let through). After the
// runs a table judges each worst case against the normal message of the same decoder, measured
// in the same run (fastest repetition, CPU time, so that a busy machine does not decide): a text
// over the size limit must cost at most kRejectedLimit times the normal message (it is refused
// before it is parsed), and an accepted text at most kPerByteLimit times the normal message's
// cost per byte (the limits keep every decoder linear in the text). The exit status is 1 when
// one does not. For comparison, "unbounded_ordered_json" parses objects of growing size the way
// every decoder did before the limits.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench_report.h"
#include "remote/protocol/protocol.h"

namespace {

constexpr size_t kPeerMax = 8 * 1024 * 1024;  // the largest message the host reads

std::string members(size_t n) {
  std::string s = "{";
  for (size_t i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return s + "}";
}

// Members up to about `bytes` of text.
std::string objectOf(size_t bytes) {
  std::string s = "{";
  for (size_t i = 0; s.size() + 16 < bytes; ++i) {
    s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  }
  return s + "}";
}

std::string nested(size_t bytes) {
  return std::string(bytes / 2, '[') + std::string(bytes / 2, ']');
}

std::string numbers(size_t bytes) {
  std::string s = "[0";
  while (s.size() + 3 < bytes) s += ",0";
  return s + "]";
}

std::string longString(size_t bytes) {
  return "{\"cmd\":\"" + std::string(bytes - 11, 'x') + "\"}";
}

// The most work the default limits let through: a text at the size limit made of objects at
// the member limit, up to the value limit.
std::string atTheLimits() {
  const base::json::Limits l;
  std::string s = "[";
  size_t values = 1;
  while (values + l.maxMembers + 1 <= l.maxValues) {
    std::string obj = members(l.maxMembers);
    if (s.size() + obj.size() + 2 > l.maxBytes) break;
    s += (values > 1 ? "," : "") + obj;
    values += l.maxMembers + 1;
  }
  return s + "]";
}

struct Input {
  const char* name;
  std::string text;
};

const std::vector<Input>& inputs() {
  static const std::vector<Input> kAll = {
      {"object_800k_members", objectOf(kPeerMax)},
      {"nested_8MiB", nested(kPeerMax)},
      {"array_4M_numbers", numbers(kPeerMax)},
      {"string_8MiB", longString(kPeerMax)},
      {"object_64KiB", objectOf(base::json::Limits{}.maxBytes)},
      {"nested_64KiB", nested(base::json::Limits{}.maxBytes)},
      {"string_64KiB", longString(base::json::Limits{}.maxBytes)},
      {"at_the_limits", atTheLimits()},
  };
  return kAll;
}

remote::Bytes bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void runControl(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(remote::decodeControl(bytesOf(text)));
}
void runFileReq(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(remote::decodeFileReq(bytesOf(text)));
}
void runParse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(base::json::parseObject(text));
}

const std::string kControl = R"({"cmd":"quality","value":70})";
const std::string kFileReq =
    R"({"op":"get","id":17,"path":"/Users/anna/Documents/Bericht 2026.pdf"})";
const std::string kSignal =
    R"({"type":"session.request","sessionId":"8f14e45fceea167a5a36dedd4bea2543",)"
    R"("technician":"Max Mustermann","remote":{"server":"https://relay.example",)"
    R"("token":"0123456789abcdef0123456789abcdef"}})";

struct Decoder {
  const char* name;
  void (*run)(benchmark::State&, const std::string&);
  const std::string* normal;
};
const Decoder kDecoders[] = {
    {"control", runControl, &kControl},
    {"file_request", runFileReq, &kFileReq},
    {"signalling", runParse, &kSignal},
};

void registerAll() {
  for (const auto& d : kDecoders) {
    const std::string* normal = d.normal;
    auto run = d.run;
    benchmark::RegisterBenchmark((std::string(d.name) + "/normal").c_str(),
                                 [=](benchmark::State& s) { run(s, *normal); })
        ->Unit(benchmark::kMicrosecond);
    for (const auto& in : inputs()) {
      const std::string* text = &in.text;
      benchmark::RegisterBenchmark((std::string(d.name) + "/" + in.name).c_str(),
                                   [=](benchmark::State& s) { run(s, *text); })
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

void BM_UnboundedOrderedJson(benchmark::State& state) {
  const std::string text = members(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        base::json::Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false));
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_UnboundedOrderedJson)
    ->Name("unbounded_ordered_json")
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  if (!bench::initBenchmarks(argc, argv)) return 1;
  bench::FastestReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);

  constexpr double kRejectedLimit = 2;
  constexpr double kPerByteLimit = 3;
  const size_t maxBytes = base::json::Limits{}.maxBytes;
  bench::Verdicts verdicts(
      "Fastest repetition of each, CPU time: a refused text against the normal message, an\n"
      "accepted one per byte against the normal message per byte.");
  for (const auto& d : kDecoders) {
    const auto* normal = rep.find(std::string(d.name) + "/normal");
    if (!normal) continue;
    const double normalPerByte = normal->cpu / static_cast<double>(d.normal->size());
    for (const auto& in : inputs()) {
      const std::string name = std::string(d.name) + "/" + in.name;
      const auto* worst = rep.find(name);
      if (!worst) continue;
      char note[96];
      std::snprintf(note, sizeof note, "%.2f us, normal %.2f us", worst->cpu * 1e6,
                    normal->cpu * 1e6);
      if (in.text.size() > maxBytes) {
        verdicts.atMost(name + " (refused)", worst->cpu / normal->cpu, kRejectedLimit, note);
      } else {
        verdicts.atMost(name + " (per byte)",
                        worst->cpu / static_cast<double>(in.text.size()) / normalPerByte,
                        kPerByteLimit, note);
      }
    }
  }
  benchmark::Shutdown();
  return verdicts.print();
}
