// The transcription endpoint's flow against a stand-in speech-to-text server on loopback.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/serve/audio/helpers.hpp"
#include "tests/support/fake_engines.hpp"
#include "tests/support/port_hold.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/http/client.hpp"
#include "core/http/server.hpp"
#include "core/foundation/log.hpp"
#include "core/runtime/child.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/time.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/audio/multipart.hpp"
#include "core/serve/admission.hpp"
#include "core/serve/context.hpp"
#include "core/serve/router.hpp"
#include "core/serve/speech.hpp"

namespace asio = boost::asio;
namespace http = vurn_core::http;
namespace runtime = vurn_core::runtime;
namespace speech = vurn_core::serve::speech;
namespace audio = vurn_core::serve::audio;
using vurn_core::log::Capture;
using vurn_core::log::Level;

namespace {

// The host side of the serving proxy: a body or its refusal, reservations and records. Requests
// that run at once share it, each on a thread of the runtime, so what they note is noted under a
// lock; the test reads it once they have ended.
class Host final : public speech::TranscriptionHost {
 public:
  // Left empty, read_body answers with refusal instead. Tests set this and both refusals only
  // while no request is running; the lock covers just the notes below.
  std::optional<std::string> body;
  speech::BodyRefusal refusal{413, "the body is larger than the request limit"};
  // When set, reserve still notes the size it was asked for before it refuses.
  std::optional<speech::BodyRefusal> reserve_refusal;
  // Counts refused reads too, so zero proves that a request was turned away before its body was
  // touched.
  int reads = 0;
  std::vector<std::size_t> reserved;
  std::vector<speech::FinishedTranscription> records;

  // The lock is let go before the coroutine returns. The body is handed out as a copy, so one Host
  // can serve several requests and a test can still compare against it afterwards.
  asio::awaitable<vurn_core::Result<std::string, speech::BodyRefusal>> read_body() override {
    {
      std::lock_guard lk(mu_);
      ++reads;
    }
    if (!body) co_return vurn_core::fail(refusal);
    co_return *body;
  }
  vurn_core::Result<void, speech::BodyRefusal> reserve(std::size_t bytes) override {
    std::lock_guard lk(mu_);
    reserved.push_back(bytes);
    if (reserve_refusal) return vurn_core::fail(*reserve_refusal);
    return {};
  }
  void finished(speech::FinishedTranscription record) override {
    std::lock_guard lk(mu_);
    records.push_back(std::move(record));
  }

 private:
  std::mutex mu_;
};

// What the stand-in server was sent, and how it answers.
struct Seen {
  std::string content_type;
  std::string body;
  std::string path;
};

class SpeechTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<http::Server>(
        runtime_.executor(), [this](http::ServerRequest& req, http::ServerResponse& res) -> asio::awaitable<void> {
          Seen seen;
          seen.path = std::string(req.path());
          seen.content_type = std::string(req.headers().get("content-type").value_or(""));
          auto body = co_await req.read_all(200u << 20);
          seen.body = body ? *body : "";
          {
            // Noted before the answer is written, so a test that has its reply also finds the
            // request in seen(). The lock is needed because handlers run on the runtime's threads.
            std::lock_guard lk(mu_);
            seen_.push_back(seen);
          }
          // Moves the manual clock while the request is under way: with advance_ at 1500 ms the
          // handler measures 1.5 s without anyone sleeping.
          if (advance_.count() > 0) clock_.advance(advance_);
          res.set_status(answer_status_);
          // An empty type leaves the header out altogether, which is how tests get an answer
          // without Content-Type.
          if (!answer_type_.empty()) res.headers().set("content-type", answer_type_);
          // Starts a chunked answer and returns in the middle of the JSON, so the client gets a
          // status and headers but no complete body.
          if (broken_) {
            (void)co_await res.start_stream();
            (void)co_await res.write_chunk("{\"text\":");
            co_return;
          }
          (void)co_await res.write_all(answer_body_);
        }, vurn_core::runtime::Clock::system());
    // Port 0 lets the system choose a free port; the one it chose goes into every request through
    // port_.
    auto bound = server_->listen("127.0.0.1", 0);
    ASSERT_TRUE(bound);
    port_ = bound->port;
    http::ClientOptions options;
    // A proxy named in the environment must not come between the client and loopback.
    options.proxies_from_env = false;
    client_ = std::make_unique<http::Client>(runtime_.executor(), vurn_core::runtime::Clock::system(), options);
  }

  // Builds a request that passes the first checks; tests then spoil one part of it. It holds bare
  // pointers into the fixture, so it mustn't outlive the test.
  speech::TranscriptionRequest request(std::string content_type = audio_test::kFormType) {
    speech::TranscriptionRequest r;
    r.serving = speech::SpeechServing{"whisper-small", port_};
    r.content_type = std::move(content_type);
    r.client = client_.get();
    r.clock = &clock_;
    r.host = &host_;
    return r;
  }

  // Blocks the test's thread until the reply is there. Tests that need two requests at once spawn
  // them instead.
  speech::TranscriptionReply run(speech::TranscriptionRequest r) {
    return runtime::block_on(runtime_, speech::handle_transcription(std::move(r)));
  }

  // Returns a copy taken under the lock, so the caller can look through it while handlers go on
  // adding.
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

  // Before the runtime: the proxy's connections read the clock until the runtime has stopped.
  runtime::ManualClock clock_;
  // Declared before the server and the client, hence destroyed after them: both were given its
  // executor.
  runtime::Runtime runtime_{runtime::RuntimeOptions{.worker_threads = 2}};
  Host host_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<http::Client> client_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
  // The handler reads the answer settings from here to advance_ without taking mu_, so change them
  // only between requests.
  int answer_status_ = 200;
  std::string answer_type_ = "application/json";
  std::string answer_body_ = "{\"text\":\"Tessaryn turns this computer into a node.\"}";
  bool broken_ = false;
  runtime::Duration advance_{};
};

// The explicit length 16 keeps the zero bytes of the size field; without it the string would end
// after "RIFF$". With 40 filler bytes it is 56 bytes long, enough to be taken for WAV and passed
// on undecoded.
const std::string kWav = std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16) + std::string(40, '\x01');

// ASSERT_TRUE guards the dereference below it, but leaves only this helper: the calling test
// carries on. Loops add SCOPED_TRACE to tell which row failed.
void expect_refused(const speech::TranscriptionReply& reply, int status, std::string_view message) {
  EXPECT_EQ(reply.status, status);
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(*reply.error, message);
}

}  // namespace

TEST_F(SpeechTest, ChecksComeInOrderBeforeTheBodyIsRead) {
  Capture capture;
  // Wrong in two ways, no model and a type that isn't a form. The 503 shows that the model is
  // checked first.
  auto none = request("application/json");
  none.serving.reset();
  expect_refused(run(none), 503, "No speech-to-text model is serving on this computer.");

  // In turn: not a form, a prefix in other letter case, a name cut short, a control character, and
  // bytes outside ASCII. All get the same 400.
  const char* bad_types[] = {"application/json", "Multipart/Form-Data; boundary=x", "multipart/form-dat",
                             "multipart/form-data; boundary=\x01x", "multipart/form-data; boundary=\xC3\xA9"};
  for (const char* type : bad_types) {
    SCOPED_TRACE(type);
    expect_refused(run(request(type)), 400, "send the audio as multipart/form-data, in a field named file");
  }
  auto missing = request();
  missing.content_type.reset();
  expect_refused(run(missing), 400, "send the audio as multipart/form-data, in a field named file");
  // Seven requests have been refused by now and none of them asked the host for its body.
  EXPECT_EQ(host_.reads, 0);

  // A tab is visible enough; then the body reader's refusal is passed on.
  expect_refused(run(request("multipart/form-data;\tboundary=x")), 413, "the body is larger than the request limit");
  // host_.body is still empty, so this one request got as far as the body reader and no further.
  EXPECT_EQ(host_.reads, 1);
  EXPECT_TRUE(seen().empty());

  auto refused = capture.at(Level::Info, "transcription refused");
  // One without a model, five bad types, one missing type and one refused body make 8, logged in
  // that order: index 0 is the 503 and index 7 the body reader's refusal.
  ASSERT_EQ(refused.size(), 8u);
  EXPECT_EQ(refused[0].target, "vurn_core::requests");
  EXPECT_EQ(*refused[0].field("path"), "/v1/audio/transcriptions");
  EXPECT_EQ(*refused[0].field("status"), "503");
  EXPECT_EQ(*refused[7].field("why"), "the body is larger than the request limit");
}

TEST_F(SpeechTest, WavGoesOnByteForByteAndTheAnswerComesBack) {
  Capture capture;
  host_.body = audio_test::form_with(kWav, "talk.wav");
  advance_ = std::chrono::milliseconds(1500);
  auto wall_start = clock_.wall_now();
  auto reply = run(request());
  EXPECT_FALSE(reply.error);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(reply.body, answer_body_);

  auto sent = seen();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/inference");
  // The type has to stay the same along with the body, since it names the boundary that the
  // unchanged bytes are divided by.
  EXPECT_EQ(sent[0].content_type, audio_test::kFormType);
  EXPECT_EQ(sent[0].body, *host_.body);
  // Passing the upload on as it came builds no second form, so no further memory is reserved.
  EXPECT_TRUE(host_.reserved.empty());

  auto received = capture.at(Level::Info, "received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(*received[0].field("bytes"), std::to_string(host_.body->size()));
  auto finished = capture.at(Level::Info, "reply finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(*finished[0].field("destination"), "local");
  EXPECT_EQ(*finished[0].field("model"), "whisper-small");
  EXPECT_EQ(*finished[0].field("audio"), "wav");
  EXPECT_EQ(*finished[0].field("total_ms"), "1500");
  EXPECT_EQ(*finished[0].field("bytes"), std::to_string(answer_body_.size()));

  ASSERT_EQ(host_.records.size(), 1u);
  // The record counts the whole form as uploaded, not just the audio file inside it.
  EXPECT_EQ(host_.records[0].audio_bytes, host_.body->size());
  EXPECT_EQ(host_.records[0].model, "whisper-small");
  EXPECT_EQ(host_.records[0].started, wall_start);
  EXPECT_DOUBLE_EQ(host_.records[0].seconds, 1.5);
}

TEST_F(SpeechTest, OpusGoesOnAsANewFormOfWav) {
  for (std::string_view name : {"ogg-mono-16k.opus", "webm-stereo-16k.webm"}) {
    SCOPED_TRACE(name);
    // Starts each round from nothing, so the single request and single reservation checked below
    // belong to this file alone.
    seen_.clear();
    host_.reserved.clear();
    host_.body = audio_test::form_with(audio_test::fixture(name));
    auto reply = run(request());
    EXPECT_EQ(reply.status, 200);
    auto sent = seen();
    ASSERT_EQ(sent.size(), 1u);
    // The boundary is a new one, so the form is split below by the type that was sent, not by the
    // type of the upload.
    ASSERT_TRUE(sent[0].content_type.starts_with("multipart/form-data; boundary=vurn-audio-"));
    auto parts = audio::read_form(sent[0].body, *audio::form_boundary(sent[0].content_type));
    ASSERT_TRUE(parts);
    // Only the file's part is replaced; the text fields before and after it keep their content and
    // their places.
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0].content, "whisper-1");
    EXPECT_EQ((*parts)[1].headers,
              "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\nContent-Type: audio/wav");
    // Mono Ogg and stereo WebM give the same number of samples, so neither the container nor the
    // second channel changes the length of what is sent.
    EXPECT_EQ(audio_test::wav_samples((*parts)[1].content), 41816u);
    EXPECT_EQ((*parts)[2].content, "en");
    // Exactly one reservation, for the size of the whole rebuilt form and not only of the WAV in
    // it.
    EXPECT_EQ(host_.reserved, std::vector<std::size_t>{sent[0].body.size()});
  }
}

TEST_F(SpeechTest, PreparationRefusalsAndFailures) {
  struct Row {
    std::string file;
    int status;
    std::string message;
  };
  // A format that is recognised but not taken gets 415; Ogg that is damaged or holds no audio gets
  // 400.
  const Row rows[] = {
      {audio_test::fixture("ogg-vorbis-head.ogg"), 415,
       "Vurn takes WAV, MP3 and FLAC audio, and Opus audio in WebM or Ogg. This upload is Vorbis in Ogg."},
      {audio_test::fixture("ogg-garbage-after-page.opus"), 400,
       "Vurn couldn't read this Ogg audio: a page doesn't start where the last one ended."},
      {audio_test::fixture("ogg-headers-only.opus"), 400, "Vurn couldn't read this ogg-opus audio: it holds no audio."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    host_.body = audio_test::form_with(row.file);
    expect_refused(run(request()), row.status, row.message);
  }
  // The limit of an hour is checked on the function that turns the error into a reply, which
  // spares the test an upload of that length.
  expect_refused(speech::audio_error_reply(audio::AudioUploadError::too_long()), 413,
                 "The audio is longer than an hour; send it in parts.");

  Capture capture;
  auto crashing = request();
  // Replaces the decoder with one that throws. The exception has to end as a 500 reply and one log
  // line, not escape from the coroutine.
  crashing.prepare = [](std::string_view, std::string_view) -> vurn_core::Result<audio::DecodedUpload, audio::AudioUploadError> {
    throw std::bad_alloc();
  };
  expect_refused(run(crashing), 500, "Vurn couldn't prepare the audio");
  EXPECT_EQ(capture.count(Level::Info, "transcription failed"), 1u);

  // The permit came back on every path: one more upload goes through.
  host_.body = audio_test::form_with(kWav);
  // Had one of the refusals or the exception kept the permit, this request would wait for it
  // without end.
  EXPECT_EQ(run(request()).status, 200);

  // The rebuilt form over the budget.
  host_.reserve_refusal = speech::BodyRefusal{503, "the agent is short of memory for request bodies; retry shortly"};
  // This has to be Opus: a WAV upload reserves nothing and would never meet the refusal set above.
  host_.body = audio_test::form_with(audio_test::fixture("ogg-mono-16k.opus"));
  expect_refused(run(request()), 503, "the agent is short of memory for request bodies; retry shortly");
  // The one request seen is the WAV upload; the rebuilt form that found no room was not sent.
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(SpeechTest, ServerErrorsPassOnAndAreClassifiedInTheLog) {
  host_.body = audio_test::form_with(kWav);
  struct Row {
    int status;
    std::string type;
    std::string body;
    std::string why;
  };
  // The reason comes from the body alone: the last row is classified although it has no type, and
  // the plain text gives no reason because it isn't JSON.
  const Row rows[] = {
      {500, "application/json", "{\"error\":\"failed to read WAV file\"}", "it couldn't read the audio"},
      {400, "text/plain", "bad request", "no reason given"},
      {503, "application/json", "{\"error\":\"Model is loading\"}", "its model failed"},
      {500, "", "{\"error\":\"out of memory\"}", "another error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    // A new capture for each row, so the count of one below isn't raised by earlier rows.
    Capture capture;
    answer_status_ = row.status;
    answer_type_ = row.type;
    answer_body_ = row.body;
    auto reply = run(request());
    // The server's own error counts as an answer and goes back as it came; error is filled when
    // the endpoint itself refuses.
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
    EXPECT_EQ(reply.content_type, row.type.empty() ? std::nullopt : std::optional<std::string>(row.type));
    auto failed = capture.at(Level::Info, "transcription failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(*failed[0].field("why"), row.why);
    EXPECT_EQ(*failed[0].field("audio"), "wav");
    EXPECT_EQ(*failed[0].field("status"), std::to_string(row.status));
  }
  // All four uploads were answered, but only a successful transcription leaves a record.
  EXPECT_TRUE(host_.records.empty());

  // A 2xx answer without Content-Type has none either.
  answer_status_ = 200;
  answer_type_.clear();
  EXPECT_EQ(run(request()).content_type, std::nullopt);
}

TEST_F(SpeechTest, ClassifyingErrorBodies) {
  // Matching ignores case, and words about audio win over "model", as the third row shows. Only a
  // non-empty string under "error" counts: the word audio in an object, an array or plain text
  // gives no reason.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"{\"error\":\"could not DECODE\"}", "it couldn't read the audio"},
      {"{\"error\":\"Audio too short\"}", "it couldn't read the audio"},
      {"{\"error\":\"the Model and the wav\"}", "it couldn't read the audio"},
      {"{\"error\":\"Model failed\"}", "its model failed"},
      {"{\"error\":\"busy\"}", "another error"},
      {"{\"error\":\"\"}", "no reason given"},
      {"{\"error\":{\"message\":\"audio\"}}", "no reason given"},
      {"[\"audio\"]", "no reason given"},
      {"not json about audio", "no reason given"},
      {"", "no reason given"},
  };
  for (const auto& [body, why] : rows) EXPECT_EQ(speech::classify_transcription_error(body), why) << body;
}

TEST_F(SpeechTest, ServerNotThereOrNotAnswering) {
  host_.body = audio_test::form_with(kWav);
  // Nothing listens: a socket bound without listening refuses connections.
  {
    // The socket stays open during the request, so no other program can take the port and answer
    // on it.
    asio::io_context io;
    asio::ip::tcp::socket bound(io);
    bound.open(asio::ip::tcp::v4());
    bound.bind({asio::ip::make_address("127.0.0.1"), 0});
    auto r = request();
    r.serving->port = bound.local_endpoint().port();
    expect_refused(run(r), 503, "The speech-to-text model is starting; try again in a moment.");
  }
  // A server that takes the connection and closes it unanswered.
  {
    asio::io_context io;
    // The acceptor listens from here on, so a connection made before the thread reaches accept
    // waits in the queue instead of being refused.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::thread closer([&] {
      asio::ip::tcp::socket s(io);
      acceptor.accept(s);
      char buf[64];
      // Takes the read's error as a value: an exception leaving the thread's function would end
      // the whole test program.
      boost::system::error_code ec;
      s.read_some(asio::buffer(buf), ec);
      s.close();
    });
    Capture capture;
    auto r = request();
    r.serving->port = acceptor.local_endpoint().port();
    expect_refused(run(r), 502, "the speech-to-text model didn't answer");
    // The thread uses io and the acceptor, so it must end before they go out of scope; destroying
    // a thread that is still joinable would also end the program.
    closer.join();
    EXPECT_EQ(capture.count(Level::Debug, "whisper-server didn't answer"), 1u);
  }
  // An answer that breaks off.
  broken_ = true;
  expect_refused(run(request()), 502, "the speech-to-text model's answer broke off");
}

// Uploads wait for one another only while they are prepared: the second is prepared once the
// first's preparation has ended.
TEST_F(SpeechTest, OneUploadPreparedAtATime) {
  Capture capture;
  host_.body = audio_test::form_with(kWav);
  std::mutex mu;
  std::condition_variable cv;
  // inside is how many are preparing now, most_inside its highest value, and started how many ever
  // began. All three, and release, are guarded by mu.
  int inside = 0, most_inside = 0, started = 0;
  bool release = false;
  auto prepare = [&](std::string_view type, std::string_view body) {
    {
      std::unique_lock lk(mu);
      ++started;
      most_inside = std::max(most_inside, ++inside);
      cv.notify_all();
      // Waiting gives up mu, so a second preparation could enter and raise inside to 2 if the
      // permit didn't hold it back. Once release is true, later calls pass straight through.
      cv.wait(lk, [&] { return release; });
      --inside;
    }
    // The real decoder runs after the wait, so both requests can go on to a normal 200.
    return audio::decode_uploaded_audio(type, body);
  };
  auto a = request();
  a.prepare = prepare;
  auto b = request();
  b.prepare = prepare;
  auto first = runtime::spawn(runtime_, speech::handle_transcription(std::move(a)));
  {
    std::unique_lock lk(mu);
    // Makes sure the first request is inside its preparation, and so holds the permit, before the
    // second is spawned.
    cv.wait(lk, [&] { return started == 1; });
  }
  auto second = runtime::spawn(runtime_, speech::handle_transcription(std::move(b)));
  // The second has its body and waits for the permit (it logs "received" just before); given a
  // moment, it still hasn't begun preparing.
  while (capture.count(Level::Info, "received") < 2) std::this_thread::yield();
  {
    std::unique_lock lk(mu);
    // False means that the 200 ms ran out with started still at 1. Release is set under the same
    // lock, so the second can't begin between the check and the release.
    EXPECT_FALSE(cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return started == 2; }));
    EXPECT_EQ(started, 1);
    release = true;
  }
  cv.notify_all();
  auto ra = runtime::block_on(runtime_, std::move(first).join());
  auto rb = runtime::block_on(runtime_, std::move(second).join());
  // Each join may fail instead of giving a reply, so both are checked before they are
  // dereferenced.
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->status, 200);
  EXPECT_EQ(rb->status, 200);
  EXPECT_EQ(started, 2);
  EXPECT_EQ(most_inside, 1);
}

// The project's stand-in whisper-server program: an Ogg Opus upload, decoded and sent on as a
// form, comes back transcribed. Until the program listens the endpoint answers "starting".
TEST_F(SpeechTest, TheStandInWhisperServerTranscribes) {
  vurn_test::TempDir dir;
  auto program = dir / "whisper-server";
  vurn_test::install_fake_engine(program);
  // Named to the program before it starts: outside the ephemeral range, where no outgoing
  // connection takes it meanwhile.
  const std::uint16_t port = vurn_test::free_port_run(1);
  ASSERT_NE(port, 0);
  runtime::ChildCommand command;
  command.program = program.string();
  command.args = {"--model", "m.bin", "--host", "127.0.0.1", "--port", std::to_string(port)};
  command.stdout_target = runtime::Stdio::null();
  // The program goes away with its handle, even if the test ends before the signal at its end.
  command.kill_on_drop = true;
  auto child = runtime::spawn_child(command);
  ASSERT_TRUE(child);

  host_.body = audio_test::form_with(audio_test::fixture("ogg-stereo-48k.opus"));
  speech::TranscriptionReply reply;
  // A 503 means that the program isn't listening yet. Up to 500 tries with 10 ms between them
  // allow about 5 s for it to start; any other status ends the loop at once.
  for (int i = 0; i < 500; ++i) {
    auto r = request();
    r.clock = &runtime::Clock::system();  // a real server, on real time
    r.serving->port = port;
    reply = run(std::move(r));
    if (reply.status != 503) break;
    runtime::block_on(runtime_, runtime::sleep_for(runtime::Clock::system(), std::chrono::milliseconds(10)));
  }
  EXPECT_FALSE(reply.error) << *reply.error;
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"text":" Hello from the fake whisper-server."})");
  // The tries that ended in 503 left no record, however many there were.
  EXPECT_EQ(host_.records.size(), 1u);
  // The program is asked to stop and then waited for, so it has ended before its directory is
  // destroyed.
  child->signal(SIGTERM);
  (void)child->wait_blocking();
}

namespace {

// The serving proxy's router in front of the stand-in: the upload is read within the request
// limit and the body budget like any other body.
class ProxiedSpeechTest : public SpeechTest {
 protected:
  void SetUp() override {
    SpeechTest::SetUp();
    ctx_ = vurn_core::serve::new_serve_context(runtime_.executor(), clock_, {});
    auto state = std::make_shared<vurn_core::serve::ServingState>();
    state->speech = speech::SpeechServing{"whisper-small", port_};
    ctx_->admission.serving_state.store(state);
    proxy_ = std::make_unique<http::Server>(
        runtime_.executor(), [this](http::ServerRequest& req, http::ServerResponse& res) -> asio::awaitable<void> {
          // Reads the context anew for each request, which lets a test replace its settings while
          // the proxy is running.
          co_await vurn_core::serve::handle_proxy_request(req, res, *ctx_);
        }, vurn_core::runtime::Clock::system());
    auto bound = proxy_->listen("127.0.0.1", 0);
    ASSERT_TRUE(bound);
    proxy_port_ = bound->port;
  }

  // A status of 0 means that no response came at all.
  struct Answer {
    int status = 0;
    std::string content_type;
    std::string body;
  };

  // The coroutine gets its values as parameters, not captures: parameters are kept in its frame,
  // while captures would live only as long as the lambda object. The client may be a reference,
  // since block_on returns only after the coroutine has ended.
  Answer post(std::string body, std::string content_type = audio_test::kFormType) {
    return runtime::block_on(runtime_, [](http::Client& client, std::uint16_t port, std::string body,
                                          std::string type) -> asio::awaitable<Answer> {
      http::ClientRequest req;
      req.method = "POST";
      req.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/audio/transcriptions";
      req.headers.set("Content-Type", type);
      req.body = std::move(body);
      auto r = co_await client.send(std::move(req));
      Answer a;
      if (!r) co_return a;
      a.status = r->status();
      a.content_type = std::string(r->headers().get("content-type").value_or(""));
      auto b = co_await r->read_all(1 << 20);
      if (b) a.body = *b;
      co_return a;
    }(*client_, proxy_port_, std::move(body), std::move(content_type)));
  }

  std::shared_ptr<vurn_core::serve::ServeContext> ctx_;
  std::unique_ptr<http::Server> proxy_;
  std::uint16_t proxy_port_ = 0;
};

}  // namespace

TEST_F(ProxiedSpeechTest, AnUploadThroughTheProxyIsTranscribed) {
  auto a = post(audio_test::form_with(audio_test::fixture("webm-mono-48k.webm")));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.body, answer_body_);
  auto sent = seen();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].content_type.starts_with("multipart/form-data; boundary=vurn-audio-"));

  // The router wraps the endpoint's message in its JSON error object, with the status kept at 415.
  auto refused = post(audio_test::form_with(audio_test::fixture("ogg-family1.opus")));
  EXPECT_EQ(refused.status, 415);
  EXPECT_EQ(refused.body,
            R"({"error":{"message":"Vurn takes WAV, MP3 and FLAC audio, and Opus audio in WebM or Ogg. This upload is )"
            R"(Opus with more than two channels.","type":"invalid_request_error"}})");
}

TEST_F(ProxiedSpeechTest, TheUploadCountsAgainstTheRequestLimitAndTheBudget) {
  {
    // Only the head of an upload of 2 MiB: it is refused by its declared length unread (a
    // client still sending would see the connection close under it).
    vurn_test::ScopedEnv limit("TESSARYN_MAX_REQUEST_MIB", "1");
    // The settings are read while the variable is set, so the limit of 1 MiB applies from the next
    // request on.
    ctx_->settings = vurn_core::serve::serve_settings(vurn_core::facts::read_settings());
    asio::io_context io;
    asio::ip::tcp::socket raw(io);
    raw.connect({asio::ip::make_address("127.0.0.1"), proxy_port_});
    // Declares 2,097,152 bytes, twice the limit, and sends none of them. A raw socket is used so
    // that the body can be left out.
    std::string head = "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                       audio_test::kFormType + "\r\nContent-Length: 2097152\r\n\r\n";
    asio::write(raw, asio::buffer(head));
    std::string reply;
    char buf[4096];
    boost::system::error_code ec;
    // "}}" closes the JSON error object. Stopping there means that the test needn't wait for the
    // proxy to close the connection.
    while (reply.find("}}") == std::string::npos) {
      std::size_t n = raw.read_some(asio::buffer(buf), ec);
      if (ec) break;
      reply.append(buf, n);
    }
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;
    EXPECT_NE(reply.find("1 MiB"), std::string::npos) << reply;
  }
  // The variable is back to what it was, but the context still holds the limit of 1 MiB until the
  // settings are read again.
  ctx_->settings = vurn_core::serve::serve_settings(vurn_core::facts::read_settings());
  auto budget = ctx_->admission.request_body_budget;
  const std::string upload = audio_test::form_with(audio_test::fixture("ogg-mono-16k.opus"));
  {
    // Budget for none of the upload.
    auto all = budget->try_acquire(budget->available());
    ASSERT_TRUE(all);
    auto busy = post(upload);
    EXPECT_EQ(busy.status, 503);
    EXPECT_NE(busy.body.find("Tessaryn Vurn is busy with other requests"), std::string::npos) << busy.body;
  }
  {
    // Budget for the upload but not for the WAV form it becomes.
    std::size_t leave = upload.size() / 1024 + 4;
    auto most = budget->try_acquire(budget->available() - leave);
    ASSERT_TRUE(most);
    auto busy = post(upload);
    EXPECT_EQ(busy.status, 503);
    EXPECT_NE(busy.body.find("Tessaryn Vurn is busy with other requests"), std::string::npos) << busy.body;
    EXPECT_EQ(budget->available(), leave);  // both reservations went back
  }
  // All three refusals came before anything was sent to the speech server. With the budget free
  // again, the same upload goes through.
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(post(upload).status, 200);
}
