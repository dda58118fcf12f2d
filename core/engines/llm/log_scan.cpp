#include "core/engines/llm/log_scan.hpp"

#include "core/facts/facts.hpp"
#include "core/facts/port_holder.hpp"
#include "core/foundation/host.hpp"
#include "core/foundation/root.hpp"

namespace vurn_core::engines::llm::log_scan {

namespace {

using engines::EngineEvent;
using engines::EngineModelState;

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f on each line (split at line feeds) until it returns a value.
template <class F>
auto first_line(std::string_view text, F&& f) -> decltype(f(text)) {
  while (true) {
    auto nl = text.find('\n');
    if (auto r = f(text.substr(0, nl))) return r;
    if (nl == std::string_view::npos) return std::nullopt;
    text.remove_prefix(nl + 1);
  }
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte length of the first `chars` characters of valid UTF-8 text (all of it when shorter).
std::size_t prefix_bytes(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < s.size() && n < chars; ++n) {
    ++i;
    while (i < s.size() && continuation(s[i])) ++i;
  }
  return i;
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

}  // namespace

std::filesystem::path model_log_name(const std::filesystem::path& root, std::string_view alias) {
  return logs_dir(root) / ("llm-" + sanitize_log_name(alias) + ".log");
}

std::string sanitize_log_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (keep) {
      out.push_back(c);
      continue;
    }
    out.push_back('_');
    while (i + 1 < text.size() && continuation(text[i + 1])) ++i;
  }
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_offloaded_layers(std::string_view text) {
  return first_line(text, [](std::string_view line) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    constexpr std::string_view kBefore = "offloaded ";
    constexpr std::string_view kAfter = " layers to GPU";
    auto start = line.find(kBefore);
    if (start == std::string_view::npos) return std::nullopt;
    start += kBefore.size();
    auto end = line.find(kAfter, start);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view figures = line.substr(start, end - start);
    auto slash = figures.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto on_gpu = facts::parse_unsigned(trim(figures.substr(0, slash)), 0xFFFFFFFFu);
    auto all = facts::parse_unsigned(trim(figures.substr(slash + 1)), 0xFFFFFFFFu);
    if (!on_gpu || !all) return std::nullopt;
    return std::make_pair(static_cast<std::uint32_t>(*on_gpu), static_cast<std::uint32_t>(*all));
  });
}

namespace {
constexpr std::string_view kAnotherAccountsPort = "Another account's program was using port ";
}  // namespace

bool another_accounts_port(std::string_view failure) { return failure.starts_with(kAnotherAccountsPort); }

std::optional<std::string> classify_port_error(std::string_view text) {
  return first_line(text, [](std::string_view line) -> std::optional<std::string> {
    auto first = line.find(' ');
    if (first == std::string_view::npos || first + 2 >= line.size() || line[first + 1] != 'E' ||
        line[first + 2] != ' ')
      return std::nullopt;
    std::string message = clip_log_text(line.substr(first + 3));
    if (!contains(message, "couldn't bind HTTP server socket")) return message;
    std::string_view rest = message;
    if (auto at = rest.rfind("port:"); at != std::string_view::npos) rest = rest.substr(at + 5);
    auto port = facts::parse_unsigned(trim(rest), 65535);
    if (!port) return std::string("This model's server couldn't listen on its port");
    const std::string p = std::to_string(*port);
    if (!facts::check_port_free("llama-server", static_cast<std::uint16_t>(*port))) {
      // Named for who it is: another account's program may be answering as the model there.
      if (facts::loopback_port_holders(static_cast<std::uint16_t>(*port)).by_another_account())
        return std::string(kAnotherAccountsPort) + p + ", which this model's server needs";
      return "Another program was using port " + p + ", which this model's server needs";
    }
    return "This model's server couldn't listen on port " + p;
  });
}

std::string clip_log_text(std::string_view text) {
  std::string_view t = trim(text);
  const std::size_t cut = prefix_bytes(t, kClipChars);
  if (cut == t.size()) return std::string(t);
  return std::string(t.substr(0, cut)) + "\xE2\x80\xA6";
}

std::vector<EngineEvent> scan_model_batch(const std::vector<std::pair<std::string, EngineModelState>>& batch,
                                          std::map<std::string, EngineModelState>& last_states,
                                          const std::map<std::string, std::string>& model_texts) {
  std::vector<EngineEvent> events;
  std::vector<EngineEvent> partly;
  for (const auto& [alias, state] : batch) {
    std::optional<EngineModelState> prev;
    if (auto it = last_states.find(alias); it != last_states.end()) {
      prev = it->second;
      it->second = state;
    } else {
      last_states.emplace(alias, state);
    }
    const bool matters = (prev == EngineModelState::Starting && state == EngineModelState::Stopped) ||
                         (prev != EngineModelState::Ready && state == EngineModelState::Ready) ||
                         (prev == EngineModelState::Ready &&
                          (state == EngineModelState::Stopped || state == EngineModelState::Starting));
    if (!matters) continue;
    auto text = model_texts.find(alias);
    if (text == model_texts.end()) continue;
    if (state == EngineModelState::Ready) {
      if (auto layers = parse_offloaded_layers(text->second))
        partly.push_back({EngineEvent::PartlyOnCpu{alias, layers->first, layers->second}});
      continue;
    }
    if (prev == EngineModelState::Starting) {
      if (auto failure = classify_port_error(text->second)) {
        const bool held = another_accounts_port(*failure);
        events.push_back({EngineEvent::ModelFailed{alias, std::move(*failure), held}});
      }
    }
    if (auto gpu = classify_gpu_failure(text->second))
      events.push_back({EngineEvent::GpuBuildFailed{alias, gpu->text, "llm"}});
  }
  events.push_back({EngineEvent::ModelStates{batch}});
  for (auto& e : partly) events.push_back(std::move(e));
  return events;
}

}  // namespace vurn_core::engines::llm::log_scan
