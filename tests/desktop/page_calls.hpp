#pragma once

// Driving a page in a real window from a desktop test: a script body run in the page (awaited,
// its result as JSON text), and a wait until a condition in the page holds. Both turn the GTK
// main loop while they wait, so the page, the bridge and posted window operations go on.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/ui/shell.hpp"
#include "core/json/parse.hpp"
#include "tests/support/built.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/virtual_display.hpp"

namespace vurn_test {

// One turn of the GTK main loop of about 20 ms, for `eventually` on a page.
inline void turn_main_loop() {
  tessaryn::ui::run_main_loop_until([] { return false; }, std::chrono::milliseconds(20));
}

// Runs `body` (an async function's body) in the window's page; the JSON text of what it returns,
// "<no answer>" when the call failed or did not come back.
inline std::string page_call(tessaryn::ui::Shell& shell, const std::string& label, const std::string& body,
                             const std::vector<std::pair<std::string, std::string>>& args = {}) {
  using namespace std::chrono_literals;
  std::optional<vurn_core::Result<std::string, vurn_core::CoreError>> out;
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
  return eventually([&] { return page_call(shell, label, "return Boolean(" + condition + ");") == "true"; }, limit,
                    turn_main_loop);
}

// Presses the button whose text is `text` once it is there and enabled (within `limit`); false when
// it never is. The press leaves in a call of its own whose answer nobody waits for: a press that
// closes the window would take that answer with it.
inline bool press_button(tessaryn::ui::Shell& shell, const std::string& label, const std::string& text,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const std::string find = "const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === text);";
  const auto ready = [&] {
    return page_call(shell, label, find + " return b !== undefined && !b.disabled;", {{"text", text}}) == "true";
  };
  if (!eventually(ready, limit, turn_main_loop)) return false;
  shell.call(label, find + " b?.click(); return true;", {{"text", text}}, [](auto) {});
  return true;
}

// For a test of the program's built pages: the display opened, or the test skipped without Xvfb
// or without the built pages (no Node.js: the program carries plain pages). The caller returns when
// the test is skipped or failed.
inline void open_built_pages_display() {
  if (!virtual_display()) GTEST_SKIP() << "Xvfb isn't installed";
#ifndef VURN_PAGES_BUILT
  GTEST_SKIP() << "the pages are not built (no Node.js): the program carries plain pages";
#endif
  ASSERT_TRUE(tessaryn::ui::open_display());
}

// Saves window `label`'s part of the screen as `file` once its page has drawn: after `settle`
// (fonts and the last change), then again every 100 ms while the shot is still blank, for 15 s at
// most, since a web view's first paint can take seconds on a loaded machine. Gives how varied the
// last shot is.
inline vurn_core::Result<double, vurn_core::CoreError> save_drawn_window(tessaryn::ui::Shell& shell,
                                                                         const std::string& label,
                                                                         const std::filesystem::path& file,
                                                                         std::chrono::milliseconds settle) {
  using namespace std::chrono_literals;
  tessaryn::ui::run_main_loop_until([] { return false; }, settle);
  const auto give_up = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    const auto g = shell.geometry(label);
    if (!g) return vurn_core::fail(vurn_core::CoreError::other("no window " + label));
    std::filesystem::create_directories(file.parent_path());
    auto varied =
        tessaryn::ui::save_screen_png(file, g->first.first, g->first.second, g->second.first, g->second.second);
    if (!varied || *varied > 0.02 || std::chrono::steady_clock::now() >= give_up) return varied;
    tessaryn::ui::run_main_loop_until([] { return false; }, 100ms);
  }
}

// Saves the screen once the window's page has drawn, as <name>.png in the screenshots folder, and
// checks that the window isn't blank.
inline void shoot_window(tessaryn::ui::Shell& shell, const std::string& label, const std::string& name) {
  using namespace std::chrono_literals;
  const auto file = std::filesystem::path(vurn_test::built::screenshot_dir()) / (name + ".png");
  auto varied = save_drawn_window(shell, label, file, 600ms);
  ASSERT_TRUE(varied) << varied.error();
  EXPECT_GT(*varied, 0.02) << name << ": the window looks blank (" << file << ")";
}

// The start script (`Shell::Options::start_script`) that watches a page for the rest of its life:
// every policy violation and every uncaught error goes on a list the page cannot replace.
inline constexpr const char* kPageWatch = R"js((() => {
  const seen = [];
  Object.defineProperty(window, "__pageTroubles", { value: seen });
  document.addEventListener("securitypolicyviolation", (e) => {
    seen.push(`${e.violatedDirective} ${e.blockedURI} at ${e.sourceFile}:${e.lineNumber} ${e.sample}`);
  }, true);
  window.addEventListener("error", (e) => {
    if (e instanceof ErrorEvent) seen.push(`error ${e.message} at ${e.filename}:${e.lineno}`);
  }, true);
  window.addEventListener("unhandledrejection", (e) => seen.push(`unhandled rejection ${e.reason}`));
})();)js";

// Checks that the page watched by kPageWatch has met no policy violation and no uncaught error,
// then makes one violation of its own to show that the watch is really there.
inline void expect_page_clean(tessaryn::ui::Shell& shell, const std::string& label) {
  using namespace std::chrono_literals;
  EXPECT_EQ(page_call(shell, label, "return window.__pageTroubles.join('\\n');"), R"("")") << label;
  page_call(shell, label,
            "const s = document.createElement('script'); s.textContent = 'window.__watchRan = true';"
            " document.head.append(s); s.remove(); return true;");
  EXPECT_TRUE(wait_for_page(shell, label,
                            "window.__watchRan === undefined &&"
                            " window.__pageTroubles.some((t) => t.startsWith('script-src'))",
                            5s))
      << label << ": the watch saw no violation";
}

}  // namespace vurn_test
