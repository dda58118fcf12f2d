// How a stored policy writes its condition values.

#include <gtest/gtest.h>

#include "tests/policy/policy_fixture.hpp"
#include "core/json/json.hpp"

namespace {

using namespace routing_test;

// Whole numbers gain ".0", so 80 stays a floating point value. Exponents begin at 1e16 upwards,
// with a plus sign, and are used for 0.0000015 but not yet for 0.00001.
TEST(PolicyWriter, ConditionNumbers) {
  const std::pair<const char*, const char*> cases[] = {
      {"80", "80.0"},
      {"0", "0.0"},
      {"-3", "-3.0"},
      {"0.00001", "0.00001"},
      {"0.0000015", "1.5e-6"},
      {"9999999999999998", "9999999999999998.0"},
      {"1e16", "1e+16"},
      {"-2.5e20", "-2.5e+20"},
      {"12.25", "12.25"},
  };
  for (const auto& [in, out] : cases) {
    auto doc = read_policy(document(R"("default":{"kind":"device"},"rules":[)" + rule("r", cond("s", "<", in), 0, "leaves") + "]"));
    const std::string pretty = vurn_core::json::write_pretty(doc);
    // The closing newline pins the number's end, so extra digits can't pass.
    EXPECT_NE(pretty.find(std::string("\"value\": ") + out + "\n"), std::string::npos) << in << "\n" << pretty;
  }
}

}  // namespace
