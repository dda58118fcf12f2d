// The sentences the windows show for a failure: chosen from the error's kind and cause, the same
// for texts that differ only in their wording, never the internal text itself.

#include <gtest/gtest.h>

#include "core/json/write.hpp"
#include "core/status/json.hpp"
#include "core/status/problem_words.hpp"

namespace {

using vurn_core::status::problem_sentence;
using vurn_core::status::ProblemSubject;

constexpr const char* kStoreDown = "Can't reach the model store; Vurn tries again in a minute.";
constexpr const char* kBrennixDown = "Can't reach Brennix. Check this computer's connection.";
// Nothing downloads a model again by itself: the sentences say what starts it again.
constexpr const char* kDownloadUnreached =
    "Can't reach the model store. Check this computer's connection, then deploy the model again.";
constexpr const char* kDownloadFailed =
    "The download failed. Deploy it again from Brennix's Dashboard to retry the download.";

TEST(ProblemWords, SentencesByKindAndCause) {
  struct Case {
    ProblemSubject subject;
    const char* detail;
    const char* said;
  } cases[] = {
      // One failure as two writers word it: the same sentence, so nothing moves between refreshes.
      {ProblemSubject::ModelDownload,
       "artifact store: http: error sending request for url (http://127.0.0.1:9/index/manifest.v1.json): tcp "
       "connect "
       "error: could not connect to 127.0.0.1:9: Connection refused (os error 111)",
       kDownloadUnreached},
      {ProblemSubject::ModelDownload,
       "http: error sending request for url (http://127.0.0.1:9/index/manifest.v1.json): tcp connect error: could "
       "not "
       "connect to 127.0.0.1:9: Connection refused (os error 111)",
       kDownloadUnreached},
      {ProblemSubject::ModelLoad, "artifact store: http: operation timed out", kStoreDown},
      {ProblemSubject::AgentProblem,
       "download failed pipeline_id=\"p1\" error=\"artifact store: http: Connection refused (os error 111)\"",
       kDownloadUnreached},
      {ProblemSubject::AgentProblem,
       "heartbeat failed error=\"control api: could not resolve host brennix.example\"", kBrennixDown},
      {ProblemSubject::AgentProblem, "transport down error=\"zenoh: connection reset by peer\"", kBrennixDown},
      {ProblemSubject::ModelDownload, "io: No space left on device (os error 28)",
       "The disk is full. Free some space, then deploy the model again."},
      {ProblemSubject::AgentProblem, "download failed pipeline_id=\"p1\" error=\"io: No space left on device\"",
       "The disk is full. Free some space, then deploy the model again."},
      {ProblemSubject::ModelLoad, "io: No space left on device (os error 28)",
       "The disk is full. Free some space, then try again."},
      {ProblemSubject::ModelDownload, "io: Permission denied (os error 13)",
       "Vurn can't write to its data folder. Check that this account may write there."},
      {ProblemSubject::ModelDownload, "checksum mismatch for qwen.gguf",
       "The downloaded file was damaged. Deploy the model again to retry the download."},
      {ProblemSubject::ModelDownload, "size mismatch for qwen.gguf: expected 10, got 9",
       "The downloaded file was damaged. Deploy the model again to retry the download."},
      {ProblemSubject::ModelDownload, "artifact store: no artifact for qwen-7b",
       "The model store has no files for this model. Check the model in Brennix."},
      {ProblemSubject::ModelDownload, "something odd", kDownloadFailed},
      // A store without the model's files says 404 as its status; the same digits in an address,
      // a port or a path are no such answer.
      {ProblemSubject::ModelDownload,
       "artifact store: http: HTTP status client error (404) for url (http://127.0.0.1:9/models/m.gguf)",
       "The model store has no files for this model. Check the model in Brennix."},
      {ProblemSubject::ModelDownload, "control api: 404 {\"error\":\"no such model\"}",
       "The model store has no files for this model. Check the model in Brennix."},
      {ProblemSubject::ModelDownload,
       "http: error reading a response body from url (http://127.0.0.1:40401/models/p1/download/d1/agent): the "
       "connection closed before the reply ended",
       kDownloadFailed},
      {ProblemSubject::ModelDownload, "control api: 500 at http://127.0.0.1:8404/models/404/files",
       kDownloadFailed},
      {ProblemSubject::ModelLoad, "llama-server: cudaMalloc failed: out of memory",
       "The model doesn't fit in this computer's memory. Try a shorter context or a smaller model."},
      {ProblemSubject::ModelLoad, "error loading model: unknown model architecture: 'xyz'",
       "The model didn't load. Details has the engine's reason."},
      // An agent's own log line without a known cause: its event, not its fields.
      {ProblemSubject::AgentProblem, "engine exited early code=3 stderr=\"boom\"", "Engine exited early."},
      {ProblemSubject::AgentProblem, "", "Vurn noted a problem."},
      // Signing in: Brennix out of reach whatever the client's words, else Brennix's own answer.
      {ProblemSubject::SignIn,
       "http: error sending request for url (http://127.0.0.1:9/auth/device/code): tcp connect error: Connection "
       "refused (os error 111)",
       kBrennixDown},
      {ProblemSubject::SignIn, "control api: 500 busy",
       "Brennix didn't finish the sign-in. Details has its answer."},
      {ProblemSubject::SignIn, "onboarding: Brennix returned no config blob on registration",
       "Brennix didn't finish the sign-in. Details has its answer."},
      {ProblemSubject::SignIn, "io: No space left on device (os error 28)",
       "The disk is full. Free some space, then try again."},
  };
  for (const auto& c : cases) EXPECT_EQ(problem_sentence(c.subject, c.detail), c.said) << c.detail;
}

// A model's load failure carries where it lies: its sentence goes by that, whatever its text says.
TEST(ProblemWords, ALoadFailureIsToldByItsCauseNotByHowItsTextBegins) {
  using vurn_core::engines::FailureCause;
  const char* refused =
      "error sending request for url (http://127.0.0.1:9/index/manifest.v1.json): Connection refused";
  const std::string from_store = std::string("artifact store: http: ") + refused;
  const std::string from_client = std::string("http: ") + refused;
  struct Case {
    std::string detail;
    FailureCause cause;
    const char* said;
  } cases[] = {
      {from_store, FailureCause::ModelStore, kStoreDown},
      {from_client, FailureCause::ModelStore, kStoreDown},
      {from_client, FailureCause::Engine, "The model's engine didn't answer. Details has the reason."},
      {"llama-swap stopped as it started: it said artifact store: gone", FailureCause::Engine,
       "The model didn't load. Details has the engine's reason."},
      {"control api: could not connect", FailureCause::Engine,
       "The model's engine didn't answer. Details has the reason."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(problem_sentence(ProblemSubject::ModelLoad, c.detail, c.cause), c.said) << c.detail;
  }
}

TEST(ProblemWords, NoSentenceRepeatsTheInternalText) {
  for (const char* detail : {"http: tcp connect error (os error 111)", "io: Broken pipe (os error 32)",
                             "control api: 500 upstream", "json: expected value at line 1"}) {
    for (auto subject : {ProblemSubject::ModelLoad, ProblemSubject::ModelDownload, ProblemSubject::AgentProblem,
                         ProblemSubject::SignIn}) {
      const std::string said = problem_sentence(subject, detail);
      EXPECT_EQ(said.find("os error"), std::string::npos) << detail;
      EXPECT_EQ(said.find(": "), std::string::npos) << said;
      EXPECT_EQ(said.find('='), std::string::npos) << said;
    }
  }
}

// What the windows read: each exact text with its sentence beside it, and nothing else changed.
TEST(ProblemWords, TheWindowsStatusCarriesSentencesBesideTheExactTexts) {
  using namespace vurn_core::status;
  StatusSnapshot s;
  ModelView failed;
  failed.pipeline_id = "p1";
  failed.model_name = "a.gguf";
  failed.state = ModelState::Failed;
  failed.load_error = "cudaMalloc failed: out of memory";
  ModelView missing;
  missing.pipeline_id = "p2";
  missing.model_name = "b.gguf";
  missing.download_error = "artifact store: http: Connection refused (os error 111)";
  ModelView fine;
  fine.pipeline_id = "p3";
  fine.model_name = "c.gguf";
  s.models = {failed, missing, fine};
  s.health.recent.push_back({10, vurn_core::telemetry::health::Severity::Warning,
                             "heartbeat failed error=\"control api: Connection refused\"", 2});
  const auto out = status_json_for_windows(s);
  const auto& models = out.find("models")->elements();
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].find("load_error")->as_string(), "cudaMalloc failed: out of memory");
  EXPECT_EQ(models[0].find("load_problem")->as_string(),
            "The model doesn't fit in this computer's memory. Try a shorter context or a smaller model.");
  EXPECT_EQ(models[1].find("download_error")->as_string(), "artifact store: http: Connection refused (os error 111)");
  EXPECT_EQ(models[1].find("download_problem")->as_string(), kDownloadUnreached);
  EXPECT_FALSE(models[2].contains("load_problem") || models[2].contains("download_problem"));
  const auto& recent = out.find("health")->find("recent")->elements();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].find("summary")->as_string(), kBrennixDown);
  EXPECT_EQ(recent[0].find("count")->as_u64(), 2u);

  // A model's failed load or download, as the agent logs it: said as the Models tab says it.
  struct Logged {
    const char* line;
    const char* summary;
  };
  const Logged logged[] = {
      {"model failed to load model=\"p1\" error=\"error loading model: tensor data is not within the file "
       "bounds\"",
       "The model didn't load. Details has the engine's reason."},
      {"model failed to load model=\"p1\" error=\"cudaMalloc failed: out of memory\"",
       "The model doesn't fit in this computer's memory. Try a shorter context or a smaller model."},
      {"download failed pipeline_id=\"p2\" error=\"artifact store: http: Connection refused (os error 111)\"",
       kDownloadUnreached},
      {"download failed pipeline_id=\"p2\" error=\"artifact store: 500 Internal Server Error\"", kDownloadFailed},
      {"session reload failed error=\"json: expected value\"", "Session reload failed."},
  };
  for (const auto& l : logged) {
    StatusSnapshot one;
    one.health.recent.push_back({10, vurn_core::telemetry::health::Severity::Warning, l.line, 1});
    const auto said = status_json_for_windows(one);
    EXPECT_EQ(said.find("health")->find("recent")->elements()[0].find("summary")->as_string(), l.summary)
        << l.line;
    // `tessaryn status` lists it in the same one sentence.
    EXPECT_EQ(recent_problem_sentence(l.line), l.summary) << l.line;
  }
  // Without the added members it is the agent's own JSON.
  auto plain = out;
  for (auto& m : plain.find("models")->elements()) {
    m.erase("load_problem");
    m.erase("download_problem");
  }
  plain.find("health")->find("recent")->elements()[0].erase("summary");
  EXPECT_EQ(vurn_core::json::write_compact(plain), vurn_core::json::write_compact(to_json(s)));
}

}  // namespace
