#include "app/src/ui/commands.hpp"

#include "app/src/ui/theme.hpp"
#include "core/status/json.hpp"

namespace tessaryn::ui {

namespace json = vurn_core::json;
namespace daemon = vurn_core::daemon;

UiCommands::UiCommands(Ui& ui, ShellRuntime& runtime, std::shared_ptr<Windows> windows)
    : ui_(ui), runtime_(runtime), windows_(std::move(windows)) {}

void UiCommands::dispatch(Invocation invocation, Reply reply) {
  vurn_core::runtime::spawn_detached(runtime_.get(), run(std::move(invocation), std::move(reply)));
}

boost::asio::awaitable<void> UiCommands::run(Invocation invocation, Reply reply) {
  const std::string& cmd = invocation.cmd;
  if (cmd == "status") {
    reply.resolve(daemon::status::to_json(get_ui_status(ui_)));
  } else if (cmd == "open_preferences") {
    windows_->show_preferences_window();
    reply.resolve(json::Value());
  } else if (cmd == "open_setup") {
    windows_->show_setup_window();
    reply.resolve(json::Value());
  } else if (cmd == "get_theme") {
    reply.resolve(json::Value(theme_word(resolve_theme(ui_.root))));
  } else if (cmd == "set_theme") {
    const json::Value* theme = invocation.args.find("theme");
    const std::string_view word = theme && theme->is_string() ? theme->as_string() : std::string_view();
    if (auto applied = apply_theme_to_windows(*windows_, ui_.root, word); applied) {
      reply.resolve(json::Value());
    } else {
      reply.reject(applied.error());
    }
  } else if (cmd == "bubble_fit") {
    const json::Value* height = invocation.args.find("height");
    if (!height || !height->is_number()) {
      reply.reject("The command bubble_fit needs a number for height");
    } else {
      windows_->fit_bubble(invocation.window, height->as_double());
      reply.resolve(json::Value());
    }
  } else if (cmd == "quit_app") {
    auto sent = co_await request_agent(ui_.requests, daemon::AgentRequest{daemon::AgentRequest::Shutdown{}});
    if (sent) {
      reply.resolve(json::Value());
    } else {
      reply.reject(sent.error());
    }
  } else {
    reply.reject("The command " + cmd + " isn't built yet");
  }
  co_return;
}

}  // namespace tessaryn::ui
