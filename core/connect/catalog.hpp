#pragma once

// The model lists that coding apps show, each in its app's JSON shape: Codex's model catalog
// entries, Claude Desktop's `inferenceModels` and the Claude gateway's model list, built from the
// offered models under the fixed Claude model names.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/offered.hpp"
#include "core/json/value.hpp"

namespace vurn_core::connect {

// One fixed Claude model name that a served model is listed under.
struct ModelAlias {
  std::string_view name;
  std::string_view tier;
  bool is_default = false;
};
// The five slots, in order.
std::span<const ModelAlias> claude_model_slots() noexcept;
struct AliasedModel {
  const ModelAlias* alias;
  const OfferedModel* model;
};
// The slots paired in order with the models in preference order, as many as the shorter list.
std::vector<AliasedModel> pair_claude_model_slots(std::span<const OfferedModel> models);
// The model's label with " (routed by policy)" when the routing policy serves it.
std::string policy_label(const OfferedModel& model);
// Claude Desktop's `inferenceModels` entries: name, labelOverride, anthropicFamilyTier,
// isFamilyDefault.
json::Value inference_model_entries(std::span<const AliasedModel> pairs);

}  // namespace vurn_core::connect
