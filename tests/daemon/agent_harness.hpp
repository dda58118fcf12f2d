#pragma once

// Runs the whole agent (`run_daemon`) in the test's process on a temporary data root with the
// in-memory Zenoh network, the fake Brennix client, a fake engine worker and a manual clock.
// The test keeps the user interface's ends of the channels.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/daemon/channels.hpp"
#include "core/daemon/run_daemon.hpp"
#include "core/facts/settings.hpp"
#include "core/foundation/root.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/select.hpp"
#include "core/state/desired.hpp"
#include "core/state/session.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_control_api.hpp"
#include "tests/support/fake_programs.hpp"
#include "tests/support/fake_zenoh.hpp"
#include "tests/support/files.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scoped_env.hpp"

namespace vurn_test {

namespace vc = vurn_core;
namespace rt = vurn_core::runtime;
namespace dm = vurn_core::daemon;

// The reconciler's stand-in: records every request by kind ("reconcile", "uninstall",
// "bring_in_line", "restart llm", "nudge language_model", "load_ahead chat", "update",
// "stop_all"), answers a stop-all at once unless told to ignore it, answers reconciles that carry
// an id and uninstalls (and stagings with `staging_answer` when set), and holds each request's
// permit until the test lets it go.
struct FakeEngineWorker {
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<dm::ReconcileItem> held;  // requests whose answer the test sends itself
  bool answer_stop = true;
  std::size_t events_at_stop = 0;  // engine events sent before a shutdown is answered
  bool hold_requests = false;
  std::optional<std::string> work_error;
  std::optional<dm::JobEvent::UpdateStaged> staging_answer;  // its command id is the request's
  std::optional<dm::JobEventSender> jobs;
  std::optional<rt::Sender<vurn_core::engines::EngineEvent>> engine_events;
  std::optional<rt::Sender<dm::ClassifierDetection>> classifier;
  std::shared_ptr<rt::Semaphore> limiter;  // the reconcile queue's change permits
  std::vector<vc::state::desired::DesiredState> applied;  // the desired state of each apply, in order

  std::vector<std::string> requests() {
    std::lock_guard lk(mu);
    return seen;
  }
  std::size_t count(const std::string& what) {
    std::lock_guard lk(mu);
    return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), what));
  }
  std::optional<vc::state::desired::DesiredState> last_applied() {
    std::lock_guard lk(mu);
    if (applied.empty()) return std::nullopt;
    return applied.back();
  }
  std::size_t free_permits() {
    std::lock_guard lk(mu);
    return limiter ? limiter->available() : 0;
  }
};

inline std::string describe(const dm::ReconcileRequest& r) {
  using R = dm::ReconcileRequest;
  switch (r.value.index()) {
    case 0: return "reconcile";
    case 1: return "uninstall";
    case 2: return "bring_in_line";
    case 3: return "restart " + std::get<R::RestartEngine>(r.value).engine;
    case 4: return "nudge " + std::get<R::PipelineKindNudge>(r.value).kind;
    case 5: return "load_ahead " + std::get<R::LoadAhead>(r.value).name;
    case 6: return "update";
    default: return "stop_all";
  }
}

inline rt::Task<void> run_fake_worker(std::shared_ptr<FakeEngineWorker> w, rt::Receiver<dm::ReconcileItem> rx,
                                      dm::JobEventSender jobs) {
  using R = dm::ReconcileRequest;
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) co_return;
    dm::ReconcileItem item = std::move(*next);
    auto& r = item.request;
    std::optional<dm::JobEvent> answer;
    std::optional<rt::OneshotSender<std::monostate>> stop_reply;
    std::size_t stop_events = 0;
    std::optional<rt::Sender<vurn_core::engines::EngineEvent>> engine_events;
    bool hold = false;
    {
      std::lock_guard lk(w->mu);
      w->seen.push_back(describe(r));
      if (auto* reconcile = std::get_if<R::Reconcile>(&r.value)) w->applied.push_back(reconcile->desired);
      if (auto* uninstall = std::get_if<R::Uninstall>(&r.value)) w->applied.push_back(uninstall->desired);
      if (auto* s = std::get_if<R::StopAll>(&r.value)) {
        if (w->answer_stop) {
          stop_reply = std::move(s->reply);
          stop_events = w->events_at_stop;
          engine_events = w->engine_events;
        } else {
          w->held.push_back(std::move(item));
        }
      }
    }
    if (stop_reply) {
      for (std::size_t i = 0; i < stop_events && engine_events; ++i) {
        co_await engine_events->send(vurn_core::engines::EngineEvent{vurn_core::engines::EngineEvent::StreamLost{}});
      }
      stop_reply->send({});
      continue;
    }
    if (std::holds_alternative<R::StopAll>(r.value)) continue;
    {
      std::lock_guard lk(w->mu);
      hold = w->hold_requests;
      if (!hold) {
        if (auto* c = std::get_if<R::Reconcile>(&r.value); c && c->context.cid) {
          answer = dm::JobEvent{dm::JobEvent::WorkFinished{c->context.output.value_or(""), c->context.cid,
                                                           w->work_error, c->context.start_pipeline}};
        } else if (auto* u = std::get_if<R::Uninstall>(&r.value)) {
          answer = dm::JobEvent{dm::JobEvent::ModelReleased{u->context.pipeline_id, u->context.model_file,
                                                            u->context.output, u->context.command_id, std::nullopt,
                                                            std::move(item.permit)}};
        } else if (auto* s = std::get_if<R::StageUpdate>(&r.value); s && w->staging_answer) {
          dm::JobEvent::UpdateStaged staged = *w->staging_answer;
          staged.cid = s->cid;
          answer = dm::JobEvent{std::move(staged)};
        }
      } else {
        w->held.push_back(std::move(item));
      }
    }
    if (answer) co_await jobs.send(std::move(*answer));
  }
}

// Holds every worker of `runtime` until dropped, so that what a test queues meanwhile is all there
// when the agent's tasks next run.
class WorkersHeld {
 public:
  explicit WorkersHeld(rt::Runtime& runtime) : workers_(runtime.worker_threads()) {
    for (std::size_t i = 0; i < workers_; ++i) {
      boost::asio::post(runtime.worker_executor(i), [this] {
        std::unique_lock lk(mu_);
        ++holding_;
        cv_.notify_all();
        cv_.wait(lk, [this] { return released_; });
        --holding_;
        cv_.notify_all();
      });
    }
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return holding_ == workers_; });
  }
  ~WorkersHeld() {
    std::unique_lock lk(mu_);
    released_ = true;
    cv_.notify_all();
    cv_.wait(lk, [this] { return holding_ == 0; });
  }
  WorkersHeld(const WorkersHeld&) = delete;
  WorkersHeld& operator=(const WorkersHeld&) = delete;

 private:
  const std::size_t workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t holding_ = 0;
  bool released_ = false;
};

struct AgentHarness {
  TempDir dir;
  rt::ManualClock clock;
  // The main loop's wait, which idle() looks at (it outlives the runtime, as the clock does), and
  // how many looks idle() took so far.
  rt::SelectWatch loop_watch;
  std::atomic<std::uint64_t> idle_looks{0};
  FakeZenoh zenoh;
  std::shared_ptr<FakeControlApi> api = std::make_shared<FakeControlApi>(std::nullopt, "http://127.0.0.1:9");
  std::shared_ptr<FakeEngineWorker> worker = std::make_shared<FakeEngineWorker>();
  std::vector<dm::DownloadJob> downloads;  // guarded by downloads_mu
  std::mutex downloads_mu;
  rt::Runtime runtime{rt::RuntimeOptions{2, 0}};
  std::optional<dm::DaemonChannels> channels;
  std::optional<rt::JoinHandle<vc::Result<void, vc::CoreError>>> agent;
  dm::DaemonDeps deps;
  // The process's log forwarding as `tessaryn run` hands it in; none: the agent makes its own.
  std::shared_ptr<vc::telemetry::log_forward::LogForwarder> log_forwarder;
  std::uint64_t status_seen = 0;
  // The session's programs (no service manager answers) and a home of the test's own.
  FakePrograms programs;
  vc::UserDirs user_dirs;
  // The settings the start hands down: the defaults unless the test sets its own, whatever this
  // process's environment holds.
  vc::facts::Settings settings;

  AgentHarness() {
    deps.clock = &clock;
    deps.loop_watch = &loop_watch;
    deps.app_upkeep.engine = std::make_shared<vc::connect::EngineState>(clock);
    deps.zenoh_opener = zenoh.opener();
    deps.control_client = [this](std::optional<vc::state::session::Identity>) -> dm::ControlClientPtr { return api; };
    auto w = worker;
    deps.start_engine_worker = [w](const boost::asio::any_io_executor& ex, const std::filesystem::path&,
                                   rt::Sender<dm::ClassifierDetection> classifier_tx,
                                   rt::Sender<vurn_core::engines::EngineEvent> engine_tx, std::shared_ptr<vc::engines::EngineContext>) {
      auto [rtx, rrx] = dm::reconcile_queue();
      auto [jtx, jrx] = rt::channel<dm::JobEvent>(dm::kEventQueueCapacity);
      {
        std::lock_guard lk(w->mu);
        w->jobs.emplace(jtx);
        w->limiter = rtx.limiter;
        w->engine_events.emplace(std::move(engine_tx));
        w->classifier.emplace(std::move(classifier_tx));
      }
      rt::spawn_detached(ex, run_fake_worker(w, std::move(rrx), jtx));
      return vurn_core::lifecycle::EngineWorker{std::move(rtx), std::move(jrx), std::move(jtx)};
    };
    deps.start_download = [this](const boost::asio::any_io_executor&, dm::DownloadJob job) {
      std::lock_guard lk(downloads_mu);
      downloads.push_back(std::move(job));
    };
    deps.programs = &programs;
    user_dirs.home = dir.path() / "home";
    user_dirs.xdg_config_home = dir.path() / "home" / ".config";
    user_dirs.xdg_data_home = dir.path() / "home" / ".local" / "share";
    deps.signals = false;
    deps.control_socket = false;
    deps.serving_proxy = false;
    deps.refused_settings_list = false;
    // The Claude gateway's port is looked at every round while the gateway doesn't run: a port of
    // the test's own, so that another test looking at the default port at the same moment does
    // not make it look taken here.
    settings.claude_gateway_port = free_port_run(1);
  }

  ~AgentHarness() {
    if (agent && !agent->is_finished()) {
      send(dm::AgentRequest{dm::AgentRequest::Shutdown{}});
      eventually([&] { return agent->is_finished(); });
    }
  }

  const std::filesystem::path& root() const { return dir.path(); }

  vc::state::session::Session session(std::string device = "d1") {
    vc::state::session::Session s;
    s.identity = {device, "key-secret", "https://api.test/api/v1", std::string("box"), std::nullopt};
    s.transport = {"zenoh", {"tcp/127.0.0.1:7447"}, "", ""};
    return s;
  }
  void write_session(const vc::state::session::Session& s) { ASSERT_TRUE(vc::state::session::write_session(s, root())); }
  // Saves `desired` with the workspace's analytics consent given or not (generation 1).
  void write_consent(bool consent, vc::state::desired::DesiredState desired = {}) {
    desired.analytics_enabled = consent;
    desired.analytics_generation = 1;
    ASSERT_TRUE(vc::state::desired::save_desired_state(desired, root()));
  }
  // How many events named `name` the saved analytics state holds.
  std::size_t analytics_events(const std::string& name) {
    const auto file = vc::analytics_file_path(root());
    const std::string text = std::filesystem::exists(file) ? slurp(file) : std::string();
    std::size_t n = 0;
    for (auto at = text.find('"' + name + '"'); at != std::string::npos; at = text.find('"' + name + '"', at + 1)) ++n;
    return n;
  }

  void start() {
    channels.emplace(dm::new_daemon_channels(root(), false, user_dirs, settings));
    channels->context.log_forwarder = log_forwarder;
    agent.emplace(rt::spawn(runtime, dm::run_daemon(std::move(channels->context), deps)));
  }

  // Starts with a session for d1 and waits until it announced itself online.
  void start_connected() {
    write_session(session());
    start();
    ASSERT_TRUE(eventually([&] { return put_on("tavro/devices/d1/status").has_value(); }));
  }
  // Moves the clock to 1 ms before a time limit of `bound` that the agent arms from now on, once it
  // is armed; the limit still runs then.
  void advance_to_just_before(rt::Duration bound) {
    const auto due = clock.now() + bound;
    ASSERT_TRUE(clock.wait_for_timer_at(due)) << "no limit of " << std::chrono::duration<double>(bound).count() << " s";
    clock.advance(bound - std::chrono::milliseconds(1));
    ASSERT_TRUE(clock.wait_for_timer_at(due)) << "the limit ended early";
  }

  // Sends a request as the user interface does.
  void send(dm::AgentRequest r) {
    auto tx = channels->ui_request_tx;
    rt::block_on(runtime, [](dm::RequestSender t, dm::AgentRequest req) -> rt::Task<void> {
      co_await t.send(std::move(req));
    }(std::move(tx), std::move(r)));
  }

  vc::Result<void, vc::CoreError> stop() {
    send(dm::AgentRequest{dm::AgentRequest::Shutdown{}});
    return join();
  }
  vc::Result<void, vc::CoreError> join() {
    EXPECT_TRUE(eventually([&] { return agent->is_finished(); }));
    auto h = std::move(*agent);
    agent.reset();
    auto r = rt::block_on(runtime, h.join());
    if (!r) return vc::fail(vc::CoreError::other(r.error().message));
    return std::move(*r);
  }

  vc::status::StatusSnapshot status() { return channels->status_rx.borrow(); }
  // The port the serving proxy holds as the status names it, once it holds one (the system's pick
  // while settings.serve_port is 0); 0 when it never did.
  std::uint16_t held_serve_port() {
    std::uint16_t port = 0;
    eventually([&] { return (port = status().serve_port) != 0; });
    return port;
  }

  std::vector<FakeZenoh::Put> puts_with(const std::string& part) {
    std::vector<FakeZenoh::Put> out;
    for (auto& p : zenoh.puts())
      if (p.key.find(part) != std::string::npos) out.push_back(p);
    return out;
  }
  // The payload of the first put on `key`, or none.
  std::optional<std::string> put_on(const std::string& key) {
    for (auto& p : zenoh.puts())
      if (p.key == key) return p.payload;
    return std::nullopt;
  }
  void inbox(const std::string& payload, const std::string& device = "d1") {
    zenoh.publish("tavro/devices/" + device + "/commands/inbox", payload);
  }
  dm::JobEventSender job_sender() {
    std::lock_guard lk(worker->mu);
    return *worker->jobs;
  }
  void job(dm::JobEvent e) {
    auto tx = job_sender();
    rt::block_on(runtime, [](dm::JobEventSender t, dm::JobEvent ev) -> rt::Task<void> {
      co_await t.send(std::move(ev));
    }(std::move(tx), std::move(e)));
  }
  // Sends an engine event as the engines do.
  void engine_event(vurn_core::engines::EngineEvent e) {
    auto tx = [&] {
      std::lock_guard lk(worker->mu);
      return *worker->engine_events;
    }();
    rt::block_on(runtime, [](rt::Sender<vurn_core::engines::EngineEvent> t, vurn_core::engines::EngineEvent ev) -> rt::Task<void> {
      co_await t.send(std::move(ev));
    }(std::move(tx), std::move(e)));
  }
  // Whether the loop waits on its sources now, with no round or handler under way and nothing
  // that woke it since (a time that came, a message sent): whatever other timers the clock holds.
  bool loop_waits() {
    ++idle_looks;
    return loop_watch.waiting();
  }
  // True once the loop waits: the rounds that were due have run. A move of hours makes thousands
  // of 5 s upkeep rounds due, one after another, so the real-time limit (which only bounds a
  // failing test) leaves room for a slow machine.
  bool idle() {
    return eventually([&] { return loop_waits(); }, std::chrono::seconds(60));
  }
  // Moves the manual clock by `d` once the loop is idle, so each move finds the rounds the last one
  // made due done and their timers armed again.
  void advance(rt::Duration d) {
    ASSERT_TRUE(idle()) << "the loop isn't back waiting on its sources";
    clock.advance(d);
  }
  std::size_t download_count() {
    std::lock_guard lk(downloads_mu);
    return downloads.size();
  }
  dm::DownloadJob download(std::size_t i) {
    std::lock_guard lk(downloads_mu);
    return downloads.at(i);
  }
};

// A language-model pipeline entry as Brennix deploys it.
inline vc::json::Value lm_config(const std::string& id, const std::string& model,
                                 std::optional<std::string> alias = std::nullopt) {
  auto v = vc::json::Value::object({{"kind", "language_model"}, {"pipeline_id", id}, {"model_name", model},
                                    {"engine", vc::json::Value::object()}});
  if (alias) v.set("serving", vc::json::Value::object({{"alias", *alias}, {"origins", vc::json::Value::array()}}));
  return v;
}

}  // namespace vurn_test
