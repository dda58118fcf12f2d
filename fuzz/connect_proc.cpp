// The readers of /proc and of Claude Desktop's library index on arbitrary bytes: the stat line, the
// command line, the entry names, and the index edits, which must always make a valid JSON document
// that ends with the agent's entry, once.
#include "core/connect/apps/claude_desktop/claude_desktop.hpp"
#include "core/connect/procs.hpp"
#include "core/json/parse.hpp"
#include "fuzz/fuzz.hpp"

namespace cn = vurn_core::connect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = vurn_fuzz::text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto stat = cn::parse_proc_stat(input); stat && input.find(stat->comm) == std::string_view::npos) {
        vurn_fuzz::fault("the command name is not in the line", stat->comm);
      }
      break;
    case 1: {
      const auto args = cn::parse_proc_cmdline(input);
      if (!input.empty() && input.find_first_not_of('\0') != std::string_view::npos && args.empty()) {
        vurn_fuzz::fault("arguments lost", std::string(input));
      }
      break;
    }
    case 2:
      (void)cn::parse_pid_name(input);
      break;
    default: {
      const auto edits = cn::apps::claude_desktop::claude_desktop_meta_document(input);
      if (edits.size() != 2 || !edits[1].value.is_array() || edits[1].value.empty()) {
        vurn_fuzz::fault("the index edits lost their shape", std::string(input));
      }
      vurn_core::json::Value doc = vurn_core::json::Value::object();
      for (const auto& e : edits) doc[e.key.front()] = e.value;
      const auto text = cn::pretty_json_text(doc);
      auto back = vurn_core::json::parse(text);
      if (!back) vurn_fuzz::fault("the index edits do not make valid JSON", text);
      const auto& entries = edits[1].value;
      std::size_t ours = 0;
      for (const auto& e : entries.elements()) {
        const auto* id = e.is_object() ? e.find("id") : nullptr;
        if (id && id->is_string() && id->as_string() == cn::apps::claude_desktop::kClaudeDesktopProfileId) ++ours;
      }
      if (ours != 1) vurn_fuzz::fault("the agent's entry is not there exactly once", text);
      break;
    }
  }
  return 0;
}
