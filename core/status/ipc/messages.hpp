#pragma once

// The control socket's messages: one `Request` line from the client, one `Reply` line back, and
// the `Report` records of coding-app changes that an `AppChanges` request carries. Each message is
// compact JSON on one line; the readers give the reader's error text with its position.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/status/records.hpp"
#include "core/json/error.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/foundation/result.hpp"
#include "core/state/model_settings.hpp"

namespace vurn_core::status::ipc {

using state::model_settings::ModelSettings;

enum class ChangeAction : std::uint8_t { Connect, Disconnect, ChangeModel };
enum class ChangeOrigin : std::uint8_t { Desktop, Cli };
enum class ChangeOutcome : std::uint8_t { Applied, Failed, Cancelled };

const char* change_action_word(ChangeAction a) noexcept;    // "connect", "disconnect", "change_model"
const char* change_origin_word(ChangeOrigin o) noexcept;    // "desktop", "cli"
const char* change_outcome_word(ChangeOutcome o) noexcept;  // "applied", "failed", "cancelled"

// One step of one coding-app change: asked for, or ended.
struct Report {
  struct Requested {
    friend bool operator==(const Requested&, const Requested&) = default;
  };
  struct Resolved {
    ChangeOutcome outcome = ChangeOutcome::Applied;
    std::optional<std::string> error_category;
    friend bool operator==(const Resolved&, const Resolved&) = default;
  };

  std::uint64_t at = 0;  // Unix seconds
  std::string change_id;
  std::string app;
  ChangeAction action = ChangeAction::Connect;
  ChangeOrigin initiated_from = ChangeOrigin::Cli;
  std::variant<Requested, Resolved> step;

  friend bool operator==(const Report&, const Report&) = default;
};

struct Request {
  struct Status { friend bool operator==(const Status&, const Status&) = default; };
  struct UpdateNow { friend bool operator==(const UpdateNow&, const UpdateNow&) = default; };
  struct UpdateApply { friend bool operator==(const UpdateApply&, const UpdateApply&) = default; };
  struct Reload { friend bool operator==(const Reload&, const Reload&) = default; };
  struct Shutdown { friend bool operator==(const Shutdown&, const Shutdown&) = default; };
  struct SetServing {
    std::string pipeline_id;
    bool serve = false;
    friend bool operator==(const SetServing&, const SetServing&) = default;
  };
  struct RemoveModel {
    std::string pipeline_id;
    friend bool operator==(const RemoveModel&, const RemoveModel&) = default;
  };
  struct SetModelSettings {
    std::string pipeline_id;
    ModelSettings settings;
    friend bool operator==(const SetModelSettings&, const SetModelSettings&) = default;
  };
  struct ConnectChanged { friend bool operator==(const ConnectChanged&, const ConnectChanged&) = default; };
  struct LoadModel {
    std::string pipeline_id;
    friend bool operator==(const LoadModel&, const LoadModel&) = default;
  };
  struct ShowWindow { friend bool operator==(const ShowWindow&, const ShowWindow&) = default; };
  struct AppChanges {
    std::vector<Report> reports;
    friend bool operator==(const AppChanges&, const AppChanges&) = default;
  };
  // Before a connect names the Claude gateway's port in an app's file: the agent binds the gateway
  // and keeps it a while (Ok), or says why it can't (Err).
  struct HoldClaudeGateway {
    friend bool operator==(const HoldClaudeGateway&, const HoldClaudeGateway&) = default;
  };
  // That connect is done, its change made or refused: its hold ends (Ok).
  struct EndClaudeGatewayHold {
    friend bool operator==(const EndClaudeGatewayHold&, const EndClaudeGatewayHold&) = default;
  };

  std::variant<Status, UpdateNow, UpdateApply, Reload, Shutdown, SetServing, RemoveModel, SetModelSettings,
               ConnectChanged, LoadModel, ShowWindow, AppChanges, HoldClaudeGateway, EndClaudeGatewayHold>
      value;

  friend bool operator==(const Request&, const Request&) = default;
};

struct Reply {
  struct Ok { friend bool operator==(const Ok&, const Ok&) = default; };
  struct Err {
    std::string text;
    friend bool operator==(const Err&, const Err&) = default;
  };
  std::variant<status::StatusSnapshot, Ok, Err> value;

  static Reply ok() { return Reply{Ok{}}; }
  static Reply err(std::string text) { return Reply{Err{std::move(text)}}; }
  bool is_ok() const noexcept { return std::holds_alternative<Ok>(value); }
  const std::string* err_text() const noexcept {
    auto* e = std::get_if<Err>(&value);
    return e ? &e->text : nullptr;
  }

  friend bool operator==(const Reply&, const Reply&) = default;
};

void to_json(json::Writer& w, const Report& r);
void to_json(json::Writer& w, const Request& r);
void to_json(json::Writer& w, const Reply& r);

// Compact JSON without the line feed.
std::string request_text(const Request& r);
std::string reply_text(const Reply& r);
// Compact JSON followed by one line feed.
std::string request_line(const Request& r);
std::string reply_line(const Reply& r);

// A line (with or without its line feed) read as a message; the error's text() is the reader's
// message followed by " at line L column C".
Result<Request, json::Error> read_request(std::string_view line);
Result<Reply, json::Error> read_reply(std::string_view line);

// Whether `bytes` are valid UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace vurn_core::status::ipc
