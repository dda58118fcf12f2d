#pragma once

// A coding app's integration for the connection engine's tests: it connects by setting "model"
// (and "provider" = "tessaryn") in one JSON file of its own through the engine's journal, puts it
// back through the records, and answers the part and running questions from flags the test sets.
// Every call is counted.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/connect/apply.hpp"
#include "core/connect/apps/claude_code/entry.hpp"
#include "core/connect/apps/codex/entry.hpp"
#include "core/connect/apps/opencode/entry.hpp"
#include "core/connect/integration.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/waiting.hpp"

namespace vurn_test {

using vurn_core::Result;

class FakeIntegration : public vurn_core::connect::Integration {
 public:
  using Path = std::filesystem::path;
  // The base keeps a reference to `clock`, which is constructed before anything reads it.
  FakeIntegration(const vurn_core::connect::AppDescriptor& d, Path config)
      : Integration(d, clock), d_(d), config_(std::move(config)) {}

  // What the test steers.
  // The clock of the waiting changes it leaves.
  mutable vurn_core::runtime::ManualClock clock;
  // The log the waiting changes it leaves are noted in.
  mutable vurn_core::connect::ChangeLog changes{clock};
  std::atomic<bool> closed{true};
  // False: the app is not on this computer.
  std::atomic<bool> installed{true};
  std::atomic<bool> fail_connect{false};
  std::atomic<bool> fail_untick{false};
  // The apply of a waiting change takes pending.lock itself (what an integration must not do).
  std::atomic<bool> locks_pending_in_apply{false};
  std::optional<vurn_core::CoreError> connect_error;
  // What was asked.
  std::atomic<int> connects{0}, disconnects{0}, applies{0}, unticks{0}, reticks{0};
  std::optional<vurn_core::CoreError> pending_lock_error;  // what the apply's own lock got
  mutable std::mutex mutex;
  std::vector<vurn_core::connect::ConnectOptions> connect_options;

  const Path& config() const { return config_; }
  // The agent's address a connect writes as "baseURL" beside the model (empty: none written).
  void set_base_url(std::string url) {
    std::lock_guard lock(mutex);
    base_url_ = std::move(url);
  }

  bool is_installed() const override { return installed; }
  Result<vurn_core::connect::ChangeReport, vurn_core::CoreError> connect_integration(
      const vurn_core::connect::JobContext& job, const Path& root,
      const std::vector<vurn_core::connect::OfferedModel>& served,
      const vurn_core::connect::ConnectOptions& options) const override {
    auto& self = const_cast<FakeIntegration&>(*this);
    ++self.connects;
    {
      std::lock_guard lock(mutex);
      self.connect_options.push_back(options);
    }
    if (fail_connect) return vurn_core::fail(connect_error ? *connect_error : vurn_core::CoreError::io_errno(EIO));
    auto model = vurn_core::connect::resolve_app_model(served, options.model);
    if (!model) return vurn_core::fail(std::move(model).error());
    std::vector<vurn_core::connect::KeyEdit> edits{{{"provider"}, vurn_core::json::Value("tessaryn")},
                                                   {{"model"}, vurn_core::json::Value(*model)}};
    {
      std::lock_guard lock(mutex);
      if (!base_url_.empty()) edits.push_back({{"baseURL"}, vurn_core::json::Value(base_url_)});
    }
    auto applied =
        vurn_core::connect::apply_app_config_change(job, root, d_.id, config_, edits, *model, options.context);
    if (!applied) return vurn_core::fail(std::move(applied).error());
    vurn_core::connect::ChangeReport report;
    report.lines.push_back(std::string(d_.display_name) + " connected");
    return report;
  }
  Result<vurn_core::connect::ChangeReport, vurn_core::CoreError> disconnect_integration(
      const vurn_core::connect::JobContext& job, const Path& root, const vurn_core::connect::Projects&,
      bool force) const override {
    auto& self = const_cast<FakeIntegration&>(*this);
    ++self.disconnects;
    if (!closed && !force) {
      auto p = vurn_core::connect::new_pending(std::string(d_.id), vurn_core::connect::PendingChange::disconnect(),
                                               const_cast<vurn_core::runtime::ManualClock&>(clock));
      if (auto held = vurn_core::connect::record_pending_change(job, root, changes, p); !held)
        return vurn_core::fail(held.error());
      vurn_core::connect::ChangeReport report;
      report.later_lines.push_back("later");
      return report;
    }
    auto undone = vurn_core::connect::undo_app_records(job, root, d_.id, config_);
    if (!undone) return vurn_core::fail(std::move(undone).error());
    vurn_core::connect::ChangeReport report;
    report.lines.push_back(std::string(d_.display_name) + " disconnected");
    return report;
  }
  std::string config_location(const std::optional<std::string>&) const override { return config_.string(); }
  bool is_running() const override { return !closed; }
  std::vector<std::uint32_t> running_pids() const override { return {}; }
  std::pair<std::string, std::string> desktop_app() const override { return {"app", std::string(d_.display_name)}; }
  Result<vurn_core::connect::Preview, vurn_core::CoreError> preview_config(
      const vurn_core::connect::PreviewTarget&, const vurn_core::connect::ConnectOptions&) const override {
    return vurn_core::connect::Preview{};
  }
  std::optional<std::string> configured_model(const vurn_core::json::Value& document) const override {
    const auto* m = document.is_object() ? document.find("model") : nullptr;
    if (!m || !m->is_string()) return std::nullopt;
    return std::string(m->as_string());
  }
  // Brings "model" to the first offered model when the one written is no longer offered.
  Result<std::optional<std::vector<vurn_core::connect::KeyEdit>>, vurn_core::CoreError> rewrite_for_models(
      const vurn_core::connect::JobContext& job, const Path&, const vurn_core::json::Value& written,
      const vurn_core::json::Value&, const std::vector<vurn_core::connect::OfferedModel>& served,
      std::optional<std::uint32_t>, const std::optional<std::string>&) const override {
    if (served.empty()) return std::optional<std::vector<vurn_core::connect::KeyEdit>>{};
    auto now = configured_model(written);
    if (now && vurn_core::connect::find_offered(served, *now)) {
      return std::optional<std::vector<vurn_core::connect::KeyEdit>>{std::vector<vurn_core::connect::KeyEdit>{}};
    }
    return std::optional<std::vector<vurn_core::connect::KeyEdit>>{
        std::vector<vurn_core::connect::KeyEdit>{{{"model"}, vurn_core::json::Value(served.front().name)}}};
  }
  std::optional<std::string> part_of_document(const vurn_core::json::Value& document) const override {
    if (d_.id != "claude") return std::nullopt;
    return std::string("code");
  }
  bool part_closed_for(const vurn_core::connect::JobContext& job, const Path&, std::string_view,
                       const Path&) const override {
    return closed;
  }
  bool part_closed(const vurn_core::connect::JobContext& job, const Path&,
                   const std::optional<std::string>&) const override {
    return closed;
  }
  std::chrono::seconds recheck_interval(const std::optional<std::string>& part) const override {
    return d_.id == "claude" && part == std::optional<std::string>("code") ? std::chrono::seconds(15)
                                                                           : std::chrono::seconds(5);
  }
  Result<vurn_core::connect::ChangeReport, vurn_core::CoreError> apply_waiting_change(
      const vurn_core::connect::JobContext& job, const Path& root,
      const std::vector<vurn_core::connect::OfferedModel>& served,
      const vurn_core::connect::Pending& pending) const override {
    auto& self = const_cast<FakeIntegration&>(*this);
    ++self.applies;
    if (locks_pending_in_apply) {
      auto lock = vurn_core::connect::lock_pending_changes(root);
      if (!lock) {
        self.pending_lock_error = lock.error();
        return vurn_core::fail(lock.error());
      }
    }
    if (pending.change.kind == vurn_core::connect::PendingChange::Kind::Disconnect) {
      auto undone = vurn_core::connect::undo_app_records(job, root, d_.id, config_);
      if (!undone) return vurn_core::fail(std::move(undone).error());
      return vurn_core::connect::ChangeReport{};
    }
    return Integration::apply_waiting_change(job, root, served, pending);
  }
  Result<vurn_core::connect::ChangeReport, vurn_core::CoreError> retick_app(
      const vurn_core::connect::JobContext& job, const Path& root,
      const std::vector<vurn_core::connect::OfferedModel>& served,
      const vurn_core::connect::ConnectOptions& options,
      const std::vector<vurn_core::connect::PausedFile>& files) const override {
    ++const_cast<FakeIntegration&>(*this).reticks;
    return connect_integration(job, root, served, options);
  }
  bool unticks_without_model() const override { return d_.id != "claude"; }
  Result<void, vurn_core::CoreError> untick_app(const vurn_core::connect::JobContext& job, const Path& root,
                                                const vurn_core::connect::Record& record) const override {
    ++const_cast<FakeIntegration&>(*this).unticks;
    if (fail_untick) return vurn_core::fail(vurn_core::CoreError::io_errno(EACCES));
    return Integration::untick_app(job, root, record);
  }

 private:
  const vurn_core::connect::AppDescriptor& d_;
  Path config_;
  std::string base_url_;
};

// A registry of fakes for the three apps, each with its file under `home`.
struct FakeAppsRegistry {
  std::shared_ptr<FakeIntegration> opencode, claude, codex;
  vurn_core::connect::Registry registry;

  explicit FakeAppsRegistry(const std::filesystem::path& home)
      : opencode(std::make_shared<FakeIntegration>(vurn_core::connect::apps::opencode::descriptor(),
                                                   home / "opencode.json")),
        claude(std::make_shared<FakeIntegration>(vurn_core::connect::apps::claude_code::descriptor(),
                                                 home / "claude.json")),
        codex(
            std::make_shared<FakeIntegration>(vurn_core::connect::apps::codex::descriptor(), home / "codex.json")),
        registry({opencode, claude, codex}) {}
};

inline vurn_core::connect::OfferedModel offered(std::string name, std::optional<std::uint32_t> context = std::nullopt,
                                                std::optional<bool> tools = std::nullopt) {
  vurn_core::connect::OfferedModel m;
  m.name = std::move(name);
  m.context = context;
  m.tools = tools;
  return m;
}

}  // namespace vurn_test
