#include "core/engines/llm/build_choice.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "core/engines/gpu.hpp"
#include "core/engines/llm/builds.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/store/archive.hpp"
#include "core/store/install.hpp"
#include "core/store/manifest.hpp"
#include "core/store/markers.hpp"

namespace vurn_core::engines::llm {

namespace fs = std::filesystem;
using store::UnusableMark;

namespace {

constexpr const char* kTarget = "vurn_core::engines::llm";
constexpr const char* kCapability = "engines";

bool matches(const UnusableMark& m, const std::string& variant, const std::string& sha) {
  return m.variant == variant && (!m.sha256 || *m.sha256 == sha);
}

std::string names_of(const std::vector<UnusableMark>& list) {
  std::string out = "[";
  for (const auto& m : list) {
    if (out.size() > 1) out += ", ";
    out += "\"" + m.variant + "\"";
  }
  return out + "]";
}

struct Start {
  std::size_t gpu_candidates = 0;
  std::optional<std::string> driver;
};

// Runs `f` on the blocking pool; `fallback` when it fails.
template <class F, class T>
boost::asio::awaitable<T> blocking_or(F f, T fallback) {
  try {
    co_return co_await runtime::spawn_blocking(std::move(f));
  } catch (const std::exception&) {
    co_return fallback;
  }
}

}  // namespace

boost::asio::awaitable<Result<std::optional<std::string>, CoreError>> choose_engine_build(
    std::shared_ptr<EngineContext> engines, fs::path root, std::shared_ptr<http::Client> client) {
  auto permit = co_await engines->engine_build_lock()->acquire();
  gpu::GpuProbe& probe = engines->gpu();
  const fs::path dir = builds::llama_build_dir(root);
  const std::optional<std::string> pin = engines->store()->engine_build_pin();

  Start start;
  if (!pin) {
    auto look = [&probe, &engines] {
      Start s;
      for (const auto& c : engines->store()->engine_build_candidates())
        if (!c.empty()) ++s.gpu_candidates;
      s.driver = probe.gpu_driver_description();
      return s;
    };
    start = co_await blocking_or(std::move(look), Start{});
  }
  auto read_build = [dir] { return store::read_artifact_build(dir); };
  const std::optional<std::string> before = co_await blocking_or(read_build, std::optional<std::string>());

  std::vector<UnusableMark> failures;
  std::vector<UnusableMark> skip;
  bool passed = false;
  for (std::size_t attempt = 0; attempt <= start.gpu_candidates && !passed; ++attempt) {
    // 1. The skip list: the recorded builds in force, then this choice's failures.
    skip.clear();
    if (!pin) {
      auto load = [root, driver = start.driver] { return builds::unusable_skip_keys(root, driver); };
      skip = co_await blocking_or(std::move(load), std::vector<UnusableMark>());
    }
    for (const auto& f : failures)
      if (std::find(skip.begin(), skip.end(), f) == skip.end()) skip.push_back(f);

    // 2. Install.
    auto installed = co_await store::install_engine_build(engines->store(), client, kCapability, "llama-cpp", dir,
                                                          skip, store::extract_all_flat);
    if (!installed) co_return fail(std::move(installed).error());

    // 3. Another build than before: the GPU figures are those of the old one.
    const std::optional<std::string> now = co_await blocking_or(read_build, std::optional<std::string>());
    if (!(now && before && *now == *before)) {
      auto clear = [&probe] {
        probe.clear_gpu_cache();
        return true;
      };
      (void)co_await blocking_or(std::move(clear), false);
    }

    // 4. A pinned build stays without a check.
    if (pin) {
      passed = true;
      break;
    }

    // 5, 6. The store had nothing else: the installed build is one this device couldn't run.
    const std::string variant(store::build_variant(now.value_or("")));
    auto read_sha = [dir] { return store::read_artifact_checksum(dir).value_or(""); };
    const std::string sha = co_await blocking_or(std::move(read_sha), std::string());
    if (!skip.empty() &&
        std::any_of(skip.begin(), skip.end(), [&](const UnusableMark& m) { return matches(m, variant, sha); })) {
      LOG_WARN(
          kTarget,
          "no other engine build could be fetched; starting the installed one, which this device couldn't run "
          "before",
          {"build", variant});
      passed = true;
      break;
    }

    // 7-9. The GPU check.
    auto check = [&probe, dir, variant, sha, driver = start.driver] {
      return builds::check_build(probe, dir, variant, sha, driver);
    };
    const builds::BuildCheck result = co_await blocking_or(std::move(check), builds::BuildCheck{});
    switch (result.outcome) {
      case builds::BuildCheck::Outcome::Passed: passed = true; break;
      case builds::BuildCheck::Outcome::GpuFailure: {
        LOG_WARN(kTarget, "this engine build can't use the GPU here; trying the next", {"build", variant},
                 {"why", result.why});
        auto save = [root, variant, sha, driver = start.driver, why = result.why]() -> Result<void, CoreError> {
          return builds::save_unusable_builds(root, variant, sha, driver, why);
        };
        Result<void, CoreError> saved = fail(CoreError::other("the save did not run"));
        try {
          saved = co_await runtime::spawn_blocking(std::move(save));
        } catch (const std::exception& e) {
          saved = fail(CoreError::other(e.what()));
        }
        if (!saved)
          LOG_WARN(kTarget, "unusable engine build not kept; it's checked again at the next start",
                   {"error", saved.error()});
        failures.push_back({variant, std::nullopt});
        break;
      }
      case builds::BuildCheck::Outcome::Failed:
        LOG_WARN(kTarget,
                 "this engine build couldn't list its GPUs; trying the next, and this one again at the next start",
                 {"build", variant}, {"why", result.why});
        failures.push_back({variant, std::nullopt});
        break;
    }
  }
  if (!passed) LOG_WARN(kTarget, "no engine build passed its GPU check; starting the last one fetched");

  auto swap =
      co_await store::install_engine_build(engines->store(), client, kCapability, "llama-swap",
                                           builds::llm_engine_dir(root), std::nullopt, store::extract_all_flat);
  if (!swap) co_return fail(std::move(swap).error());

  const std::optional<std::string> chosen = co_await blocking_or(read_build, std::optional<std::string>());
  LOG_INFO(kTarget, "model engine build", {"build", chosen.value_or("unknown")},
           {"driver", start.driver.value_or("none")}, {"pinned", pin.has_value()}, {"skipped", names_of(skip)});
  co_return chosen;
}

boost::asio::awaitable<Result<void, CoreError>> prepare_llm_engine(std::shared_ptr<EngineContext> engines,
                                                                   fs::path root,
                                                                   std::shared_ptr<http::Client> client) {
  auto chosen = co_await choose_engine_build(engines, root, std::move(client));
  if (!chosen) co_return fail(std::move(chosen).error());
  auto read = [probe = engines->gpu_probe(), dir = builds::llama_build_dir(root)] {
    probe->read_gpu_memory(dir, gpu::kProbeMinAge);
  };
  try {
    co_await runtime::spawn_blocking(std::move(read));
  } catch (const std::exception& e) {
    co_return fail(CoreError::other(std::string("GPU check failed: ") + e.what()));
  }
  co_return Result<void, CoreError>{};
}

}  // namespace vurn_core::engines::llm
