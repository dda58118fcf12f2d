#pragma once

// A dispatcher for the program's own pages without an agent: `status` answers a snapshot of the
// given phase, `prompt_view` an invitation to Claude; every other command answers null.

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
    } else {
      reply.resolve(vurn_core::json::Value());
    }
  }

 private:
  vurn_core::status::StatusSnapshot snapshot_;
};

}  // namespace vurn_test
