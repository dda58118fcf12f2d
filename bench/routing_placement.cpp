// Placement of one request against a routing policy of rules with 5 conditions each, every rule
// with a chain of 5 cloud steps; the last rule is the one in force, so judging the rules means
// evaluating every condition. The default has as many steps (the device and 5 cloud backups), so
// that every case places the same 6 destinations. Run with 1 and 4 threads contending for the
// routing state's lock. "Place" is the whole of route_request with 50 rules; "PlaceByRules" the
// same with 0 to 101 rules (with none, the default is placed), which costs the same at every
// size, since the rules are judged when the signals change and a request reads the result;
// "JudgeUnderLock" is a telemetry round's judging of the 50 rules and its reading of the rule in
// force, under the lock; "ConditionsByName" evaluates the same 250 conditions from the document,
// looking every signal up by its name, as a baseline for the compiled conditions the judging uses.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json/json.hpp"
#include "core/routing/placement.hpp"

namespace {

using namespace vurn_core::routing;
using vurn_core::policy::RouteKeys;

// The cloud steps of every rule's chain and of the default's backups; a placement is the device,
// then these.
constexpr int kCloudSteps = 5;
constexpr std::size_t kPlaced = kCloudSteps + 1;

// The kCloudSteps cloud destinations of a chain or of the backups, each a key of its own and a
// model named `model` and its number.
std::string cloud_steps(const std::string& model) {
  std::string steps;
  for (int s = 0; s < kCloudSteps; ++s) {
    steps += std::string(s ? "," : "") + R"({"kind":"key","key_id":"k)" + std::to_string(s) +
             R"(","provider":"openai","model":")" + model + std::to_string(s) + R"("})";
  }
  return steps;
}

std::string policy_text(int count) {
  std::string rules;
  for (int r = 0; r < count; ++r) {
    std::string conditions;
    const char* signals[] = {"device.cpu_pct", "device.ram_headroom_gb", "device.gpu_pct", "device.power",
                             "device.temp_c"};
    for (int c = 0; c < 5; ++c) {
      std::string value = c == 3 ? R"("mains")" : c == 4 ? (r == count - 1 ? "60" : "95") : "1";
      const char* op = c == 3 ? "==" : c == 4 ? ">" : ">=";
      conditions += std::string(c ? "," : "") + R"({"signal":")" + signals[c] + R"(","op":")" + op +
                    R"(","value":)" + value + "}";
    }
    rules += std::string(r ? "," : "") + R"({"id":"rule-)" + std::to_string(r) +
             R"(","name":"n","match":{"any":[{"all":[)" + conditions +
             R"(]}]},"hold_minutes":0,"to":{"kind":"device"},"chain":[)" + cloud_steps("gpt-step-") +
             R"(],"exit":"leaves"})";
  }
  return R"({"policy_id":"bench","policy_source":"pinned","revision":"1","default":{"kind":"device"},"default_backups":[)" +
         cloud_steps("gpt-backup-") + R"(],"rules":[)" + rules + "]}";
}

struct World {
  SharedRoutingState state;
  RouteKeys keys;
  Signals signals;
  std::optional<std::string> in_force;  // the last rule's id; none when the default is placed
  explicit World(int rules) {
    if (rules > 0) in_force = "rule-" + std::to_string(rules - 1);
    auto v = vurn_core::json::parse(policy_text(rules));
    auto doc = vurn_core::policy::deserialize_routing_policy(*v, vurn_core::policy::Mode::Value);
    (void)apply_routing_policy(*state.lock(), std::move(*doc));
    for (int s = 0; s < kCloudSteps; ++s)
      keys.provider_keys["k" + std::to_string(s)] = "sk-bench-key-" + std::to_string(s);
    signals.set(Signal::CpuPct, 50.0);
    signals.set(Signal::RamHeadroomGb, 8.0);
    signals.set(Signal::GpuPct, 30.0);
    signals.set(Signal::Power, std::string("mains"));
    signals.set(Signal::TempC, 70.0);
  }
};

// The 6 destinations of the rule in force, or of the default when there are no rules.
bool placed(const World& w, const auto& r) {
  return r && r->size() == kPlaced && r->front().rule_id == w.in_force && r->back().rule_id == w.in_force;
}

World& world(int rules = 50) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<World>> worlds;
  std::lock_guard lock(mu);
  auto& w = worlds[rules];
  if (!w) w = std::make_unique<World>(rules);
  return *w;
}

void Place(benchmark::State& st) {
  World& w = world();
  const auto now = std::chrono::steady_clock::now();
  for (auto _ : st) {
    auto r = route_request(w.keys, w.state, w.signals, now);
    if (!placed(w, r)) st.SkipWithError("unexpected placement");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(Place)->Threads(1)->Threads(4)->UseRealTime();

void PlaceByRules(benchmark::State& st) {
  World& w = world(static_cast<int>(st.range(0)));
  const auto now = std::chrono::steady_clock::now();
  for (auto _ : st) {
    auto r = route_request(w.keys, w.state, w.signals, now);
    if (!placed(w, r)) st.SkipWithError("unexpected placement");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(PlaceByRules)->ArgName("rules")->Arg(0)->Arg(1)->Arg(11)->Arg(51)->Arg(101);

void JudgeUnderLock(benchmark::State& st) {
  World& w = world();
  const auto now = std::chrono::steady_clock::now();
  for (auto _ : st) {
    auto lock = w.state.lock();
    update_rule_holds(*lock, now, w.signals);
    auto rule = first_active_rule(*lock, now);
    benchmark::DoNotOptimize(rule);
  }
}
BENCHMARK(JudgeUnderLock)->Threads(1)->Threads(4)->UseRealTime();

void ConditionsByName(benchmark::State& st) {
  World& w = world();
  const auto* doc = w.state.lock()->document();
  for (auto _ : st) {
    std::size_t holding = 0;
    for (const auto& rule : doc->rules) {
      for (const auto& group : rule.match.any) {
        bool all = true;
        for (const auto& c : group.all) all = all && condition_holds(c, w.signals);
        holding += all ? 1 : 0;
      }
    }
    benchmark::DoNotOptimize(holding);
  }
}
BENCHMARK(ConditionsByName);

}  // namespace

BENCHMARK_MAIN();
