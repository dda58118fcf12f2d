#pragma once

// The routing policy document that Brennix sends, the fixed route of the desired state and the
// record of a refused policy: their records, and their JSON form in both directions.
//
// The desired state stores all three and writes them back whole, so every record here reads and
// writes losslessly except for what the reader drops by design (unknown keys, an unknown policy
// source that becomes "other", absent lists that come back empty).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::policy {

// The fixed route: the local engine, a cloud provider's model, or a peer. A default Route is the
// local route.
struct Route {
  struct Local {
    bool operator==(const Local&) const = default;
  };
  struct Cloud {
    std::string provider;
    std::string model;
    bool operator==(const Cloud&) const = default;
  };
  struct Peer {
    std::string addr;
    bool operator==(const Peer&) const = default;
  };
  std::variant<Local, Cloud, Peer> value;

  bool is_local() const noexcept { return std::holds_alternative<Local>(value); }
  bool operator==(const Route&) const = default;
};

struct Destination {
  struct Device {
    bool operator==(const Device&) const = default;
  };
  struct Key {
    std::string key_id;
    std::string provider;
    std::string model;
    bool operator==(const Key&) const = default;
  };
  struct Peer {
    std::string device_id;
    std::string model;
    std::optional<std::string> endpoint;
    bool operator==(const Peer&) const = default;
  };
  std::variant<Device, Key, Peer> value;
  bool operator==(const Destination&) const = default;
};

// A step of a rule's chain: this device or a cloud key, never a peer.
struct ChainDestination {
  using Device = Destination::Device;
  using Key = Destination::Key;
  std::variant<Device, Key> value;
  bool operator==(const ChainDestination&) const = default;
};

struct BackupDestination {
  struct Device {
    std::optional<std::string> pipeline_id;
    std::string model;
    std::optional<std::uint32_t> context;
    bool operator==(const Device&) const = default;
  };
  struct Key {
    std::string key_id;
    std::string provider;
    std::string model;
    std::optional<std::uint32_t> context;
    bool operator==(const Key&) const = default;
  };
  struct Peer {
    std::string device_id;
    std::string model;
    std::optional<std::string> endpoint;
    std::optional<std::uint32_t> context;
    bool operator==(const Peer&) const = default;
  };
  std::variant<Device, Key, Peer> value;

  // The model every variant names.
  const std::string& model() const noexcept;
  bool operator==(const BackupDestination&) const = default;
};

enum class ConditionOp : std::uint8_t { Lt, Le, Gt, Ge, Eq, Ne };
enum class RuleExit : std::uint8_t { Leaves, Sticky };
enum class PolicySource : std::uint8_t { Pinned, Selector, OrgDefault, Other };

std::string_view condition_op_text(ConditionOp op) noexcept;
std::string_view rule_exit_text(RuleExit exit) noexcept;
std::string_view policy_source_text(PolicySource source) noexcept;

// A condition's value: a boolean, a number (always held as a double) or a text.
using Scalar = std::variant<bool, double, std::string>;

struct Condition {
  std::string signal;
  ConditionOp op = ConditionOp::Eq;
  Scalar value;
  bool operator==(const Condition&) const = default;
};

struct Group {
  std::vector<Condition> all;
  bool operator==(const Group&) const = default;
};

struct Match {
  std::vector<Group> any;
  bool operator==(const Match&) const = default;
};

struct Rule {
  std::string id;
  std::string name;
  Match match;
  std::uint32_t hold_minutes = 0;
  Destination to;
  std::vector<ChainDestination> chain;
  RuleExit exit = RuleExit::Leaves;
  bool operator==(const Rule&) const = default;
};

struct Refs {
  std::vector<std::string> key_ids;
  std::vector<std::string> peer_device_ids;
  bool operator==(const Refs&) const = default;
};

struct RoutingMeta {
  std::optional<std::uint64_t> config_version;
  std::optional<std::string> operation_id;
  std::optional<std::string> routing_attempt_id;
  std::optional<std::string> workflow_attempt_id;
  bool operator==(const RoutingMeta&) const = default;
};

struct RoutingPolicyDocument {
  std::string policy_id;
  PolicySource policy_source = PolicySource::Other;
  std::string revision;
  std::optional<Destination> override_;  // JSON key "override"
  std::vector<Rule> rules;
  Destination default_;  // JSON key "default"
  std::vector<BackupDestination> default_backups;
  Refs refs;
  std::optional<RoutingMeta> meta;
  bool operator==(const RoutingPolicyDocument&) const = default;
};

// A routing policy that the agent refused.
struct RoutingRefusal {
  std::optional<std::string> revision;
  std::string reason;
  bool operator==(const RoutingRefusal&) const = default;
};

// --- reading -------------------------------------------------------------------------------------
// Each reader takes one value of a parsed document. `mode` says whether the value is read as
// stored text (a repeated key is refused, positions are reported) or as an already-parsed JSON
// value (json::Mode). The records read as members of other records through json::RecordReader.

using json::Mode;
using ReadError = json::Error;

Result<Route, ReadError> read_json(const json::Value& v, json::Tag<Route>);
Result<RoutingPolicyDocument, ReadError> read_json(const json::Value& v, json::Tag<RoutingPolicyDocument>);
Result<RoutingRefusal, ReadError> read_json(const json::Value& v, json::Tag<RoutingRefusal>);

Result<Route, ReadError> deserialize_route(const json::Value& v, Mode mode = Mode::Text);
// null gives none.
Result<std::optional<RoutingPolicyDocument>, ReadError> deserialize_routing_policy_field(
    const json::Value& v, Mode mode = Mode::Text);
Result<RoutingPolicyDocument, ReadError> deserialize_routing_policy(const json::Value& v,
                                                                    Mode mode = Mode::Text);
// null gives none.
Result<std::optional<RoutingRefusal>, ReadError> deserialize_routing_refusal(
    const json::Value& v, Mode mode = Mode::Text);
// An array whose elements are all strings.
Result<std::vector<std::string>, ReadError> deserialize_string_list(const json::Value& v);

// --- writing -------------------------------------------------------------------------------------
void to_json(json::Writer& w, const Route& route);
void to_json(json::Writer& w, const Destination& d);
void to_json(json::Writer& w, const ChainDestination& d);
void to_json(json::Writer& w, const BackupDestination& d);
void to_json(json::Writer& w, const Rule& rule);
void to_json(json::Writer& w, const RoutingMeta& meta);
void to_json(json::Writer& w, const RoutingPolicyDocument& doc);
void to_json(json::Writer& w, const RoutingRefusal& refusal);

// True when `table` holds an entry under `name` (byte for byte) whose value is present.
template <class Map>
bool has_named_entry(const Map& table, std::string_view name) {
  for (const auto& [key, value] : table) {
    if (std::string_view(key) == name) {
      if constexpr (requires { value.has_value(); }) {
        return value.has_value();
      } else {
        return true;
      }
    }
  }
  return false;
}

}  // namespace vurn_core::policy
