#pragma once

// Routing policies for the policy and routing tests, written as the JSON Brennix sends.

#include <gtest/gtest.h>

#include <string>

#include "core/json/json.hpp"
#include "core/policy/document.hpp"

namespace routing_test {

// A policy document from JSON text; the test fails when it does not read.
inline vurn_core::policy::RoutingPolicyDocument read_policy(const std::string& text) {
  auto v = vurn_core::json::parse(text);
  EXPECT_TRUE(v) << text;
  if (!v) return {};
  auto doc = vurn_core::policy::deserialize_routing_policy(*v, vurn_core::policy::Mode::Value);
  EXPECT_TRUE(doc) << text << ": " << doc.error().message;
  if (!doc) return {};
  return std::move(doc).value();
}

// A document around the given members (after policy_id, policy_source and revision).
inline std::string document(const std::string& members, const std::string& id = "p1") {
  return R"({"policy_id":")" + id + R"(","policy_source":"pinned","revision":"3",)" + members + "}";
}

// A rule with one group of conditions.
inline std::string rule(const std::string& id, const std::string& conditions, int hold_minutes,
                        const std::string& exit, const std::string& to = R"({"kind":"device"})",
                        const std::string& chain = "[]") {
  return R"({"id":")" + id + R"(","name":"n","match":{"any":[{"all":[)" + conditions + R"(]}]},"hold_minutes":)" +
         std::to_string(hold_minutes) + R"(,"to":)" + to + R"(,"chain":)" + chain + R"(,"exit":")" + exit + R"("})";
}

inline std::string cond(const std::string& signal, const std::string& op, const std::string& value) {
  return R"({"signal":")" + signal + R"(","op":")" + op + R"(","value":)" + value + "}";
}

inline std::string key(const std::string& key_id, const std::string& provider, const std::string& model) {
  return R"({"kind":"key","key_id":")" + key_id + R"(","provider":")" + provider + R"(","model":")" + model + R"("})";
}

}  // namespace routing_test
