// The strict JSON parser and the writers: whatever parses is written compact and pretty, and both
// forms parse back to an equal value; the compact form is stable; parsing a prefix and checking
// what trails agrees with parsing the whole text; picking members refuses what the whole parse
// refuses and builds the same members, into an arena too; setting a member in an object's text
// reads as setting it in the value; within an allowance the parse reads the same or stops for it.

#include "core/json/json.hpp"
#include "fuzz/fuzz.hpp"

namespace json = vurn_core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = vurn_fuzz::text(data, size);
  auto value = json::parse(input);

  std::size_t end = 0;
  auto prefix = json::parse_prefix(input, end);
  bool whole = prefix && end <= input.size() && json::check_trailing(input, end);
  if (whole != static_cast<bool>(value)) vurn_fuzz::fault("parse and parse_prefix disagree", input);
  constexpr std::string_view picked_names[] = {"model", "usage"};
  auto picked = json::parse_picked(input, picked_names);
  if (static_cast<bool>(picked) != static_cast<bool>(value)) vurn_fuzz::fault("parse and parse_picked disagree", input);
  if (picked && value->is_object()) {
    std::size_t i = 0;
    for (const auto& m : value->members()) {
      if (m.key() != "model" && m.key() != "usage") continue;
      if (i >= picked->members().size() || !(picked->members()[i] == m)) {
        vurn_fuzz::fault("parse_picked built other members", input);
      }
      ++i;
    }
    if (i != picked->members().size()) vurn_fuzz::fault("parse_picked built other members", input);
  }
  // Into an arena kept from input to input, picking reads the same value or the same fault.
  static json::ParseArena arena;
  auto in_arena = json::parse_picked(input, picked_names, arena);
  if (in_arena ? !picked || !(**in_arena == *picked)
               : picked || in_arena.error().text() != picked.error().text()) {
    vurn_fuzz::fault("parse_picked into an arena read another value or fault", input);
  }
  // Within an allowance the parse reads the same value or the same fault, or stops for the
  // allowance alone.
  struct Allowance final : json::ParseAllowance {
    std::size_t bound;
    std::size_t extend(std::size_t) override { return bound; }
  } allowance;
  allowance.bound = size * 8;
  auto bounded = json::parse(input, allowance);
  if (bounded ? !value || !(*bounded == *value)
              : bounded.error().text().find(json::kAllowanceExceeded) == std::string::npos &&
                    (value || value.error().text() != bounded.error().text())) {
    vurn_fuzz::fault("parse within an allowance read another value or fault", input);
  }
  if (!value) {
    if (value.error().text().empty()) vurn_fuzz::fault("an error without a text", input);
    return 0;
  }
  if (!(*prefix == *value)) vurn_fuzz::fault("parse_prefix read another value", input);

  std::string compact = json::write_compact(*value);
  auto back = json::parse(compact);
  if (!back) vurn_fuzz::fault("the compact form does not parse", compact, back.error().text());
  if (!(*back == *value)) vurn_fuzz::fault("the compact form parses as another value", input, compact);
  if (json::write_compact(*back) != compact) vurn_fuzz::fault("the compact form is not stable", compact);

  std::string pretty = json::write_pretty(*value);
  auto pretty_back = json::parse(pretty);
  if (!pretty_back) vurn_fuzz::fault("the pretty form does not parse", pretty, pretty_back.error().text());
  if (!(*pretty_back == *value)) vurn_fuzz::fault("the pretty form parses as another value", input, pretty);

  const json::Value model("m\"1");
  if (auto edited = json::with_member(input, "model", model)) {
    json::Value expected = *value;
    if (!expected.is_object()) vurn_fuzz::fault("a member set in what is no object", input, *edited);
    expected.set("model", model);
    auto read = json::parse(*edited);
    if (!read || !(*read == expected)) vurn_fuzz::fault("the text with a member set reads as another value", input, *edited);
  }
  return 0;
}
