// Schemas for the local engine: size keywords and patterns with counts above what its grammar
// compiler takes are dropped wherever a schema sits in any dialect's tools or reply format;
// everything else, data values included, stays as the client wrote it, and a body that needs
// nothing is left alone.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/translate/engine_schemas.hpp"

namespace {

namespace json = vurn_core::json;
using vurn_core::translate::fit_schemas_for_engine;

// Gives the rewritten body as compact text, or nothing when the function reports that no change is
// needed. Keeping the two apart lets a row demand that a body is left alone, which comparing texts
// could not show.
std::optional<std::string> fitted(const std::string& body) {
  auto v = json::parse(body);
  EXPECT_TRUE(v) << body;
  // The failure is already recorded above. Returning here avoids dereferencing an empty value and
  // lets the remaining rows run.
  if (!v) return std::nullopt;
  auto out = fit_schemas_for_engine(*v);
  if (!out) return std::nullopt;
  return json::write_compact(*out);
}

// A keyword counts as a limit only where a schema is expected. Under properties the names are the
// client's, so a property called maxLength or pattern is itself a schema and is searched inside,
// while the contents of default, const, enum and examples are data and stay untouched. A maxLength
// at the top of the body or directly in response_format is outside any schema. Minimums are
// dropped like maximums, and a float such as 1e6 is compared too, but the text "524288" and the
// number -1 stay.
TEST(EngineSchemas, DropsOnlyTheSizesTheEngineCannotCompile) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> sent;  // none: the body goes on as it is
  };
  // The bound is inclusive: 1000 stays and 1001 goes. In a pattern either side of a count can
  // exceed it, so (ab){2000,} is dropped for its lower number, while [a-z]{3,1000}-\d{1000} stays
  // because no single count is above 1000; counts are not multiplied or added. The long run of
  // nines does not fit a 64-bit integer and must still be seen as too large. A dropped pattern
  // takes only itself along: minLength beside it remains, and a schema left with no keywords stays
  // as an empty object.
  const Case cases[] = {
      {"Anthropic tool: the huge limit goes, the small one and the other keywords stay",
       R"({"tools":[{"name":"W","input_schema":{"type":"object","properties":{"s":{"type":"string","minLength":1,"maxLength":524288,"pattern":"^a"}}}}]})",
       R"({"tools":[{"name":"W","input_schema":{"type":"object","properties":{"s":{"type":"string","minLength":1,"pattern":"^a"}}}}]})"},
      {"the limit itself is kept, one above it is not",
       R"({"tools":[{"input_schema":{"properties":{"a":{"maxLength":1000},"b":{"maxLength":1001}}}}]})",
       R"({"tools":[{"input_schema":{"properties":{"a":{"maxLength":1000},"b":{}}}}]})"},
      {"a pattern with a count above the limit goes whole, wherever the count sits",
       R"({"tools":[{"input_schema":{"properties":{"a":{"pattern":"^a{0,5000}$","minLength":1},"b":{"pattern":"x{1001}"},)"
       R"("c":{"pattern":"(ab){2000,}"},"d":{"pattern":"[a-z]{3,1000}-\\d{1000}"},"e":{"pattern":"a{99999999999999999999999}"}}}}]})",
       R"({"tools":[{"input_schema":{"properties":{"a":{"minLength":1},"b":{},"c":{},"d":{"pattern":"[a-z]{3,1000}-\\d{1000}"},"e":{}}}}]})"},
      {"braces that count nothing: escaped, in a class, not closed, not digits",
       R"({"tools":[{"input_schema":{"properties":{"s":{"pattern":"\\{5000}[{5000}]a{5000|b{,5000}c{x}"}}}}]})",
       std::nullopt},
      {"every size keyword, a float count too",
       R"({"tools":[{"input_schema":{"type":"array","minItems":5000,"maxItems":1e6,"items":{"type":"object","minProperties":3000,"maxProperties":9000,"minLength":4000}}}]})",
       R"({"tools":[{"input_schema":{"type":"array","items":{"type":"object"}}}]})"},
      {"chat tools, deep in anyOf, $defs and items",
       R"({"tools":[{"type":"function","function":{"name":"f","parameters":{"anyOf":[{"type":"string","maxLength":65536},{"type":"null"}],"$defs":{"d":{"type":"array","items":{"maxLength":99999},"maxItems":10}}}}}]})",
       R"({"tools":[{"type":"function","function":{"name":"f","parameters":{"anyOf":[{"type":"string"},{"type":"null"}],"$defs":{"d":{"type":"array","items":{},"maxItems":10}}}}}]})"},
      {"Responses tools and a namespace's tools",
       R"({"tools":[{"type":"function","name":"a","parameters":{"maxLength":3000}},{"type":"namespace","name":"ns","tools":[{"type":"function","name":"b","parameters":{"maxItems":50000}}]}]})",
       R"({"tools":[{"type":"function","name":"a","parameters":{}},{"type":"namespace","name":"ns","tools":[{"type":"function","name":"b","parameters":{}}]}]})"},
      {"a property named like a keyword is a schema; data values are not limits",
       R"({"tools":[{"input_schema":{"properties":{"maxLength":{"type":"integer","default":{"maxLength":9000},"enum":[{"minItems":5000}]},"t":{"maxLength":7000,"const":{"maxItems":8000},"examples":[{"maxLength":6000}]},"pattern":{"type":"string","maxLength":5000,"default":{"pattern":"a{5000}"}}}}}]})",
       R"({"tools":[{"input_schema":{"properties":{"maxLength":{"type":"integer","default":{"maxLength":9000},"enum":[{"minItems":5000}]},"t":{"const":{"maxItems":8000},"examples":[{"maxLength":6000}]},"pattern":{"type":"string","default":{"pattern":"a{5000}"}}}}}]})"},
      {"nothing too large: left alone",
       R"({"tools":[{"input_schema":{"properties":{"s":{"maxLength":200,"minLength":1}}}}],"maxLength":99999})",
       std::nullopt},
      {"only data too large: left alone",
       R"({"tools":[{"input_schema":{"properties":{"s":{"type":"object","default":{"maxLength":99999}}}}}]})",
       std::nullopt},
      {"a size of another kind is no count",
       R"({"tools":[{"input_schema":{"maxLength":"524288","minItems":-1}}]})", std::nullopt},
      {"a limit beside a reply format is not in its schema",
       R"({"response_format":{"maxLength":99999},"tools":[]})", std::nullopt},
      {"chat completions' reply schema, of either type, and the engine's own member",
       R"({"response_format":{"type":"json_schema","json_schema":{"name":"r","strict":true,"schema":{"type":"object","properties":{"s":{"type":"string","maxLength":5000,"minLength":2}}}}}})",
       R"({"response_format":{"type":"json_schema","json_schema":{"name":"r","strict":true,"schema":{"type":"object","properties":{"s":{"type":"string","minLength":2}}}}}})"},
      {"a json_object reply with a schema, and tools beside it",
       R"({"response_format":{"type":"json_object","schema":{"type":"array","maxItems":4000}},"tools":[{"type":"function","function":{"name":"f","parameters":{"maxLength":9000}}}]})",
       R"({"response_format":{"type":"json_object","schema":{"type":"array"}},"tools":[{"type":"function","function":{"name":"f","parameters":{}}}]})"},
      {"the engine's own json_schema member",
       R"({"json_schema":{"type":"string","pattern":"^x{0,3000}$","default":"a"}})",
       R"({"json_schema":{"type":"string","default":"a"}})"},
      {"Responses' text format and Anthropic's output formats",
       R"({"text":{"format":{"type":"json_schema","name":"o","schema":{"maxLength":2000}}},"output_format":{"type":"json_schema","schema":{"minItems":1001}},"output_config":{"effort":"low","format":{"type":"json_schema","schema":{"properties":{"a":{"maxProperties":5000}}}}}})",
       R"({"text":{"format":{"type":"json_schema","name":"o","schema":{}}},"output_format":{"type":"json_schema","schema":{}},"output_config":{"effort":"low","format":{"type":"json_schema","schema":{"properties":{"a":{}}}}}})"},
      {"a reply schema within the limits: left alone",
       R"({"response_format":{"type":"json_schema","json_schema":{"schema":{"maxLength":1000}}},"text":{"format":{"type":"text"}}})",
       std::nullopt},
      {"reply formats that are not objects hold no schema",
       R"({"response_format":"json","text":{"format":"x"},"output_config":{"format":[{"schema":{"maxLength":9999}}]}})",
       std::nullopt},
      {"no tools", R"({"model":"m","messages":[]})", std::nullopt},
      {"tools that are not a list", R"({"tools":{"input_schema":{"maxLength":99999}}})", std::nullopt},
  };
  // Comparing optionals checks presence as well as text, so an unchanged copy returned for a row
  // that expects none is a mismatch.
  for (const Case& c : cases) EXPECT_EQ(fitted(c.body), c.sent) << c.name;
  // A body that is a bare string has no members to search and must give no result. The value is
  // built directly, without going through the parser.
  EXPECT_EQ(fit_schemas_for_engine(json::Value("text")), std::nullopt);
}

}  // namespace
