#pragma once

// Driving a page in a real window from a desktop test: a script body run in the page (awaited,
// its result as JSON text), and a wait until a condition in the page holds. Both turn the GTK
// main loop while they wait, so the page, the bridge and posted window operations go on.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/ui/shell.hpp"
#include "core/json/parse.hpp"

namespace vurn_test {

// Runs `body` (an async function's body) in the window's page; the JSON text of what it returns,
// "<no answer>" when the call failed or did not come back.
inline std::string page_call(tessaryn::ui::Shell& shell, const std::string& label, const std::string& body,
                             const std::vector<std::pair<std::string, std::string>>& args = {}) {
  using namespace std::chrono_literals;
  std::optional<vurn_core::Result<std::string, std::string>> out;
  shell.call(label, "return JSON.stringify(await (async () => { " + body + " })()) ?? 'null';", args,
             [&](auto r) { out = std::move(r); });
  EXPECT_TRUE(tessaryn::ui::run_main_loop_until([&] { return out.has_value(); }, 20s)) << body;
  if (!out || !*out) return "<no answer>";
  auto text = vurn_core::json::parse(**out);
  if (!text || !text->is_string()) return "<not a text>";
  return std::string(text->as_string());
}

// Whether the page's `condition` (an expression) came true within `limit`.
inline bool wait_for_page(tessaryn::ui::Shell& shell, const std::string& label, const std::string& condition,
                          std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (page_call(shell, label, "return Boolean(" + condition + ");") == "true") return true;
    tessaryn::ui::run_main_loop_until([] { return false; }, 20ms);
  }
  return false;
}

}  // namespace vurn_test
