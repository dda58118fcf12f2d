#pragma once

// The one stand-in of the engine interface (engines::Engine) for tests of what drives engines:
// it names itself and its kind, and its applies do what the test scripts in its shared record:
// succeed (the engine then runs while it serves something), fail with a given error, or wait for a
// release. It counts what was asked of it.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engines/engine_set.hpp"
#include "core/runtime/sync.hpp"
#include "core/state/desired.hpp"

namespace vurn_test {

class ScriptedEngine final : public vurn_core::engines::Engine {
 public:
  struct Shared {
    std::mutex mu;
    std::deque<std::optional<std::string>> results;  // each apply takes one: none succeeds
    std::atomic<int> applies{0}, finished_applies{0}, stops{0}, healths{0}, cancelled{0};
    std::atomic<bool> running{false}, hold{false}, idle{false};
    std::atomic<bool> store_failures{false};  // each failure is the model store's
    // When set, each apply that has no scripted result does this instead (before the test starts
    // the engine task: the task's applies read it unguarded).
    std::function<vurn_core::engines::EngineJob()> work;
    vurn_core::runtime::Notify release;
    std::vector<std::size_t> applied_sizes;
    std::vector<std::string> load_aheads;
  };

  explicit ScriptedEngine(std::shared_ptr<Shared> s, const char* name = "llm",
                          const char* kind = "language_model")
      : s_(std::move(s)), name_(name), kind_(kind) {}

  const char* name() const override { return name_; }
  bool serves(std::string_view kind) const override { return kind == kind_; }
  vurn_core::engines::EngineJob apply(vurn_core::engines::PipelineRefs pipelines, std::filesystem::path,
                                      std::shared_ptr<vurn_core::http::Client>) override {
    auto s = s_;
    ++s->applies;
    {
      std::lock_guard lk(s->mu);
      s->applied_sizes.push_back(pipelines.size());
    }
    struct Count {
      Shared* s;
      bool done = false;
      ~Count() {
        if (!done) ++s->cancelled;
      }
    } count{s.get()};
    if (s->hold) co_await s->release.notified();
    std::optional<std::string> r;
    {
      std::lock_guard lk(s->mu);
      if (!s->results.empty()) {
        r = s->results.front();
        s->results.pop_front();
      }
    }
    if (!r && s->work) {
      auto done = co_await s->work();
      count.done = true;
      ++s->finished_applies;
      co_return done;
    }
    count.done = true;
    ++s->finished_applies;
    if (r && s->store_failures) co_return vurn_core::fail(vurn_core::CoreError::artifact_store(*r));
    if (r) co_return vurn_core::fail(vurn_core::CoreError::other(*r));
    s->running = !pipelines.empty();
    co_return vurn_core::Result<void, vurn_core::CoreError>{};
  }
  std::optional<vurn_core::engines::EngineJob> fetch_ahead(std::filesystem::path,
                                                           std::shared_ptr<vurn_core::http::Client>) override {
    return std::nullopt;
  }
  std::optional<vurn_core::engines::EngineJob> load_ahead(std::string alias) override {
    return [](std::shared_ptr<Shared> s, std::string alias) -> vurn_core::engines::EngineJob {
      std::lock_guard lk(s->mu);
      s->load_aheads.push_back(alias);
      co_return vurn_core::Result<void, vurn_core::CoreError>{};
    }(s_, std::move(alias));
  }
  void set_served_pipelines(std::set<std::string>) override {}
  vurn_core::engines::EngineHealth health(const vurn_core::engines::PipelineRefs& pipelines) override {
    ++s_->healths;
    vurn_core::engines::EngineHealth h;
    h.kind = name_;
    h.running = s_->running;
    for (const auto* p : pipelines) h.models.push_back(vurn_core::state::desired::serving_alias(*p));
    return h;
  }
  bool is_running() override { return s_->running; }
  bool is_idle() override { return s_->idle; }
  bool is_degraded() override { return false; }
  boost::asio::awaitable<void> stop() override {
    ++s_->stops;
    s_->running = false;
    co_return;
  }

 private:
  std::shared_ptr<Shared> s_;
  const char* name_;
  const char* kind_;
};

}  // namespace vurn_test
