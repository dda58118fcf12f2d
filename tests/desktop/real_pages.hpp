#pragma once

// The real page commands behind real windows, for a desktop test: the UI state on the channels
// with the in-memory agent at their other end, the commands, the window layer and the shell, each
// page watched for policy violations and errors (kPageWatch). A test derives from `RealPages`,
// keeps its own stand-ins (fake Brennix, fake programs, clock) and calls `start_pages` from its
// SetUp.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/src/ui/commands.hpp"
#include "app/src/ui/shell.hpp"
#include "app/src/ui/windows.hpp"
#include "tests/desktop/page_calls.hpp"
#include "tests/desktop/window_manager.hpp"
#include "tests/ui/commands_harness.hpp"

namespace vurn_test {

class RealPages : public ::testing::Test {
 protected:
  // Wires the UI state for the data root `root`, then the commands with `services`, the window
  // layer (its theme `theme`) and the shell over `assets`.
  void start_pages(const std::filesystem::path& root, ui::CommandServices services,
                   ui::AssetProvider assets = ui::AssetProvider::built_in(),
                   ui::ThemeChoice theme = ui::ThemeChoice::Light) {
    state_.root = root;
    state_.status = channels_.status_rx;
    state_.requests = channels_.ui_request_tx;
    state_.window_requests = channels_.show_window_rx;
    context_ = std::make_unique<ui::AppContext>(ui::build_app_context(std::move(assets), "2.5.3"));
    windows_ = std::make_shared<ui::Windows>(nullptr, ui::main_loop_poster(), [theme] { return theme; });
    commands_ = std::make_unique<ui::UiCommands>(state_, runtime_, windows_, std::move(services));
    shell_ = std::make_unique<ui::Shell>(ui::Shell::Options{context_.get(), dir_.path() / "data",
                                                            dir_.path() / "cache", commands_.get(), kPageWatch});
    windows_->set_shell(shell_.get());
  }
  // The display with the built pages (open_built_pages_display) under a plain window manager, or
  // the test skipped without openbox. The caller returns when the test is skipped or failed.
  void open_plain_desktop() {
    open_built_pages_display();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!plain_window_manager()) GTEST_SKIP() << "openbox isn't installed";
  }
  void TearDown() override {
    if (windows_) windows_->drop_shell();
    shell_.reset();
    ui::run_main_loop_until([] { return false; }, std::chrono::milliseconds(50));
    runtime_.stop();
    commands_.reset();  // before the stand-ins it uses go
  }

  // Clicks the button in window `label` whose text (with its words for screen readers) is `text`;
  // false when there is none or it is disabled.
  bool click(const std::string& label, const std::string& text) {
    return page_call(
               *shell_, label,
               "const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === text);"
               " if (!b || b.disabled) return false; b.click(); return true;",
               {{"text", text}}) == "true";
  }

  TempDir dir_;
  daemon::DaemonChannels channels_ = daemon::new_daemon_channels(dir_.path(), true);
  ui::Ui state_;
  MemoryAgent agent_{channels_};
  ui::ShellRuntime runtime_;
  std::unique_ptr<ui::AppContext> context_;
  std::shared_ptr<ui::Windows> windows_;
  std::unique_ptr<ui::UiCommands> commands_;
  std::unique_ptr<ui::Shell> shell_;
};

}  // namespace vurn_test
