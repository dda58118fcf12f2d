// The routing policy document as the desired state stores it: round trips, normalisation and the
// reader's refusals.

#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "core/policy/document.hpp"

namespace {

using namespace vurn_core::policy;
namespace json = vurn_core::json;

// Reads `text` in stored-text mode and returns the compact rendering, or the error text.
std::string through(const char* text, Mode mode = Mode::Text) {
  // A parse failure gets its own prefix, so a case whose JSON is malformed by mistake can't pass
  // for one of the reader's refusals, which start with "error: ".
  auto v = json::parse(text);
  if (!v) return "parse: " + v.error().text();
  // json::parse lets a repeated key through, so it is the mode given here that decides what
  // becomes of it: Text refuses it, Value takes the later one.
  auto doc = deserialize_routing_policy(*v, mode);
  if (!doc) return "error: " + doc.error().message;
  return json::write_compact(*doc);
}

// Serves as both input and expected output, so it has to be spelled exactly as the writer spells
// it: member order, no spaces, 80.0 rather than 80, a peer's absent endpoint as null but a
// device's absent pipeline_id left out. The numbers sit at the limits: 4294967295 is the largest
// u32, and 18446744073709551615 the largest u64, which a double could not hold exactly. A context
// of 0 must survive as a value and not be taken for an absent one.
const char* const kFull =
    R"({"policy_id":"personal_default","policy_source":"selector","revision":"12",)"
    R"("override":{"kind":"peer","device_id":"d2","model":"m","endpoint":"http://10.0.0.2:8100"},)"
    R"("rules":[{"id":"r1","name":"busy","match":{"any":[{"all":[{"signal":"device.cpu_pct","op":">=","value":80.0},)"
    R"({"signal":"device.on_battery","op":"==","value":true},{"signal":"net","op":"!=","value":"wifi"}]},{"all":[]}]},)"
    R"("hold_minutes":4294967295,"to":{"kind":"key","key_id":"k","provider":"openai","model":"gpt"},)"
    R"("chain":[{"kind":"device"},{"kind":"key","key_id":"k2","provider":"gemini","model":"g"}],"exit":"sticky"}],)"
    R"("default":{"kind":"device"},"default_backups":[{"kind":"device","pipeline_id":"p","model":"m","context":0},)"
    R"({"kind":"key","key_id":"k","provider":"p","model":"m"},{"kind":"peer","device_id":"d","model":"m","endpoint":null,"context":4294967295}],)"
    R"("refs":{"key_ids":["k","k2"],"peer_device_ids":["d2"]},)"
    R"("meta":{"config_version":18446744073709551615,"operation_id":"o","routing_attempt_id":"r","workflow_attempt_id":"w"}})";

TEST(RoutingPolicy, FullDocumentRoundTrips) { EXPECT_EQ(through(kFull), kFull); }

// Text that is valid but not in the writer's form comes out in that form. Absent override, rules
// and refs are written out as null, an empty list and two empty lists, while absent
// default_backups and meta stay out. A meta that is present but holds only a null still leaves an
// empty object.
TEST(RoutingPolicy, ReadsAndNormalises) {
  // Input first, expected rendering second. A device as the default route loses its model, whereas
  // a device among the backups keeps it. In the array form the position names the member, and the
  // list may stop early: the last case ends after default_backups, so refs is filled in as empty.
  const std::pair<const char*, const char*> cases[] = {
      // the least document
      {R"({"policy_id":"p","policy_source":"pinned","revision":"1","default":{"kind":"device"}})",
       R"({"policy_id":"p","policy_source":"pinned","revision":"1","override":null,"rules":[],"default":{"kind":"device"},"refs":{"key_ids":[],"peer_device_ids":[]}})"},
      // unknown sources read as other; extra keys anywhere dropped; kind anywhere; a null meta left out
      {R"({"x":[{"y":null}],"revision":"1","policy_source":"","policy_id":"p","default":{"model":"m","kind":"device"},"override":null,"meta":null})",
       R"({"policy_id":"p","policy_source":"other","revision":"1","override":null,"rules":[],"default":{"kind":"device"},"refs":{"key_ids":[],"peer_device_ids":[]}})"},
      {R"({"policy_id":"p","policy_source":"org_default","revision":"1","default":{"kind":"peer","model":"m","device_id":"d"},"meta":{"config_version":null}})",
       R"({"policy_id":"p","policy_source":"org_default","revision":"1","override":null,"rules":[],"default":{"kind":"peer","device_id":"d","model":"m","endpoint":null},"refs":{"key_ids":[],"peer_device_ids":[]},"meta":{}})"},
      // operators as single-key maps, integer condition values, a rule without chain
      {R"({"policy_id":"p","policy_source":"other","revision":"1","default":{"kind":"device"},"rules":[{"id":"a","name":"n","match":{"any":[{"all":[{"signal":"s","op":{"<=":null},"value":80}]}]},"hold_minutes":0,"to":{"kind":"device"},"exit":{"leaves":null}}]})",
       R"({"policy_id":"p","policy_source":"other","revision":"1","override":null,"rules":[{"id":"a","name":"n","match":{"any":[{"all":[{"signal":"s","op":"<=","value":80.0}]}]},"hold_minutes":0,"to":{"kind":"device"},"chain":[],"exit":"leaves"}],"default":{"kind":"device"},"refs":{"key_ids":[],"peer_device_ids":[]}})"},
      // the array forms
      {R"(["p","pinned","1",null,[],["device"],[["device",null,"m"]]])",
       R"({"policy_id":"p","policy_source":"pinned","revision":"1","override":null,"rules":[],"default":{"kind":"device"},"default_backups":[{"kind":"device","model":"m"}],"refs":{"key_ids":[],"peer_device_ids":[]}})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(through(in), out) << in;
}

// Texts are compared whole, so a change in the reader's wording fails here even when the input is
// still refused. Null and absent differ: rules, default_backups and refs may be left out but not
// be null, unlike override and meta.
TEST(RoutingPolicy, Refusals) {
  // Left open after revision; the lambda below adds the remaining members and the closing brace.
  const std::string head = R"({"policy_id":"p","policy_source":"pinned","revision":"1",)";
  auto with = [&](const std::string& rest) { return head + rest + "}"; };
  // Stops right after the colon of hold_minutes, so a case supplies the number, the rest of the
  // rule and the closing brackets. That puts -1 and 4294967296, one past each end of u32, in the
  // same place, and also 5.0, which is refused for its spelling although it is a whole number.
  const std::string rule = R"("rules":[{"id":"a","name":"n","match":{"any":[]},"hold_minutes":)";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"policy_source":"pinned","revision":"1","default":{"kind":"device"}})", "missing field `policy_id`"},
      {with(R"("x":1)"), "missing field `default`"},
      {R"({"policy_id":"p","policy_source":"pinned","revision":7,"default":{"kind":"device"}})",
       "invalid type: integer `7`, expected a string"},
      {R"({"policy_id":"p","policy_source":5,"revision":"1","default":{"kind":"device"}})", "expected value"},
      {with(R"("default":{"kind":"device"},"rules":null)"), "invalid type: null, expected a sequence"},
      {with(R"("default":{"kind":"device"},"default_backups":null)"), "invalid type: null, expected a sequence"},
      {with(R"("default":{"kind":"device"},"refs":null)"), "invalid type: null, expected struct Refs"},
      {with(R"("default":{})"), "missing field `kind`"},
      {with(R"("default":{"kind":"cloud"})"), "unknown variant `cloud`, expected one of `device`, `key`, `peer`"},
      {with(R"("default":{"kind":"key","key_id":"k","provider":"p"})"), "missing field `model`"},
      {with(R"("default":{"kind":"device","kind":"device"})"), "duplicate field `kind`"},
      {with(R"("default":{"kind":"device"},"revision":"2")"), "duplicate field `revision`"},
      {with(R"("default":{"kind":"device"},)" + rule + R"(1,"to":{"kind":"device"}}])"), "missing field `exit`"},
      {with(R"("default":{"kind":"device"},)" + rule + R"(-1,"to":{"kind":"device"},"exit":"sticky"}])"),
       "invalid value: integer `-1`, expected u32"},
      {with(R"("default":{"kind":"device"},)" + rule + R"(4294967296,"to":{"kind":"device"},"exit":"sticky"}])"),
       "invalid value: integer `4294967296`, expected u32"},
      {with(R"("default":{"kind":"device"},)" + rule + R"(5.0,"to":{"kind":"device"},"exit":"sticky"}])"),
       "invalid type: floating point `5.0`, expected u32"},
      {with(R"("default":{"kind":"device"},)" + rule + R"(1,"to":{"kind":"device"},"exit":"stays"}])"),
       "unknown variant `stays`, expected `leaves` or `sticky`"},
      {with(R"("default":{"kind":"device"},)" + rule +
            R"(1,"to":{"kind":"device"},"exit":"sticky","chain":[{"kind":"peer","device_id":"d","model":"m"}]}])"),
       "unknown variant `peer`, expected `device` or `key`"},
      {with(R"("default":{"kind":"device"},"rules":[{"id":"a","name":"n","match":{"any":[{"all":[{"signal":"s","op":"=<","value":1}]}]},"hold_minutes":1,"to":{"kind":"device"},"exit":"sticky"}])"),
       "unknown variant `=<`, expected one of `<`, `<=`, `>`, `>=`, `==`, `!=`"},
      {with(R"("default":{"kind":"device"},"rules":[{"id":"a","name":"n","match":{"any":[{"all":[{"signal":"s","op":"<","value":null}]}]},"hold_minutes":1,"to":{"kind":"device"},"exit":"sticky"}])"),
       "data did not match any variant of untagged enum Scalar"},
      {with(R"("default":{"kind":"device"},"default_backups":[{"kind":"device","model":"m","context":1.5}])"),
       "invalid type: floating point `1.5`, expected u32"},
      {with(R"("default":{"kind":"device"},"meta":{"config_version":-1})"), "invalid value: integer `-1`, expected u64"},
  };
  // The input is repeated in the failure output because the cases share this one line.
  for (const auto& [in, error] : cases) EXPECT_EQ(through(in.c_str()), "error: " + error) << in;
}

// An operator given as a map needs exactly one key, and that key's value must be null: no key, two
// keys and a value of 1 are each refused with their own text.
TEST(RoutingPolicy, ValueReaderWordsOperatorFaultsItsOwnWay) {
  // Ends where the operator belongs. The operator is inserted as raw JSON, not as a quoted string,
  // so that it can be a map or a number.
  const std::string base =
      R"({"policy_id":"p","policy_source":"pinned","revision":"1","default":{"kind":"device"},"rules":[{"id":"a","name":"n","match":{"any":[{"all":[{"signal":"s","op":)";
  const std::string tail = R"(,"value":1}]}]},"hold_minutes":1,"to":{"kind":"device"},"exit":"sticky"}]})";
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"<":null,">":null})", "invalid value: map, expected map with a single key"},
      {R"({"<":1})", "invalid type: integer `1`, expected unit variant"},
      {"3", "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& [op, error] : cases) {
    EXPECT_EQ(through((base + op + tail).c_str(), Mode::Value), "error: " + error) << op;
  }
  // a parsed value with a repeated key takes the later value
  EXPECT_EQ(through(R"({"policy_id":"a","policy_id":"b","policy_source":"pinned","revision":"1","default":{"kind":"device"}})",
                    Mode::Value)
                .substr(0, 17),
            R"({"policy_id":"b",)");
}

// The field readers return a result around an optional: the outer check says the read succeeded,
// the inner one that it found nothing. Null is therefore a success without a value.
TEST(RoutingPolicy, OptionalFieldsAndRefusalRecord) {
  auto null = json::parse("null");
  ASSERT_TRUE(null);
  auto none = deserialize_routing_policy_field(*null);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto no_refusal = deserialize_routing_refusal(*null);
  ASSERT_TRUE(no_refusal);
  EXPECT_FALSE(*no_refusal);
  auto text = json::parse("\"x\"");
  ASSERT_TRUE(text);
  // Neither null nor a policy: this has to be a failure, not an empty field, or a damaged policy
  // would look like none at all.
  EXPECT_FALSE(deserialize_routing_policy_field(*text));
  // A route has no empty form, so the null accepted above is refused here.
  EXPECT_FALSE(deserialize_route(*null));

  auto list = json::parse(R"(["a","b"])");
  ASSERT_TRUE(list);
  auto strings = deserialize_string_list(*list);
  ASSERT_TRUE(strings);
  EXPECT_EQ(*strings, (std::vector<std::string>{"a", "b"}));
  auto mixed = json::parse(R"(["a",1])");
  ASSERT_TRUE(mixed);
  // One element of another type refuses the whole list; the strings before it are not returned.
  EXPECT_FALSE(deserialize_string_list(*mixed));
}

// An entry counts only when its key is present, in the same letter case, and holds a value: k2 is
// in the map but has none, so it is treated like a missing key.
TEST(RoutingPolicy, NamedEntries) {
  const std::unordered_map<std::string, std::optional<std::string>> keys = {{"k1", "secret"}, {"k2", std::nullopt}};
  EXPECT_TRUE(has_named_entry(keys, "k1"));
  EXPECT_FALSE(has_named_entry(keys, "k2"));
  EXPECT_FALSE(has_named_entry(keys, "K1"));
  EXPECT_FALSE(has_named_entry(std::unordered_map<std::string, std::optional<std::string>>{}, "k1"));
}

}  // namespace
