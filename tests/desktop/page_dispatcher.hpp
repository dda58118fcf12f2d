#pragma once

// A dispatcher for the program's own pages without an agent: `status` answers a snapshot of the
// given phase, `prompt_view` an invitation to Claude, `bubble_fit` hands the card's height to
// `on_fit` (when set, as the program hands it to its windows); every other command answers null.

#include <functional>
#include <string>

#include "app/src/ui/bridge.hpp"
#include "core/json/parse.hpp"
#include "core/status/json.hpp"
#include "core/status/records.hpp"

namespace vurn_test {

class PageDispatcher final : public tessaryn::ui::CommandDispatcher {
 public:
  explicit PageDispatcher(vurn_core::status::Phase phase) { snapshot_.phase = phase; }
  void dispatch(tessaryn::ui::Invocation invocation, tessaryn::ui::Reply reply) override {
    if (invocation.cmd == "status") {
      reply.resolve(vurn_core::status::to_json(snapshot_));
    } else if (invocation.cmd == "prompt_view") {
      auto view = vurn_core::json::parse(
          R"({"app":"claude","name":"Claude","monogram":"Cl","step":"invite","lasts":"always","dont_ask":false,"reason":null,)"
          R"("restart":null,"host":null,"session":true})");
      reply.resolve(*view);
    } else if (const auto* height = invocation.args.find("height");
               invocation.cmd == "bubble_fit" && on_fit && height && height->is_number()) {
      on_fit(invocation.window, height->as_double());
      reply.resolve(vurn_core::json::Value());
    } else {
      reply.resolve(vurn_core::json::Value());
    }
  }

  // Called on the main thread, as the bridge delivers the command.
  std::function<void(std::string label, double height)> on_fit;

 private:
  vurn_core::status::StatusSnapshot snapshot_;
};

}  // namespace vurn_test
