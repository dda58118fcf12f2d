#include "core/status/problem_words.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/status/json.hpp"

namespace vurn_core::status {

namespace {

bool contains(std::string_view text, std::string_view word) {
  const auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(text, w); });
}

// The peer could not be reached at all, as the HTTP client and the operating system say it.
bool unreachable(std::string_view t) {
  static constexpr std::array<std::string_view, 16> kWords = {
      "connection refused", "could not connect", "couldn't connect", "tcp connect error", "error sending request",
      "timed out",          "timeout",           "could not resolve", "couldn't resolve",  "dns error",
      "failed to lookup",   "network is unreachable", "no route to host", "connection reset", "host is down",
      "name or service not known"};
  return contains_any(t, kWords);
}

bool disk_full(std::string_view t) {
  static constexpr std::array<std::string_view, 4> kWords = {"no space left", "disk quota", "file too large",
                                                             "not enough room"};
  return contains_any(t, kWords);
}

bool cannot_write(std::string_view t) {
  static constexpr std::array<std::string_view, 2> kWords = {"permission denied", "read-only file system"};
  return contains_any(t, kWords);
}

bool damaged(std::string_view t) { return t.starts_with("checksum mismatch") || t.starts_with("size mismatch"); }

bool too_little_memory(std::string_view t) {
  static constexpr std::array<std::string_view, 6> kWords = {"out of memory", "bigger than the gpu",
                                                             "failed to allocate", "cudamalloc", "not enough memory",
                                                             "unable to allocate"};
  return contains_any(t, kWords);
}

// A "404" said as an HTTP status ("(404)", "control api: 404 ..."): a word of its own, never the
// digits inside an address, a port or a path ("127.0.0.1:40401", "/models/404/").
bool says_not_found_status(std::string_view t) {
  constexpr std::string_view kStatus = "404";
  auto opens = [](char c) { return c == ' ' || c == '(' || c == '"' || c == '='; };
  auto closes = [](char c) { return c == ' ' || c == ')' || c == '"' || c == ',' || c == ':' || c == ';'; };
  for (auto at = t.find(kStatus); at != std::string_view::npos; at = t.find(kStatus, at + 1)) {
    const bool starts = at == 0 || opens(t[at - 1]);
    const bool ends = at + kStatus.size() == t.size() || closes(t[at + kStatus.size()]);
    if (starts && ends) return true;
  }
  return false;
}

constexpr std::string_view kNotedAProblem = "Vurn noted a problem.";

// The text of the agent's own log line before its fields ("download failed pipeline_id=..."):
// the event's name, which is written for a reader.
std::string log_message_of(std::string_view line) {
  std::size_t end = line.size();
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != ' ') continue;
    std::size_t j = i + 1;
    while (j < line.size() && (std::isalnum(static_cast<unsigned char>(line[j])) || line[j] == '_')) ++j;
    if (j > i + 1 && j < line.size() && line[j] == '=') {
      end = i;
      break;
    }
  }
  std::string out(line.substr(0, end));
  // An error's own text rather than an event's name ("json: expected value"): not for a reader.
  if (out.empty() || out.find(": ") != std::string::npos || out.find('(') != std::string::npos) {
    return std::string(kNotedAProblem);
  }
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  if (out.back() != '.') out += '.';
  return out;
}

// What a logged problem is about, by its event's name: a model's load or download is said in the
// words the Models tab gives the same failure.
ProblemSubject logged_problem_subject(std::string_view line) {
  if (line.starts_with("model failed to load ")) return ProblemSubject::ModelLoad;
  if (line.starts_with("download failed ")) return ProblemSubject::ModelDownload;
  return ProblemSubject::AgentProblem;
}

}  // namespace

bool names_unreachable_peer(std::string_view detail) { return unreachable(detail); }

std::string problem_sentence(ProblemSubject subject, std::string_view detail,
                             std::optional<engines::FailureCause> cause) {
  // A logged model load or download is said as that failure is.
  if (subject == ProblemSubject::AgentProblem) subject = logged_problem_subject(detail);
  const bool named_store =
      cause ? *cause == engines::FailureCause::ModelStore : contains(detail, "artifact store:");
  const bool store = named_store || subject == ProblemSubject::ModelDownload;
  const bool brennix = !cause && (contains(detail, "control api:") || contains(detail, "brennix") ||
                                  contains(detail, "zenoh") || contains(detail, "onboarding:"));
  // Nothing starts a failed model download again by itself: it starts when the model is deployed
  // again (from Brennix, the Models tab's "Retry download" or `models deploy`).
  const bool download = subject == ProblemSubject::ModelDownload;
  if (disk_full(detail)) {
    if (download) return "The disk is full. Free some space, then deploy the model again.";
    return "The disk is full. Free some space, then try again.";
  }
  if (cannot_write(detail)) return "Vurn can't write to its data folder. Check that this account may write there.";
  if (damaged(detail) || contains(detail, ": checksum mismatch") || contains(detail, ": size mismatch")) {
    if (download) return "The downloaded file was damaged. Deploy the model again to retry the download.";
    return "The downloaded file was damaged; Vurn downloads it again.";
  }
  if (unreachable(detail)) {
    if ((brennix || subject == ProblemSubject::SignIn) && !named_store) {
      return "Can't reach Brennix. Check this computer's connection.";
    }
    if (download)
      return "Can't reach the model store. Check this computer's connection, then deploy the model again.";
    if (store) return "Can't reach the model store; Vurn tries again in a minute.";
    if (subject == ProblemSubject::ModelLoad) return "The model's engine didn't answer. Details has the reason.";
    return "Can't reach the network. Check this computer's connection.";
  }
  switch (subject) {
    case ProblemSubject::ModelLoad:
      if (too_little_memory(detail)) {
        return "The model doesn't fit in this computer's memory. Try a shorter context or a smaller model.";
      }
      return "The model didn't load. Details has the engine's reason.";
    case ProblemSubject::ModelDownload:
      if (says_not_found_status(detail) || contains(detail, "not found") || contains(detail, "no artifact")) {
        return "The model store has no files for this model. Check the model in Brennix.";
      }
      return "The download failed. Deploy it again from Brennix's Dashboard to retry the download.";
    case ProblemSubject::SignIn: return "Brennix didn't finish the sign-in. Details has its answer.";
    case ProblemSubject::AgentProblem:
      break;
  }
  if (brennix) return "Brennix didn't accept a request. Vurn tries again.";
  return log_message_of(detail);
}

std::string recent_problem_sentence(std::string_view detail) {
  std::string sentence = problem_sentence(ProblemSubject::AgentProblem, detail);
  // A model's failed load or download is said as the windows say it: the sentence names what failed.
  if (logged_problem_subject(detail) != ProblemSubject::AgentProblem) return sentence;
  std::string event = log_message_of(detail);
  if (event == kNotedAProblem || sentence == event || sentence.empty()) return sentence;
  event.pop_back();  // its full stop
  return event + ": " + sentence_after_colon(std::move(sentence));
}

std::string sentence_after_colon(std::string sentence) {
  if (sentence.starts_with("The ") || sentence.starts_with("Can't ")) {
    sentence[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(sentence[0])));
  }
  return sentence;
}

json::Value status_json_for_windows(const StatusSnapshot& snapshot) {
  json::Value out = to_json(snapshot);
  if (json::Value* models = out.find("models"); models && models->is_array()) {
    std::size_t i = 0;
    for (json::Value& m : models->elements()) {
      const ModelView& view = snapshot.models[i++];
      if (view.load_error) {
        const auto cause = view.load_cause.value_or(engines::FailureCause::Engine);
        m.set("load_problem", json::Value(problem_sentence(ProblemSubject::ModelLoad, *view.load_error, cause)));
      }
      if (const auto text = m.find("download_error") ? m.find("download_error")->get_string() : std::nullopt) {
        m.set("download_problem", json::Value(problem_sentence(ProblemSubject::ModelDownload, *text)));
      }
    }
  }
  json::Value* health = out.find("health");
  json::Value* recent = health ? health->find("recent") : nullptr;
  if (recent && recent->is_array()) {
    for (json::Value& p : recent->elements()) {
      if (const auto text = p.find("message") ? p.find("message")->get_string() : std::nullopt) {
        p.set("summary", json::Value(problem_sentence(logged_problem_subject(*text), *text)));
      }
    }
  }
  return out;
}

}  // namespace vurn_core::status
