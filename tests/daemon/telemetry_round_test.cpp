/*
 * Tests one telemetry round at three levels, with a manual clock, temporary folders and a fake
 * message network, so that exact figures can be expected. RoundTest first drives the tick itself,
 * which takes a device sample and hands out analytics batches, and then the loop's round, which
 * leaves its steps in an outbox. Batches travel in a circle: queue, round, publisher, batch
 * reports, and from there to the in-flight list or back to waiting. Bookkeeping calls the
 * functions behind the analytics half directly, on a context that points at the fixture's own
 * state. Both fixtures keep that state between calls, so the later steps of a test depend on the
 * earlier ones.
 */
#include "core/daemon/telemetry_round.hpp"
#include "core/daemon/publisher.hpp"
#include "core/daemon/run_daemon.hpp"
#include "core/reporting/analytics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/connect/change_log.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/root.hpp"
#include "core/runtime/runtime.hpp"
#include "core/telemetry/gpu_watch.hpp"
#include "core/transport/zenoh.hpp"
#include "tests/daemon/records.hpp"
#include "tests/support/built.hpp"
#include "tests/support/fake_zenoh.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace da = vurn_core::reporting::analytics;
namespace dm = vurn_core::reporting::metrics;
namespace ta = vurn_core::telemetry::analytics;
namespace rt = vurn_core::runtime;
namespace sd = vurn_core::state::desired;
namespace zn = vurn_core::transport::zenoh;
namespace vlog = vurn_core::log;
namespace ipc = vurn_core::status::ipc;
using namespace std::chrono_literals;

constexpr std::uint64_t kGiB = 1ULL << 30;
// The same instant appears as the timestamp 1800000000.0 in the metrics message and as
// 2027-01-15T08:00:00Z in an event's occurred_at, so changing it means changing those expected
// texts too.
const rt::WallTime kWall = rt::WallTime(std::chrono::seconds(1'800'000'000));

// The id also gives the model's file name, while the alias is the name it serves under: ("p1",
// "m") shows up in the metrics as serving_pipeline_id p1 and serving_model m.
sd::PipelineEntry language_model(std::string id, std::string alias) {
  return sd::PipelineEntry{sd::Pipeline{sd::Pipeline::LanguageModel{id, id + ".gguf", {}, sd::Serving{alias, {}}}},
                           true};
}

// Holds everything a round reads or changes as members, and round() hands out pointers to them, so
// a test changes a member and the next round sees it. Members are built in declaration order and
// destroyed in reverse, which matters where one refers to another.
class RoundTest : public ::testing::Test {
 protected:
  // Starting at 1000 s leaves room for the tests to place things in the past, such as a request
  // finished 10 s ago, without going before the clock's origin.
  RoundTest() : clock_(rt::Instant{} + 1000s, kWall) {
    // CPU use is worked out between two readings, and this is the earlier one: 100 busy of 1000
    // ticks in all. It has to be on disk before the sampler is built below.
    write("proc/stat", "cpu  100 0 0 900 0 0 0 0 0 0\n");
    // 4194304 of 16777216 kB is available, that is 4 of 16 GiB, which gives the 75 % RAM use and
    // the 4.0 headroom expected later.
    write("proc/meminfo", "MemTotal: 16777216 kB\nMemAvailable: 4194304 kB\n");
    vurn_core::telemetry::device::SamplerSources src;
    src.root = dir_.path();
    // 1.5 GiB plus 10 MiB is about 1.5098 GiB, so the expected 1.51 also shows that the figure is
    // rounded to two decimals.
    src.storage = [] { return std::optional<std::uint64_t>(kGiB * 3 / 2 + 10 * 1048576); };
    // The GPU watch over the management library's stand-in, with one device at 37 %.
    vurn_core::telemetry::gpu_watch::GpuProbe probe;
    probe.nvml_file = vurn_test::built::fake_nvml();
    // This path and the DRM folder below are never created in the temporary folder, so a GPU of
    // the machine running the tests cannot supply the figure.
    probe.smi_program = (dir_ / "no-nvidia-smi").string();
    probe.drm_folder = dir_ / "no-drm";
    auto gpu = std::make_shared<vurn_core::telemetry::gpu_watch::GpuSources>(clock_, probe);
    // The closure shares ownership of the GPU sources, which keeps them alive for as long as the
    // sampler holds this callback.
    src.gpu = [gpu] { return gpu->figure(); };
    sampler_lock_ = std::make_unique<dm::SharedSampler>(std::make_unique<vurn_core::telemetry::device::DeviceSampler>(clock_, src));
    // The later reading is written after the sampler exists: 400 busy of 2000 ticks. The
    // difference is 300 of 1000, hence 30 % CPU; the second file taken alone would give 20 %.
    write("proc/stat", "cpu  400 0 0 1600 0 0 0 0 0 0\n");

    desired_.analytics_enabled = true;
    desired_.analytics_generation = 3;
    desired_.pipelines.push_back(language_model("p1", "m"));
    analytics_.device = "d1";

    zn::TransportConfig config{"zenoh", {"tcp/127.0.0.1:7447"}, "", ""};
    auto t = rt::block_on(runtime_, zn::open_transport(config, "d1", {}, net_.opener()));
    // A fatal assertion cannot be used in a constructor, so a failed open is reported here and
    // transport_ then stays empty.
    EXPECT_TRUE(t.has_value());
    if (t) transport_ = std::move(*t);
  }

  // The stop has to be awaited here, in the destructor's body, while runtime_ and the other
  // members still exist. It also runs for the tests that never started the publisher.
  ~RoundTest() override { rt::block_on(runtime_, publisher_.stop()); }

  void write(const std::string& rel, const std::string& text) { vurn_test::put(dir_ / rel, text); }

  // Builds a fresh view of the fixture for each round. State that must last is reached through
  // pointers; the batches are a result held in the returned object itself, which is why run()
  // moves them out.
  da::TelemetryRound round() {
    da::TelemetryRound r;
    r.analytics.root = dir_.path();
    r.analytics.clock = &clock_;
    r.analytics.analytics = &analytics_;
    r.analytics.attempt = &attempt_;
    r.analytics.desired = &desired_;
    r.analytics.device_id = "d1";
    r.analytics.buffer = &buffer_;
    // Stands in for the step that ends a setup attempt: it notes the health verdict it was given,
    // so a test can compare the whole sequence of verdicts over several rounds.
    r.analytics.finish_setup_attempt = [this](bool healthy) {
      finished_with_.push_back(healthy);
      return false;
    };
    r.transport = &transport_;
    r.metrics = &metrics_;
    r.sampler = sampler_lock_.get();
    r.routing = &routing_;
    r.signals = &signals_;
    r.lan_api = &lan_api_;
    r.routing_report = &routing_report_;
    return r;
  }

  // One round; its sample, if it took one, is `sample_`, its analytics batches `batches_`.
  void run(da::TelemetryRound r) {
    // The tick works on r by reference, and r lives until block_on returns, so its batches can be
    // read on the next line. Both results replace those of the round before, even when the new
    // ones are empty.
    sample_ = rt::block_on(runtime_, da::run_telemetry_tick(r));
    batches_ = std::move(r.analytics_batches);
  }
  // What the loop does with the round's batches: the publisher puts them on the session in order,
  // and its reports are applied to the analytics state as they come back.
  void publish_batches() {
    publisher_.start(runtime_.executor());
    for (auto& b : batches_) EXPECT_TRUE(publisher_.publish(transport_, vurn_core::daemon::Publication::Analytics{b}));
    EXPECT_TRUE(publisher_.publish(transport_, vurn_core::daemon::Publication::AnalyticsEnd{}));
    // The reports are read below with try_recv, which does not wait, so the flush has to finish
    // first or the loop could stop before the last report has arrived.
    EXPECT_TRUE(rt::block_on(runtime_, publisher_.flush(3s)));
    // Just the analytics part of a new round is needed: its pointers lead to the same analytics_
    // and buffer_, so applying a report changes the fixture's state.
    auto ctx = round().analytics;
    while (auto report = publisher_.batch_reports().try_recv()) da::apply_batch_report(ctx, *report);
  }
  // The metrics message of the last round as Brennix would read it.
  std::string metrics_text() const {
    // With no sample the text is empty, so a search in it finds nothing and the expectation fails
    // instead of reading an empty optional.
    return sample_ ? vurn_core::transport::messages::to_json_text(sample_->metrics) : std::string();
  }

  std::vector<vurn_test::FakeZenoh::Put> puts_on(const std::string& prefix) const {
    std::vector<vurn_test::FakeZenoh::Put> out;
    for (auto& p : net_.puts()) {
      // Searching backwards from position 0 can match at the start alone, which makes this a test
      // for a prefix. Puts keep the order in which the fake network lists them.
      if (p.key.rfind(prefix, 0) == 0) out.push_back(p);
    }
    return out;
  }

  // Numbering starts at 0 on each call, and the predictable ids replace the generated ones so that
  // order and batch limits can be checked. The 3 is the consent generation that desired_ holds
  // too.
  void queue_events(int n) {
    for (int i = 0; i < n; ++i) {
      ta::Event e = ta::emit_analytics_event("e" + std::to_string(i), kWall - 60s, vurn_core::json::Value::object());
      e.event_id = "id" + std::to_string(i);
      ta::push_analytics_event(analytics_, std::move(e), 3);
    }
  }

  // Declared first so that the variable is set before the constructor's body builds the GPU probe,
  // and stays in place until the other members are gone.
  vurn_test::ScopedEnv gpu_devices_{"FAKE_NVML_DEVICES", std::string("37")};
  vurn_test::TempDir dir_;
  rt::ManualClock clock_;
  rt::Runtime runtime_;
  vurn_test::FakeZenoh net_;
  vurn_core::transport::MaybeTransport transport_;
  sd::DesiredState desired_;
  ta::Analytics analytics_;
  std::optional<vurn_core::state::setup_attempt::SetupAttempt> attempt_;
  ta::AnalyticsBuffer buffer_;
  dm::MetricsState metrics_;
  std::shared_ptr<dm::SharedSampler> sampler_lock_;
  vurn_core::routing::SharedRoutingState routing_{vurn_core::routing::new_routing_state()};
  vurn_core::routing::PublishedSignals signals_;
  std::optional<std::string> lan_api_;
  std::optional<vurn_core::routing::report::RoutingStatusReport> routing_report_;
  std::optional<da::RoundSample> sample_;
  std::vector<ta::BatchToSend> batches_;
  // Takes clock_ when it is built, so it must stay declared after it.
  vurn_core::daemon::Publisher publisher_{clock_};
  std::vector<bool> finished_with_;
};

}  // namespace

// Follows known inputs into both outputs of a sample, the metrics message and the routing signals.
// 100 tokens in 2.0 s make 50 tokens per second, and the request finished 10 s ago, recently
// enough to count.
TEST_F(RoundTest, MetricsMessageAndSignals) {
  dm::FinishedRequestStats s;
  s.model = "m";
  s.destination = "local";
  s.generated_tokens = 100;
  s.duration_secs = 2.0;
  s.ttft_ms = 250.0;
  dm::record_request_metrics(metrics_, s, desired_, clock_.now() - 10s);
  attempt_ = vurn_core::state::setup_attempt::SetupAttempt{"att-1", std::string("d1"), 0, true, {}, {}};
  desired_.routing_refused = vurn_core::policy::RoutingRefusal{std::string("r9"), "invalid routing: x"};

  run(round());

  EXPECT_EQ(finished_with_, std::vector<bool>{false});  // no peer route: not healthy
  ASSERT_TRUE(sample_.has_value());
  EXPECT_EQ(sample_->at, clock_.now());
  EXPECT_TRUE(puts_on("tavro/devices/d1/metrics/").empty()) << "the metrics message is left to the caller";
  EXPECT_EQ(metrics_text(),
            R"({"timestamp":1800000000.0,"cpu_usage":30.0,"ram_usage":75.0,"ram_headroom_gb":4.0,)"
            R"("storage_available_gb":1.51,"temperature_celsius":-1.0,"gpu_usage":37.0,"battery_percent":-1.0,)"
            R"("power":null,"tokens_per_second":50.0,"ttft_ms":250.0,"serving_model":"m","serving_pipeline_id":"p1",)"
            R"("serving_endpoint":null,"routing":null,"routing_refused":{"revision":"r9","reason":"invalid routing: x"},)"
            R"("setup_attempt_id":"att-1","consent_generation":3})");
  const auto sig = signals_.load();
  using vurn_core::routing::Signal;
  EXPECT_EQ(std::get<double>(*sig->get(Signal::CpuPct)), 30.0);
  EXPECT_EQ(std::get<double>(*sig->get(Signal::RamHeadroomGb)), 4.0);
  EXPECT_EQ(std::get<double>(*sig->get(Signal::DiskFreeGb)), 1.51);
  EXPECT_EQ(std::get<double>(*sig->get(Signal::TokS)), 50.0);
  EXPECT_EQ(std::get<double>(*sig->get(Signal::TtftMs)), 250.0);
  // A reading that could not be had is -1.0 or null in the message but has no entry at all among
  // the signals, so a lookup gives a null pointer. Temperature and power are the two cases here.
  EXPECT_EQ(sig->get(Signal::TempC), nullptr);
  EXPECT_EQ(std::get<double>(*sig->get(Signal::GpuPct)), 37.0);
  EXPECT_EQ(sig->get(Signal::Power), nullptr);
  EXPECT_FALSE(lan_api_.has_value());
  EXPECT_FALSE(routing_report_.has_value());

  // 31 s later the request figures are gone; without consent no attempt id either.
  clock_.advance(21s);
  // Consent without a generation does not count as consent: the attempt is still held in attempt_,
  // yet its id must leave the message together with the generation.
  desired_.analytics_generation.reset();
  run(round());
  EXPECT_NE(metrics_text().find(R"("tokens_per_second":0.0,"ttft_ms":-1.0,"serving_model":null,)"
                                  R"("serving_pipeline_id":null)"),
            std::string::npos);
  EXPECT_NE(metrics_text().find(R"("setup_attempt_id":null,"consent_generation":null})"), std::string::npos);
  EXPECT_EQ(signals_.load()->get(Signal::TokS), nullptr);
}

TEST_F(RoundTest, WithoutTransportTheSampleIsStillTaken) {
  transport_.reset();
  queue_events(3);
  // An entry pairs the time of sending with the event. Sent 10 s ago, it is recent enough to be
  // queued again when the round finds no transport: 3 queued and 1 returned make the 4 below.
  analytics_.in_flight.push_back({clock_.now() - 10s, ta::emit_analytics_event("sent", kWall, {})});
  run(round());
  EXPECT_TRUE(sample_.has_value());
  EXPECT_TRUE(net_.puts().empty());
  ASSERT_EQ(analytics_.queue.size(), 4u);  // the event in flight came back in front, and was saved
  EXPECT_EQ(analytics_.queue.front().event, "sent");
  EXPECT_NE(vurn_test::slurp(vurn_core::analytics_file_path(dir_.path())).find(R"("event":"sent")"), std::string::npos);
}

// The failure must stay inside the round: block_on returns normally, a debug line tells of it, and
// the empty sample is how the caller learns that there is nothing to publish.
TEST_F(RoundTest, FailedSampleSkipsTheMetricsHalfOnly) {
  sampler_lock_->sampler.lock()->reset();  // an unusable sampler makes the step fail
  vlog::Capture cap;
  run(round());
  EXPECT_EQ(cap.count(vlog::Level::Debug, "metrics collect task failed"), 1u);
  EXPECT_FALSE(sample_.has_value());
}

TEST_F(RoundTest, AnalyticsBatchesInFlightAndRequeue) {
  queue_events(600);
  run(round());
  // The first round takes 500 of the 600 events, 50 to a batch: batch 0 begins with id0 and batch
  // 9 holds id499. The last 100 have to wait for another round.
  ASSERT_EQ(batches_.size(), 10u) << "the round hands its batches out and puts nothing itself";
  EXPECT_TRUE(puts_on("tavro/devices/d1/analytics").empty());
  EXPECT_EQ(analytics_.queue.size(), 600u) << "queued until Brennix took them";
  // Set aside because the next run() overwrites batches_, and these are the ones to be published
  // afterwards.
  auto first = std::move(batches_);
  run(round());
  EXPECT_TRUE(batches_.empty()) << "none while the last round's are still out";

  // The publisher puts them; what Brennix took moves to the in-flight list and is saved.
  batches_ = std::move(first);
  publish_batches();
  const auto batches = puts_on("tavro/devices/d1/analytics");
  ASSERT_EQ(batches.size(), 10u);
  EXPECT_EQ(batches[0].payload.rfind(R"({"events":[{"event":"e0","event_id":"id0",)", 0), 0u);
  EXPECT_NE(batches[9].payload.find(R"("event_id":"id499",)"), std::string::npos);
  // The ten reports moved 500 events to the in-flight list. The saved queue shrinks to 100 as
  // well, so the change reached the file and not just memory.
  EXPECT_EQ(analytics_.queue.size(), 100u);
  EXPECT_EQ(analytics_.in_flight.size(), 500u);
  EXPECT_EQ(ta::load_analytics_state(dir_.path(), kWall).queue.size(), 100u);

  // The router is gone 30 s later: everything in flight comes back in front, in order.
  clock_.advance(30s);
  net_.set_router_up(false);
  run(round());
  EXPECT_TRUE(batches_.empty());
  // The 500 in flight were sent 30 s ago, still recent enough to go again, and joined the 100
  // waiting. They go in front, so id0 leads once more and the order of recording is kept.
  ASSERT_EQ(analytics_.queue.size(), 600u);
  EXPECT_EQ(analytics_.queue.front().event_id, "id0");
  EXPECT_EQ(ta::load_analytics_state(dir_.path(), kWall).queue.size(), 600u);

  // A failed put keeps everything queued and stops sending for the round.
  net_.set_router_up(true);
  net_.fail_puts("link down");
  vlog::Capture cap;
  run(round());
  publish_batches();
  EXPECT_EQ(cap.count(vlog::Level::Debug, "analytics not sent; kept for later"), 1u);
  EXPECT_EQ(analytics_.queue.size(), 600u);
  EXPECT_TRUE(analytics_.outgoing.empty()) << "the next round sends them again";

  // A single event goes as its own object; without consent nothing is sent.
  net_.fail_puts(std::nullopt);
  // Leaves id0 alone in the queue, the case in which the payload is the bare event without the
  // surrounding events array.
  analytics_.queue.resize(1);
  run(round());
  publish_batches();
  EXPECT_EQ(puts_on("tavro/devices/d1/analytics").back().payload.rfind(R"({"event":"e0",)", 0), 0u);
  queue_events(2);
  desired_.analytics_enabled = false;
  run(round());
  EXPECT_TRUE(batches_.empty());
  // Ten puts from the first publishing and one for the single event. The failed put and the round
  // without consent added none.
  EXPECT_EQ(puts_on("tavro/devices/d1/analytics").size(), 11u);
}

// A probe is made when a peer route is set, the configuration is newer than the attempt, and the
// attempt has a device. The later rounds break one condition at a time and must report false
// without probing.
TEST_F(RoundTest, PeerHealthProbeForASetupAttempt) {
  std::vector<std::string> probed;
  auto with_probe = [&] {
    auto r = round();
    // A coroutine lambda reaches its captures through the closure object, so that object must
    // outlive the await. It sits in the round that run() keeps until block_on returns.
    r.peer_probe = [&](std::string url) -> boost::asio::awaitable<bool> {
      probed.push_back(url);
      co_return true;
    };
    return r;
  };
  // The two slashes at the end test the joining: all trailing slashes are dropped before /healthz
  // is added.
  desired_.routing.value = vurn_core::policy::Route::Peer{"http://127.0.0.1:8100//"};
  vurn_core::policy::RoutingPolicyDocument policy;
  policy.meta = vurn_core::policy::RoutingMeta{5, {}, {}, {}};
  desired_.routing_policy = policy;
  attempt_ = vurn_core::state::setup_attempt::SetupAttempt{"att", std::string("d1"), 0, true, {}, {}};
  run(with_probe());
  EXPECT_EQ(probed, std::vector<std::string>{"http://127.0.0.1:8100/healthz"});
  EXPECT_EQ(finished_with_, std::vector<bool>{true});

  attempt_->config_version_at_start = 5;  // the configuration is not newer than the attempt
  run(with_probe());
  // Undoes the previous condition, so that the missing device is the one reason for the next round
  // not to probe.
  attempt_->config_version_at_start.reset();
  attempt_->device_id.reset();  // no device yet
  run(with_probe());
  EXPECT_EQ(probed.size(), 1u);
  EXPECT_EQ(finished_with_, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(da::peer_health_url("http://h:1"), "http://h:1/healthz");
}

// The round as the loop runs it, on the agent's records: the logs trimmed first, then what it
// sends (analytics batches, status, metrics) left in its outbox in the order the loop carries it
// out, nothing put on the session itself.
TEST_F(RoundTest, TheLoopsRoundLeavesStatusMetricsGatewayAndToolsInItsOutbox) {
  vurn_test::AgentRecords st;
  st.desired = desired_;
  st.inputs.sampler = sampler_lock_;
  // The reader's stub answers 7 GiB, unlike the 1.51 of the sampler's own source, so
  // free_disk_bytes below shows which of the two it came from.
  st.inputs.storage = std::make_shared<vurn_core::telemetry::device::StorageReader>(
      clock_, "/proc/self/mountinfo", dir_.path(), [](const std::filesystem::path&) {
        return std::optional<std::uint64_t>(7 * kGiB);
      });
  st.serving.engines = std::make_shared<vurn_core::engines::EngineContext>(clock_);
  st.apps.apps_tx = rt::watch<vurn_core::daemon::AppRecordsPtr>(nullptr).first;
  st.apps.app_names_tx = rt::watch<vurn_core::daemon::AppNamesPtr>(nullptr).first;
  st.inputs.last_log_trim = clock_.now();  // the upkeep's trim would wait; this round's does not
  const vurn_core::daemon::HandlerEnv env{dir_.path(), &clock_, false, {}, rt::Semaphore::create(1)};
  // Each call gets an empty outbox but works on the same records in st, so what one round notes
  // there carries over to the next.
  auto round_of = [&] {
    vurn_core::daemon::Outbox out;
    rt::block_on(runtime_, vurn_core::daemon::run_telemetry_round(
                               env,
                               vurn_core::daemon::TelemetryRecords{st.device, st.desired, st.models, st.watches,
                                                                   st.serving, st.apps, st.catalogue, st.inputs},
                               transport_, out));
    return out;
  };

  // Moves the clock off the value just stored in last_log_trim; otherwise the later comparison
  // with now would hold even if nothing had been trimmed.
  clock_.advance(1s);
  auto out = round_of();
  // p1 serves as "m" but its engine has not loaded it: the apps are offered it, not yet updated.
  EXPECT_EQ(vurn_test::steps_of(out),
            (std::vector<std::string>{"status", "metrics", "claude gateway", "connected tools, engine not ready"}));
  EXPECT_EQ(st.inputs.last_log_trim, clock_.now());
  EXPECT_EQ(st.inputs.free_disk_bytes, 7 * kGiB);
  ASSERT_EQ(st.apps.connected_tools.size(), 1u);
  EXPECT_EQ(st.apps.connected_tools[0].name, "m");
  const auto* metrics = std::get_if<vurn_core::daemon::Outbox::PublishMetrics>(&out.steps[1]);
  ASSERT_NE(metrics, nullptr);
  EXPECT_NE(vurn_core::transport::messages::to_json_text(metrics->sample).find(R"("gpu_usage":37.0,)"),
            std::string::npos);
  EXPECT_TRUE(puts_on("tavro/devices/d1/metrics/").empty()) << "the loop's publisher puts it";

  // Without a device sample there is no status or metrics message; the apps' part still runs.
  sampler_lock_->sampler.lock()->reset();
  EXPECT_EQ(vurn_test::steps_of(round_of()),
            (std::vector<std::string>{"claude gateway", "connected tools, engine not ready"}));

  // With the device's consent and an event queued, its batch is the round's first step, for the
  // loop's publisher; the round itself puts nothing.
  st.device.session = vurn_core::state::session::Session{};
  st.device.session->identity.device_id = "d1";
  st.inputs.analytics.device = "d1";
  // The event carries generation 3, the same as in the desired state copied from desired_, so the
  // current consent covers it.
  ta::push_analytics_event(st.inputs.analytics, ta::emit_analytics_event("e", kWall, {}), 3);
  EXPECT_EQ(vurn_test::steps_of(round_of()),
            (std::vector<std::string>{"analytics, 1 batches", "claude gateway", "connected tools, engine not ready"}));
  EXPECT_TRUE(puts_on("tavro/devices/d1/analytics").empty());
  EXPECT_EQ(st.inputs.analytics.outgoing.size(), 1u);
}

// The device sample is taken while anything reads it, and only then: an agent with no session,
// nothing installed and nothing routed has no blocking job to wait for in its rounds.
TEST_F(RoundTest, TheDeviceSampleIsTakenWhileSomethingReadsIt) {
  // One reason for sampling at a time: records changes an otherwise default desired state,
  // connected chooses whether the round gets the transport, and sampled is the expected result.
  struct Case {
    const char* what;
    std::function<void(sd::DesiredState&)> records;
    bool connected;
    bool sampled;
  };
  const std::vector<Case> cases = {
      {"no session, nothing installed or routed", [](sd::DesiredState&) {}, false, false},
      {"a session (the metrics message)", [](sd::DesiredState&) {}, true, true},
      {"a model installed (the routing signals)",
       [](sd::DesiredState& d) { d.pipelines.push_back(language_model("p1", "m")); }, false, true},
      {"a cloud route",
       [](sd::DesiredState& d) {
         d.routing.value = vurn_core::policy::Route::Cloud{"openai", "gpt"};
       },
       false, true},
      {"a routing policy", [](sd::DesiredState& d) { d.routing_policy.emplace(); }, false, true},
      {"peer serving (the advertised address)", [](sd::DesiredState& d) { d.peer_serving_enabled = true; }, false,
       true},
  };
  const vurn_core::transport::MaybeTransport no_transport;
  const vurn_core::daemon::HandlerEnv env{dir_.path(), &clock_, false, {}, rt::Semaphore::create(1)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // New records for each case keep one case's reason from leaking into the next. The sampler and
    // the clock are shared by all of them.
    vurn_test::AgentRecords st;
    c.records(st.desired);
    st.inputs.sampler = sampler_lock_;
    st.inputs.storage = std::make_shared<vurn_core::telemetry::device::StorageReader>(
        clock_, "/proc/self/mountinfo", dir_.path(),
        [](const std::filesystem::path&) { return std::optional<std::uint64_t>(7 * kGiB); });
    st.serving.engines = std::make_shared<vurn_core::engines::EngineContext>(clock_);
    st.apps.apps_tx = rt::watch<vurn_core::daemon::AppRecordsPtr>(nullptr).first;
    st.apps.app_names_tx = rt::watch<vurn_core::daemon::AppNamesPtr>(nullptr).first;
    clock_.advance(5s);
    vurn_core::daemon::Outbox out;
    rt::block_on(runtime_, vurn_core::daemon::run_telemetry_round(
                               env,
                               vurn_core::daemon::TelemetryRecords{st.device, st.desired, st.models, st.watches,
                                                                   st.serving, st.apps, st.catalogue, st.inputs},
                               c.connected ? transport_ : no_transport, out));
    const auto steps = vurn_test::steps_of(out);
    // The metrics step stands for the sample, since the round leaves that step out when it has
    // none.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "metrics"), c.sampled ? 1 : 0);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "claude gateway"), 1) << "the apps' part runs either way";
  }
}

// An interval that is unset or 0 gives the default of 5 s, and anything above an hour is held to
// 3600 s, so 7200 becomes 3600. Values in between are used as they are.
TEST(TelemetryTimer, PeriodAndMissedTicks) {
  const struct {
    std::optional<std::uint64_t> secs;
    std::chrono::seconds period;
  } cases[] = {{std::nullopt, 5s}, {0, 5s}, {1, 1s}, {60, 60s}, {3600, 3600s}, {7200, 3600s}};
  for (const auto& c : cases) {
    sd::DesiredState d;
    d.telemetry_interval_secs = c.secs;
    EXPECT_EQ(vurn_core::daemon::telemetry_period(d), c.period);
  }

  // The main loop's tick: rounds missed while the loop was busy come one after another.
  rt::ManualClock clock;
  const auto start = clock.now();
  rt::Interval tick(clock, 5s, rt::MissedTick::Burst, start + 5s);
  EXPECT_FALSE(tick.try_tick().has_value());
  // At 17 s the ticks for 5, 10 and 15 s are due. Each call gives back one scheduled time, not the
  // current one, so the schedule does not drift and the next tick falls at 20 s.
  clock.advance(17s);
  EXPECT_EQ(tick.try_tick(), start + 5s);
  EXPECT_EQ(tick.try_tick(), start + 10s);
  EXPECT_EQ(tick.try_tick(), start + 15s);
  EXPECT_FALSE(tick.try_tick().has_value());
  clock.advance(3s);
  EXPECT_EQ(tick.try_tick(), start + 20s);
}

// ---- bookkeeping

namespace {

// The context points at the members beside it, so tests change desired or attempt directly and the
// next call sees it. Unlike RoundTest, analytics starts without a device, so the first consent
// applied has to set it.
struct Bookkeeping : ::testing::Test {
  Bookkeeping() {
    desired.analytics_enabled = true;
    desired.analytics_generation = 3;
    ctx.root = dir.path();
    ctx.clock = &clock;
    ctx.analytics = &analytics;
    ctx.attempt = &attempt;
    ctx.desired = &desired;
    ctx.device_id = "d1";
    ctx.buffer = &buffer;
    ctx.change_log = &change_log;
  }
  std::vector<std::string> queued() const {
    std::vector<std::string> out;
    for (const auto& e : analytics.queue) out.push_back(e.event);
    return out;
  }
  vurn_test::TempDir dir;
  rt::ManualClock clock{rt::Instant{}, kWall};
  vurn_core::connect::ChangeLog change_log{clock};
  sd::DesiredState desired;
  ta::Analytics analytics;
  std::optional<vurn_core::state::setup_attempt::SetupAttempt> attempt;
  ta::AnalyticsBuffer buffer;
  da::AnalyticsContext ctx;
};

}  // namespace

TEST_F(Bookkeeping, ConsentKeepsOneRegistrationAndGeneration) {
  da::apply_analytics_consent(ctx);
  EXPECT_EQ(analytics.device, "d1");
  EXPECT_TRUE(buffer.enabled());
  ta::push_analytics_event(analytics, ta::emit_analytics_event("three", kWall, {}), 3);
  // Pushed under generation 4 while 3 is still current. When the consent moves to 4, this event
  // stays and the one from generation 3 goes.
  ta::push_analytics_event(analytics, ta::emit_analytics_event("four", kWall, {}), 4);
  desired.analytics_generation = 4;
  vlog::Capture cap;
  da::apply_analytics_consent(ctx);
  EXPECT_EQ(queued(), std::vector<std::string>{"four"});
  ASSERT_EQ(cap.count(vlog::Level::Info, "analytics kept only for this registration and its current consent"), 1u);
  EXPECT_EQ(ta::load_analytics_state(dir.path(), kWall).queue.size(), 1u);

  // No generation: nothing may be recorded and the queue empties.
  desired.analytics_generation.reset();
  EXPECT_FALSE(da::recording_allowed(ctx));
  da::apply_analytics_consent(ctx);
  EXPECT_TRUE(analytics.queue.empty());
  EXPECT_FALSE(buffer.enabled());

  // Another device empties the bookkeeping and the request buffer.
  desired.analytics_generation = 4;
  // Restoring the generation switches the request buffer on again, which the push below needs in
  // order to be accepted.
  da::apply_analytics_consent(ctx);
  EXPECT_TRUE(buffer.push(ta::emit_analytics_event("request", kWall, {})));
  analytics.applied_version = 9;
  ctx.device_id = "d2";
  da::apply_analytics_consent(ctx);
  EXPECT_EQ(analytics.device, "d2");
  EXPECT_FALSE(analytics.applied_version.has_value());
  EXPECT_TRUE(buffer.take().empty());
}

TEST_F(Bookkeeping, SetupAttemptEvents) {
  // Nothing held: no event, and the file is not touched.
  vurn_core::state::setup_attempt::save_setup_attempt(
      vurn_core::state::setup_attempt::SetupAttempt{"old", std::string("d1"), 0, false, {}, {}}, dir.path());
  ASSERT_TRUE(std::filesystem::exists(vurn_core::setup_attempt_path(dir.path())));
  // The attempt in memory decides, not the file: with none held, leaving setup records nothing and
  // a file from before stays where it is.
  da::record_setup_left(ctx, true);
  EXPECT_TRUE(std::filesystem::exists(vurn_core::setup_attempt_path(dir.path())));
  EXPECT_TRUE(queued().empty());
  std::filesystem::remove(vurn_core::setup_attempt_path(dir.path()));

  da::record_setup_opened(ctx);
  ASSERT_TRUE(attempt.has_value());
  EXPECT_EQ(attempt->device_id, "d1");
  EXPECT_TRUE(attempt->analytics_at_start);
  EXPECT_TRUE(std::filesystem::exists(vurn_core::setup_attempt_path(dir.path())));
  const std::string id = attempt->id;
  da::record_setup_opened(ctx);  // already held
  EXPECT_EQ(attempt->id, id);

  da::record_setup_path_selected(ctx, "local");
  da::record_setup_path_selected(ctx, "local");  // unchanged
  da::record_setup_path_selected(ctx, "Local");  // not a path
  da::record_setup_path_selected(ctx, "cloud");
  da::record_setup_left(ctx, true);
  // Four path selections give two events, because a repeated path and one in the wrong letter case
  // are ignored. Leaving adds the last event and drops the attempt along with its file.
  EXPECT_EQ(queued(), (std::vector<std::string>{"vurn_setup_opened", "device_setup_path_selected",
                                                "device_setup_path_selected", "device_setup_deferred"}));
  EXPECT_EQ(*analytics.queue[1].properties.find("setup_path"), vurn_core::json::Value("local"));
  EXPECT_EQ(*analytics.queue[0].properties.find("workflow_attempt_id"), vurn_core::json::Value(id));
  EXPECT_FALSE(attempt.has_value());
  EXPECT_FALSE(std::filesystem::exists(vurn_core::setup_attempt_path(dir.path())));

  // An attempt of another device is dropped when the consent is applied.
  attempt = vurn_core::state::setup_attempt::SetupAttempt{"x", std::string("d0"), 0, false, {}, {}};
  da::apply_analytics_consent(ctx);
  EXPECT_FALSE(attempt.has_value());
}

TEST_F(Bookkeeping, RoutingConfigurationRecordedOncePerVersion) {
  vurn_core::policy::RoutingPolicyDocument policy;
  policy.meta = vurn_core::policy::RoutingMeta{7, std::string("op"), {}, {}};
  desired.routing_policy = policy;
  int finisher = 0;
  ctx.finish_setup_attempt = [&](bool healthy) {
    EXPECT_FALSE(healthy);
    ++finisher;
    return false;
  };
  // 1500 µs is cut down to whole milliseconds, hence the apply_duration_ms of 1 below.
  da::record_routing_configuration_applied(ctx, 1500us);
  da::record_routing_configuration_applied(ctx, 0ns);
  // An older version after 7 must not count as new: no event is added and applied_version stays at
  // 7. The finishing step still runs on each of the three calls, recorded or not.
  desired.routing_policy->meta->config_version = 6;
  da::record_routing_configuration_applied(ctx, 0ns);
  ASSERT_EQ(queued(), std::vector<std::string>{"routing_configuration_applied"});
  EXPECT_EQ(vurn_core::json::write_compact(analytics.queue[0].properties),
            R"({"config_version":7,"primary_type":"local","backup_count":0,"has_local_backup":false,)"
            R"("has_peer_backup":false,"apply_duration_ms":1,"operation_id":"op"})");
  EXPECT_EQ(analytics.applied_version, 7u);
  EXPECT_EQ(finisher, 3);
}

TEST_F(Bookkeeping, ChangeRecordsAndRequestEvents) {
  ipc::Report requested;
  requested.at = 1'800'000'000;
  requested.change_id = "c1";
  requested.app = "codex";
  ipc::Report resolved = requested;
  resolved.step = ipc::Report::Resolved{ipc::ChangeOutcome::Failed, std::string("disk full at /home/me")};
  ipc::Report far = requested;
  far.at = 253402300800ULL;  // after the year 9999
  ipc::Report unknown_app = requested;
  unknown_app.app = "vim";
  // This record comes by way of the change log while the others are passed in directly. The call
  // handles both sources and empties the store, so a second call would not record it twice.
  vurn_core::connect::store_change_record(change_log, da::connect_folder(dir.path()), resolved);

  EXPECT_TRUE(da::record_connected_app_changes(ctx, {requested, far, unknown_app}));
  EXPECT_EQ(queued(), (std::vector<std::string>{"connected_app_change_requested", "connected_app_change_resolved"}));
  EXPECT_EQ(analytics.queue[0].occurred_at, "2027-01-15T08:00:00Z");
  // The failure's text contained a home folder path; the event carries a fixed category in its
  // place, so no such text leaves the device.
  EXPECT_EQ(vurn_core::json::write_compact(analytics.queue[1].properties),
            R"({"change_id":"c1","app":"codex","action":"connect","initiated_from":"cli","outcome":"failed",)"
            R"("error_category":"unknown_sanitised"})");
  EXPECT_TRUE(vurn_core::connect::take_app_change_records(change_log, da::connect_folder(dir.path())).empty());

  // Request events move into the queue only while recording is allowed.
  buffer.set(true, 3);
  buffer.push(ta::emit_analytics_event("inference_request_finished", kWall, {}));
  EXPECT_TRUE(da::queue_request_analytics(ctx));
  EXPECT_EQ(analytics.queue.back().consent_generation, 3u);
  buffer.push(ta::emit_analytics_event("inference_request_finished", kWall, {}));
  // With the device unknown, recording is not allowed. The buffered event is discarded rather than
  // kept, so it cannot turn up later under another registration.
  ctx.device_unknown = true;
  EXPECT_FALSE(da::queue_request_analytics(ctx));
  EXPECT_TRUE(buffer.take().empty());
  EXPECT_FALSE(da::record_connected_app_changes(ctx, {requested}));
}

TEST_F(Bookkeeping, RequeueOnDisconnect) {
  ta::push_analytics_event(analytics, ta::emit_analytics_event("a", kWall, {}), 3);
  ta::push_analytics_event(analytics, ta::emit_analytics_event("b", kWall, {}), 3);
  // Takes the one event at the front of the queue, a, at 0 s; the next call takes b at 20 s. At
  // the disconnect, at 50 s, a is too old to go again and b is not.
  ta::track_analytics_in_flight(analytics, 1, clock.now());
  clock.advance(20s);
  ta::track_analytics_in_flight(analytics, 1, clock.now());
  clock.advance(30s);  // a was sent 50 s ago, b 30 s ago
  vlog::Capture cap;
  da::requeue_analytics_on_disconnect(ctx);
  EXPECT_EQ(queued(), std::vector<std::string>{"b"});
  EXPECT_EQ(cap.count(vlog::Level::Info, "analytics sent just before the connection went will go again"), 1u);
  // Nothing is in flight any more, so a repeated disconnect neither queues b twice nor logs a
  // second line.
  da::requeue_analytics_on_disconnect(ctx);
  EXPECT_EQ(cap.count(vlog::Level::Info), 1u);
}
