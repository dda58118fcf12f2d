#pragma once

// The page commands' dispatcher: each checked invocation runs as a task on the shell's runtime
// and answers through its reply slot.

#include <memory>

#include "app/src/ui/bridge.hpp"
#include "app/src/ui/mod.hpp"
#include "app/src/ui/windows.hpp"

namespace tessaryn::ui {

class UiCommands final : public CommandDispatcher {
 public:
  UiCommands(Ui& ui, ShellRuntime& runtime, std::shared_ptr<Windows> windows);
  void dispatch(Invocation invocation, Reply reply) override;

 private:
  boost::asio::awaitable<void> run(Invocation invocation, Reply reply);

  Ui& ui_;
  ShellRuntime& runtime_;
  std::shared_ptr<Windows> windows_;
};

}  // namespace tessaryn::ui
