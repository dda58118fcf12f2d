#pragma once

// Codex's built-in model list as large as the real one's `codex debug models --bundled` prints:
// about a megabyte of JSON, two dozen models, each with some 40 KB of instructions (quotes and
// line breaks escaped) and its reasoning levels. bench/agent_idle.sh's stand-in prints the same.

#include <string>

namespace vurn_test {

inline std::string codex_bundled_real_size() {
  const std::string line = R"(You are a coding agent. Keep \"answers\" short; say what you changed.\n)";
  std::string text;
  while (text.size() < 40000) text += line;
  std::string out = R"({"models": [)";
  for (int i = 0; i < 24; ++i) {
    const std::string n = std::to_string(i);
    if (i) out += ",";
    out += R"({"slug": "gpt-5.)" + n + R"(", "display_name": "GPT-5.)" + n + R"(", "description": "A model.",)";
    out += R"( "visibility": "list", "priority": )" + n + R"(, "supported_in_api": true,)";
    out += R"( "supported_reasoning_levels": [{"effort": "low", "description": "Quick"},)";
    out += R"( {"effort": "medium", "description": "Balanced"}, {"effort": "high", "description": "Deep"}],)";
    out += R"( "base_instructions": ")" + text + R"(", "experimental_supported_tools": []})";
  }
  out += "]}\n";
  return out;
}

}  // namespace vurn_test
