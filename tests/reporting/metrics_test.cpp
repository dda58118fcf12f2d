/*
 * Checks three areas of the reporting code against fixed inputs. The first is the metrics state:
 * finished requests are folded in by record_request_metrics and read back through read_metrics,
 * which takes the time as an argument, so ageing is tested without waiting. The second is the
 * messages and reports built from the same request stats, including what the handlers leave in an
 * outbox. The third is the connectivity watch, which turns marked destination keys into hosts,
 * probes them and unmarks the ones that answer. The small builders at the top make pipelines and
 * request stats for the first two areas.
 */
#include "core/reporting/metrics.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "core/foundation/log.hpp"
#include "core/reporting/telemetry_publish.hpp"
#include "core/runtime/runtime.hpp"
#include "core/transport/messages.hpp"

namespace {

namespace m = vurn_core::reporting::metrics;
namespace tpub = vurn_core::reporting::telemetry_publish;
namespace rt = vurn_core::runtime;
namespace sd = vurn_core::state::desired;
namespace vlog = vurn_core::log;
namespace rr = vurn_core::routing::report;
using namespace std::chrono_literals;

// With serving false the entry keeps its id but has no serving block, so the alias argument is
// dropped and a lookup by alias has nothing to match.
sd::PipelineEntry language_model(std::string id, std::string alias, bool serving = true) {
  std::optional<sd::Serving> s;
  if (serving) s = sd::Serving{std::move(alias), {}};
  return sd::PipelineEntry{sd::Pipeline{sd::Pipeline::LanguageModel{id, id + ".gguf", {}, s}}, true};
}

sd::PipelineEntry transcriber(std::string id, std::string alias) {
  return sd::PipelineEntry{
      sd::Pipeline{sd::Pipeline::AudioTranscriber{id, id + ".bin", {}, sd::SttServing{std::move(alias), {}, {}}}}, true};
}

// The kind stays at its default, which the metrics count as a generation; a test that wants a
// transcription sets kind afterwards. An empty token count means the count is unknown, which is
// different from zero.
m::FinishedRequestStats generation(std::string model, std::string destination, std::optional<std::uint64_t> tokens,
                                   double secs, std::optional<double> ttft = std::nullopt) {
  m::FinishedRequestStats s;
  s.model = std::move(model);
  s.destination = std::move(destination);
  s.generated_tokens = tokens;
  s.duration_secs = secs;
  s.ttft_ms = ttft;
  return s;
}

}  // namespace

// Freshness is applied when reading, not when recording: each read gets its own now, while the
// stored state keeps its last values.
TEST(MetricsState, FinishedRequestsAndTheThirtySecondRule) {
  sd::DesiredState desired;
  desired.pipelines.push_back(language_model("p1", "m"));
  m::MetricsState st;
  const rt::Instant t0 = rt::Instant{} + 1000s;

  // 100 tokens in 2.0 seconds give the rate of 50.0 expected below. The served name m leads to
  // pipeline p1 through its alias in the desired state.
  m::record_request_metrics(st, generation("m", "local", 100, 2.0, 250.0), desired, t0);
  EXPECT_EQ(st.serving_model, "m");
  EXPECT_EQ(st.serving_endpoint, "local");
  EXPECT_EQ(st.serving_pipeline_id, "p1");
  auto r = m::read_metrics(st, t0 + 10s);
  EXPECT_EQ(r.tokens_per_second, 50.0F);
  EXPECT_EQ(r.ttft_ms, 250.0);
  EXPECT_EQ(r.serving_model, "m");
  EXPECT_EQ(r.serving_pipeline_id, "p1");
  r = m::read_metrics(st, t0 + 31s);
  EXPECT_EQ(r.tokens_per_second, 0.0F);
  EXPECT_EQ(r.ttft_ms, -1.0);
  EXPECT_FALSE(r.serving_model.has_value());
  EXPECT_FALSE(r.serving_pipeline_id.has_value());
  EXPECT_EQ(m::read_metrics(st, t0 - 5s).tokens_per_second, 50.0F);  // a time ahead of now counts as recent

  // Same model, tokens but no duration: the rate and its time stay.
  m::record_request_metrics(st, generation("m", "local", 10, 0.0), desired, t0 + 20s);
  // A duration of 0 gives nothing to divide by, so the 10 tokens yield no new rate.
  EXPECT_EQ(st.tokens_per_second, 50.0F);
  // The time stays at t0 and doesn't move to t0 + 20s. A kept rate therefore ages from the request
  // that measured it and can't be kept fresh by requests that measured nothing.
  EXPECT_EQ(st.tokens_per_second_at, t0);
  EXPECT_EQ(st.ttft_ms, 250.0);

  // Another model without counts: rate 0, no ttft.
  m::record_request_metrics(st, generation("other", "peer", std::nullopt, 1.0), desired, t0 + 21s);
  // The change of model is what resets the figures: 50 tokens a second and 250 ms were measured on
  // m and would be wrong under the name other.
  EXPECT_EQ(st.tokens_per_second, 0.0F);
  EXPECT_FALSE(st.ttft_ms.has_value());
  EXPECT_EQ(st.serving_endpoint, "peer");
  // No entry in the desired state has the alias other, so no pipeline is named, and the earlier p1
  // must not linger.
  EXPECT_FALSE(st.serving_pipeline_id.has_value());

  m::record_request_metrics(st, generation("other", "openai", 5, 1.0), desired, t0 + 22s);
  // A provider id is reported as the general word cloud, while local and peer are stored as they
  // came.
  EXPECT_EQ(st.serving_endpoint, "cloud");

  // An audio transcription changes nothing.
  const m::MetricsState before = st;
  // The 99 tokens and the ttft of 3.0 would show up in the state if the kind were ignored, and t0
  // + 23s would move the time of the last request.
  auto audio = generation("whisper", "local", 99, 1.0, 3.0);
  audio.kind = m::FinishedRequestStats::Kind::AudioTranscription;
  m::record_request_metrics(st, audio, desired, t0 + 23s);
  EXPECT_EQ(st.serving_model, before.serving_model);
  EXPECT_EQ(st.last_request_at, before.last_request_at);
}

// The lookup gives an id only when exactly one language model serves the alias. Two matches are as
// good as none, because either id could be the wrong one.
TEST(MetricsState, PipelineForAServedName) {
  sd::DesiredState desired;
  desired.pipelines.push_back(language_model("p1", "shared"));
  desired.pipelines.push_back(language_model("p2", "shared"));
  desired.pipelines.push_back(language_model("p3", "solo"));
  desired.pipelines.push_back(language_model("p4", "idle", false));
  desired.pipelines.push_back(transcriber("t1", "solo-stt"));
  vlog::Capture cap;
  EXPECT_FALSE(m::pipeline_id_for_alias(desired, "shared").has_value());
  EXPECT_EQ(cap.count(vlog::Level::Warn,
                      "multiple active pipelines share a serving alias; reporting serving_pipeline_id as null"),
            1u);
  EXPECT_EQ(m::pipeline_id_for_alias(desired, "solo"), "p3");
  // p4 is a pipeline id, not an alias, and its entry has no serving block, so neither the id nor
  // an alias leads to it.
  EXPECT_FALSE(m::pipeline_id_for_alias(desired, "p4").has_value());
  // The transcriber does serve this alias, but this lookup considers language models only.
  EXPECT_FALSE(m::pipeline_id_for_alias(desired, "solo-stt").has_value());
  EXPECT_FALSE(m::pipeline_id_for_alias(desired, "nobody").has_value());
  // Still the single warning from the shared alias: a name that simply isn't found is an ordinary
  // result and isn't logged.
  EXPECT_EQ(cap.records().size(), 1u);
}

TEST(MetricsState, RoutingReportOfARound) {
  rr::RoutingStatusReport status;
  status.policy_id = "pol";
  status.revision = "r3";
  // JSON has no way to write NaN, so this value has to come out as null in the text below while
  // the signal's name is kept.
  status.tripping = rr::TrippingSignal{"device.cpu_pct", vurn_core::json::Value(std::nan(""))};
  rr::FailingDestination f;
  f.destination = vurn_core::json::Value("local");
  f.failure_class = "timeout";
  auto report = m::build_routing_report(status, "local", {f}, {"backup-a"});
  // Comparing the whole text fixes the order of the members too, and shows that unset ids are
  // written as null instead of being left out.
  EXPECT_EQ(vurn_core::json::write_compact(report),
            R"({"policy_id":"pol","revision":"r3","override_active":false,"active_rule_id":null,)"
            R"("tripping":{"signal":"device.cpu_pct","value":null},"last_placement":"local",)"
            R"("failing_destinations":[{"destination":"local","rule_id":null,"failure_class":"timeout"}],)"
            R"("missing_backups":["backup-a"]})");
  // Values that JSON can carry pass through with their kind unchanged: a boolean stays a boolean
  // and text stays text.
  for (auto value : {vurn_core::json::Value(true), vurn_core::json::Value(42.5), vurn_core::json::Value("x")}) {
    status.tripping->value = value;
    EXPECT_EQ(m::build_routing_report(status, std::nullopt, {}, {}).tripping->value, value);
  }
}

// The key's model segment depends on where the request ran: the pipeline id for a local one, the
// plain word cloud or peer otherwise. Only a local request therefore needs its served name
// resolved against the desired state.
TEST(ModelResults, KeyAndBodyPerKindAndPlace) {
  sd::DesiredState desired;
  desired.pipelines.push_back(language_model("p1", "m"));
  desired.pipelines.push_back(language_model("p2", "twin"));
  desired.pipelines.push_back(language_model("p3", "twin"));
  desired.pipelines.push_back(transcriber("t2", "stt"));
  vurn_core::state::session::Session session;
  session.identity.device_id = "d1";

  // The 0.005 seconds show two precisions at once: the end time keeps the milliseconds
  // (08:00:00.005Z), while the duration is rounded to two decimals and becomes 0.01.
  auto local = generation("m", "local", 12, 0.005);
  local.started = rt::WallTime(std::chrono::seconds(1'800'000'000));
  local.prompt_tokens = 7;
  local.prompt_length = 30;
  local.stream = true;
  local.token_source = "engine";
  auto r = tpub::build_model_result(desired, session, local);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, "tavro/devices/d1/models/p1/results");
  EXPECT_EQ(vurn_core::transport::messages::to_json_text(r->second),
            R"({"model_id":"m","model_type":"generation","sub_model_type":"text_generation",)"
            R"("model_output_type":"text","model_output":"stats_only","model_output_confidence":1.0,)"
            R"("model_output_start_time":"2027-01-15T08:00:00Z","model_output_end_time":"2027-01-15T08:00:00.005Z",)"
            R"("model_output_duration":0.01,"model_output_metadata":{"tokens_generated":12,"tokens_prompt":7,)"
            R"("prompt_length":30,"location":"local","stream":true,"token_source":"engine","source":"serving_proxy"}})");

  // No pipeline serves gpt here, yet a result is built, since a cloud request doesn't need one.
  // The unknown token counts are written as null, not 0.
  auto cloud = generation("gpt", "openai", std::nullopt, 2.0);
  cloud.prompt_length = 3;
  r = tpub::build_model_result(desired, session, cloud);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, "tavro/devices/d1/models/cloud/results");
  EXPECT_EQ(vurn_core::json::write_compact(r->second.model_output_metadata),
            R"({"tokens_generated":null,"tokens_prompt":null,"prompt_length":3,"location":"cloud","stream":false,)"
            R"("token_source":"","source":"serving_proxy"})");
  // A whole number of seconds keeps its decimal point in the text, so the member is written as a
  // fraction for each duration.
  EXPECT_NE(vurn_core::transport::messages::to_json_text(r->second).find(R"("model_output_duration":2.0)"),
            std::string::npos);

  // With the audio kind the alias is looked up among the transcribers, giving t2, and the metadata
  // carries the byte count in place of the token fields.
  auto audio = generation("stt", "local", std::nullopt, 1.0);
  audio.kind = m::FinishedRequestStats::Kind::AudioTranscription;
  audio.audio_bytes = 4096;
  r = tpub::build_model_result(desired, session, audio);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, "tavro/devices/d1/models/t2/results");
  EXPECT_EQ(r->second.model_type, "audio_transcription");
  EXPECT_EQ(r->second.sub_model_type, "speech_to_text");
  EXPECT_EQ(vurn_core::json::write_compact(r->second.model_output_metadata),
            R"({"audio_bytes":4096,"location":"local","source":"serving_proxy"})");

  audio.model = "other-stt";
  // A local request whose name no pipeline serves has no id to put in the key, so there is no
  // result.
  EXPECT_FALSE(tpub::build_model_result(desired, session, audio).has_value());
  // p2 and p3 both serve twin, so the local pipeline is ambiguous and the result is dropped
  // instead of being filed under one of them.
  EXPECT_FALSE(tpub::build_model_result(desired, session, generation("twin", "local", 1, 1)).has_value());
  // The same cloud stats gave a result above; without a session there is no device id for the key.
  EXPECT_FALSE(tpub::build_model_result(desired, std::nullopt, cloud).has_value());
  EXPECT_EQ(tpub::build_model_result(desired, session, generation("x", "peer", 1, 1))->first,
            "tavro/devices/d1/models/peer/results");
}

// The loop's handlers on their own state: a finished request is metered even while no session is
// held, and its result is left in the outbox only while one is; a detection likewise.
TEST(ModelResults, TheHandlersMeterEveryRequestAndSendResultsOnlyWhileConnected) {
  sd::DesiredState desired;
  desired.pipelines.push_back(language_model("p1", "m"));
  vurn_core::state::session::Session session;
  session.identity.device_id = "d1";
  const rt::Instant t0 = rt::Instant{} + 1000s;
  // The session is filled in on both passes, so the connected flag alone decides whether a result
  // is sent. Metrics and outbox are made anew each time, so the second pass can't succeed on
  // leftovers of the first.
  for (const bool connected : {false, true}) {
    m::MetricsState metrics;
    vurn_core::lifecycle::Outbox out;
    tpub::handle_request_stats(metrics, desired, session, connected, t0, out, generation("m", "local", 10, 1.0));
    EXPECT_EQ(metrics.serving_pipeline_id, "p1") << connected;
    ASSERT_EQ(out.messages.size(), connected ? 1u : 0u);
    if (connected) {
      const auto& result = std::get<vurn_core::lifecycle::Outbox::ModelResult>(out.messages[0]);
      EXPECT_EQ(result.key, "tavro/devices/d1/models/p1/results");
    }
    // Metering a request must not ask for a status message or a reconcile as a side effect.
    EXPECT_FALSE(out.status || out.reconcile);
  }
  desired.pipelines.push_back(sd::PipelineEntry{sd::Pipeline{sd::Pipeline::ImageClassifier{"c1", "vision"}}, true, false});
  struct Case {
    const char* pipeline;
    bool connected;
    std::size_t sent;
  };
  // c1 is an image classifier, so its detection is sent while connected. p1 is a language model,
  // so a detection naming it is dropped even with a connection.
  for (const Case& c : {Case{"c1", true, 1}, Case{"c1", false, 0}, Case{"p1", true, 0}}) {
    vurn_core::lifecycle::Outbox out;
    tpub::handle_classifier_detection(desired, session, c.connected, std::chrono::system_clock::time_point{}, out,
                                      vurn_core::lifecycle::ClassifierDetection{c.pipeline, "cat", 0.9});
    EXPECT_EQ(out.messages.size(), c.sent) << c.pipeline << " " << c.connected;
  }
}

// The two reasons depend on separate fields: missing was never marked installed, while no-file is
// installed but its size was left at the default. Only a model with both set has no reason against
// it.
TEST(ModelResults, WhyAModelCannotServe) {
  std::vector<vurn_core::status::ModelView> models(3);
  models[0].pipeline_id = "missing";
  models[1].pipeline_id = "no-file";
  models[1].installed = true;
  models[2].pipeline_id = "ok";
  models[2].installed = true;
  models[2].size_bytes = 10;
  EXPECT_EQ(tpub::model_not_servable_reason(models, "missing"), "the model isn't downloaded yet, so it can't serve");
  EXPECT_EQ(tpub::model_not_servable_reason(models, "no-file"),
            "the model's file is missing from this computer, so it can't serve; remove it and download it again");
  EXPECT_FALSE(tpub::model_not_servable_reason(models, "ok").has_value());
  // A model without a view gives no reason either, so an empty answer doesn't prove that the model
  // exists.
  EXPECT_FALSE(tpub::model_not_servable_reason(models, "unlisted").has_value());
}

TEST(PeerAdvertise, AnIpv6AddressGoesInBrackets) {
  struct Case {
    const char* address;
    bool peer_serving;
    std::optional<std::string> endpoint;
  };
  // Without brackets the colons of the IPv6 address would run into the one before the port. Host
  // names and IPv4 addresses go in unchanged, and with peer serving off there is no endpoint,
  // however good the address.
  const Case cases[] = {
      {"fd00::5", true, "http://[fd00::5]:8100"},
      {"10.1.2.3", true, "http://10.1.2.3:8100"},
      {"box.lan", true, "http://box.lan:8100"},
      {"10.1.2.3", false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::atomic<bool> warned{false};
    EXPECT_EQ(m::check_peer_advertise_address(c.peer_serving, 8100, std::string(c.address), warned), c.endpoint)
        << c.address;
  }
}

TEST(ConnectivityWatch, ProbeTargets) {
  // Both key forms that destination_key writes are accepted, the plain cloud:provider:model and
  // the JSON one. Only the first two colons split, so a model name may contain more. A missing
  // model, an unknown provider, a provider that isn't text or broken JSON gives no target instead
  // of an error.
  const struct {
    const char* key;
    std::optional<m::ProbeTarget> target;
  } cases[] = {
      {"cloud:openai:gpt-4o", m::ProbeTarget{"api.openai.com", 443}},
      {"cloud:openai:org:model", m::ProbeTarget{"api.openai.com", 443}},
      {"cloud:openai", std::nullopt},
      {"cloud:nobody:m", std::nullopt},
      {"local", std::nullopt},
      {"peer:d7", std::nullopt},
      {R"({"dest":{"kind":"key","provider":"openai"}})", m::ProbeTarget{"api.openai.com", 443}},
      {R"({"dest":{"provider":7}})", std::nullopt},
      {"{not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(m::probe_target_for_destination(c.key), c.target);
  }
  // A port in the URL wins over the scheme's default. Brackets around an IPv6 host are stripped,
  // because the probe needs the bare address. An unknown scheme, an empty host or a port above
  // 65535 gives no target.
  const struct {
    const char* url;
    std::optional<m::ProbeTarget> target;
  } urls[] = {
      {"https://api.example.com/v1", m::ProbeTarget{"api.example.com", 443}},
      {"http://api.example.com", m::ProbeTarget{"api.example.com", 80}},
      {"https://api.example.com:8443/v1", m::ProbeTarget{"api.example.com", 8443}},
      {"wss://h", m::ProbeTarget{"h", 443}},
      {"ws://h/x", m::ProbeTarget{"h", 80}},
      {"ftp://h", m::ProbeTarget{"h", 21}},
      {"https://[::1]:9/x", m::ProbeTarget{"::1", 9}},
      {"gopher://h", std::nullopt},
      {"https://:443/", std::nullopt},
      {"https://h:99999/", std::nullopt},
      {"no scheme", std::nullopt},
  };
  for (const auto& c : urls) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(m::probe_target_for_url(c.url), c.target);
  }
}

TEST(ConnectivityWatch, ReachableProvidersAreTriedAgain) {
  rt::Runtime runtime;
  // Two keys share one provider, one belongs to a provider that will not answer, and the last two
  // have no host to probe.
  std::set<std::string> marked = {"cloud:openai:a", "cloud:openai:b", "cloud:anthropic:c", "local", "peer:d2"};
  std::mutex mu;
  auto breaker = std::make_shared<m::BreakerView>();
  // The callbacks capture these locals by reference and lock the mutex, so they may run on
  // whichever thread the runtime picks. The keys are returned as a copy, which lets remove_marked
  // erase from the set while the watch goes through its list.
  breaker->marked = [&] {
    std::lock_guard lock(mu);
    return std::vector<std::string>(marked.begin(), marked.end());
  };
  breaker->remove_marked = [&](std::string_view key) {
    std::lock_guard lock(mu);
    // The return value tells whether this call removed the key, as opposed to finding it already
    // gone.
    return marked.erase(std::string(key)) > 0;
  };
  std::map<std::string, int> probes;
  m::ConnectivityWatch watch;
  watch.breaker = breaker;
  // The inner braces release the lock before the coroutine finishes, so the mutex isn't held
  // across a switch to other work.
  watch.reachable = [&](const m::ProbeTarget& t) -> boost::asio::awaitable<bool> {
    {
      std::lock_guard lock(mu);
      ++probes[t.host];
    }
    co_return t.host == "api.openai.com";
  };
  vlog::Capture cap;
  // Setting the flag by hand stands for a watch already under way, which must make a second start
  // refuse.
  watch.running->store(true);
  EXPECT_FALSE(m::start_connectivity_watch(watch, runtime.executor()));  // one is running
  watch.running->store(false);
  // The watch is run directly and waited for, so the results below can be read without sleeping or
  // polling.
  rt::block_on(runtime, m::run_connectivity_watch(watch));
  // Probes are counted per host, not per key: the two openai keys cost one connection attempt.
  EXPECT_EQ(probes, (std::map<std::string, int>{{"api.openai.com", 1}, {"api.anthropic.com", 1}}));
  // The failed probe leaves its key marked, and keys without a probe target are never unmarked by
  // the watch.
  EXPECT_EQ(marked, (std::set<std::string>{"cloud:anthropic:c", "local", "peer:d2"}));
  const auto lines = cap.at(vlog::Level::Info, "reachable again after being offline");
  // One line for each destination freed, so the single successful probe gives two.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(*lines[0].field("destination"), "cloud:openai:a");
  EXPECT_FALSE(watch.running->load());

  std::set<std::string> none;
  // The watch shares this breaker, so replacing the callback changes what it sees. The running
  // flag is clear now, so the refusal below comes from having nothing to probe, and it must not
  // leave the flag set.
  breaker->marked = [&] { return std::vector<std::string>(none.begin(), none.end()); };
  EXPECT_FALSE(m::start_connectivity_watch(watch, runtime.executor()));
  EXPECT_FALSE(watch.running->load());
}

TEST(ConnectivityWatch, TcpProbeOnLoopback) {
  rt::Runtime runtime;
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor listens as soon as it is built, so a
  // connection succeeds although nothing calls accept.
  boost::asio::ip::tcp::acceptor open(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = open.local_endpoint().port();
  // Opened while the first is still listening, so the two ports differ. Closing it leaves a port
  // number on which nothing listens.
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto closed_port = closed.local_endpoint().port();
  closed.close();
  auto& clock = rt::Clock::system();
  EXPECT_TRUE(rt::block_on(runtime, m::probe_reachable({"127.0.0.1", port}, clock)));
  EXPECT_FALSE(rt::block_on(runtime, m::probe_reachable({"127.0.0.1", closed_port}, clock)));
}
