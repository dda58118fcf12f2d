/*
 * Turns device, command and model ids into Zenoh key strings, once with the default layout and
 * once with route templates, and compares the text exactly. A builder yields either a key or an
 * error, so the tests read the value on success and the full error text on refusal. The last test
 * goes below the builders and puts key expressions with wildcards straight through the validity
 * and matching functions.
 */
#include "core/transport/zenoh.hpp"
#include "core/transport/zenoh/keyexpr.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zn = vurn_core::transport::zenoh;
using zn::Routes;
using namespace std::chrono_literals;

namespace {

using Builder = std::function<vurn_core::Result<std::string, vurn_core::CoreError>(std::string_view, const Routes&)>;

struct KeyCase {
  const char* name;
  // Builders that need an id or a time beside the device are wrapped in lambdas that bind it, so
  // one loop can call all the rows with just a device and routes.
  Builder build;
  const char* plain;      // device d1, no routes
  const char* templated;  // with the routes below
};

Routes templates() {
  Routes r;
  r.inbox = "fleet/in";
  r.lifecycle = "fleet/life";
  r.command_result = "fleet/c/{cid}/r";
  // The placeholder stands twice on purpose: with m7 the key must come out as fleet/x/m7/st/m7, so
  // replacing just the first occurrence fails.
  r.model_status = "fleet/x/{mid}/st/{mid}";
  r.deploy_progress = "fleet/dp";  // no placeholder: used unchanged
  r.logs = "fleet/logs";
  // This route works as a prefix: the time is still appended as a last chunk.
  r.metrics = "fleet/x/metrics";
  r.model_results = "fleet/mr/{mid}";
  r.analytics = "fleet/a/{mid}";  // placeholders only count where the key has an id
  return r;
}

}  // namespace

TEST(TransportKeys, DefaultFormsAndTemplates) {
  // The digits are non-zero down to the nanosecond, so a key cut to seconds, milliseconds or
  // microseconds would not match the expected 1700000000123456789.
  const auto t = vurn_core::runtime::WallTime(std::chrono::nanoseconds(1'700'000'000'123456789LL));
  const KeyCase cases[] = {
      {"inbox", zn::inbox_key, "tavro/devices/d1/commands/inbox", "fleet/in"},
      {"lifecycle", zn::lifecycle_key, "tavro/devices/d1/status", "fleet/life"},
      {"command result", [](auto d, auto& r) { return zn::command_result_key(d, r, "c9"); },
       "tavro/devices/d1/commands/c9/result", "fleet/c/c9/r"},
      {"model status", [](auto d, auto& r) { return zn::model_status_key(d, r, "m7"); },
       "tavro/devices/d1/models/m7/status", "fleet/x/m7/st/m7"},
      {"deploy progress", [](auto d, auto& r) { return zn::deploy_progress_key(d, r, "m7"); },
       "tavro/devices/d1/models/m7/deployment/progress", "fleet/dp"},
      {"logs", zn::logs_key, "tavro/devices/d1/logs", "fleet/logs"},
      {"metrics", [t](auto d, auto& r) { return zn::metrics_key(d, r, t); },
       "tavro/devices/d1/metrics/1700000000123456789", "fleet/x/metrics/1700000000123456789"},
      {"model results", [](auto d, auto& r) { return zn::model_results_key(d, r, "m7"); },
       "tavro/devices/d1/models/m7/results", "fleet/mr/m7"},
      {"analytics", zn::analytics_key, "tavro/devices/d1/analytics", "fleet/a/{mid}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = c.build("d1", Routes{});
    // The assertion has to stop the test here, because the next line dereferences the result.
    ASSERT_TRUE(plain.has_value()) << plain.error().text();
    EXPECT_EQ(*plain, c.plain);
    auto templated = c.build("d1", templates());
    ASSERT_TRUE(templated.has_value()) << templated.error().text();
    EXPECT_EQ(*templated, c.templated);
  }
}

TEST(TransportKeys, TimeBeforeTheEpochIsZero) {
  auto key = zn::metrics_key("d1", Routes{}, vurn_core::runtime::WallTime(-5s));
  // Five seconds before the epoch would be a negative count; the key holds 0 instead of a minus
  // sign.
  EXPECT_EQ(key.value(), "tavro/devices/d1/metrics/0");
}

// An id that would widen or leave its key is refused; everything else passes as written.
TEST(TransportKeys, IdsThatAreNotOneChunkAreRefused) {
  struct Case {
    const char* device;
    const char* model;
    const char* error;  // nullptr: accepted
  };
  // The error quotes the key as it would have been built, so an empty model id shows as a double
  // slash. The accepted row shows that spaces, colons, dots and @ need no escaping.
  const Case cases[] = {
      {"d1", "m/../x", "zenoh: invalid key expression tavro/devices/d1/models/m/../x/status"},
      {"d1", "*", "zenoh: invalid key expression tavro/devices/d1/models/*/status"},
      {"d1", "a$b", "zenoh: invalid key expression tavro/devices/d1/models/a$b/status"},
      {"d1", "a#b", "zenoh: invalid key expression tavro/devices/d1/models/a#b/status"},
      {"d1", "a?b", "zenoh: invalid key expression tavro/devices/d1/models/a?b/status"},
      {"d1", "", "zenoh: invalid key expression tavro/devices/d1/models//status"},
      {"**", "m7", "zenoh: invalid key expression tavro/devices/**/models/m7/status"},
      {"", "m7", "zenoh: invalid key expression tavro/devices//models/m7/status"},
      {"d-1.x_y", "llama 3:8b@q4", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.model);
    auto key = zn::model_status_key(c.device, Routes{}, c.model);
    if (c.error == nullptr) {
      EXPECT_TRUE(key.has_value());
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().text(), c.error);
    }
  }
  Routes r;
  r.command_result = "fleet/{cid}";
  EXPECT_EQ(zn::command_result_key("d1", r, "c/**").error().text(), "zenoh: invalid key expression fleet/c/**");
  EXPECT_EQ(zn::inbox_key("d/1", Routes{}).error().text(),
            "zenoh: invalid key expression tavro/devices/d/1/commands/inbox");
}

TEST(TransportKeys, KeyExpressionRulesAndMatching) {
  namespace ke = zn::keyexpr;
  for (const char* good : {"a", "a/b/c", "a/*/c", "a/**", "**", "a/b$*/c", "*/**", "a/$*b", "x y/é"}) {
    EXPECT_TRUE(ke::is_valid(good)) << good;
  }
  // Refused are empty chunks, repeated or misordered wildcards, a * glued to text, a $ without its
  // *, a chunk of $* alone, doubled $*, and the characters # and ?.
  for (const char* bad : {"", "/a", "a/", "a//b", "a/**/**", "a/**/*", "a/b*", "a/$b", "a/$*", "a/b#", "a?b",
                          "a/$*$*b"}) {
    EXPECT_FALSE(ke::is_valid(bad)) << bad;
  }
  struct M {
    const char* expr;
    const char* key;
    bool match;
  };
  const M cases[] = {
      {"a/*/c", "a/b/c", true},     {"a/*/c", "a/c", false},       {"a/*", "a/b/c", false},
      {"a/**", "a", true},          {"a/**", "a/b/c", true},       {"**/c", "a/b/c", true},
      {"a/**/c", "a/c", true},      {"a/**/c", "a/b/x/c", true},   {"a/**/c", "a/b/x", false},
      {"a/b$*/c", "a/bxy/c", true}, {"a/b$*/c", "a/xb/c", false},  {"a/b", "a/b", true},
      {"a/b", "a/bc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ke::matches(c.expr, c.key), c.match) << c.expr << " ~ " << c.key;
}
