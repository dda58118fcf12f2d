#pragma once

// The read-only routes the serving proxy answers itself: the model list ("/v1/models"), one
// model ("/v1/models/<id>") and "/health", in the OpenAI format or, when the request carries an
// "anthropic-version" header, the Anthropic one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/serve/replies.hpp"

namespace vurn_core::serve {

struct ServedModel {
  std::string id;    // the serving name, what a request puts into "model"
  std::string name;  // the display name
  std::optional<std::uint32_t> context;
  bool operator==(const ServedModel&) const = default;
};

json::Value build_openai_model_entry(const ServedModel& model);
json::Value build_anthropic_model_entry(std::string_view id, std::string_view display_name,
                                        std::optional<std::uint32_t> context);
// The members of that entry, into an object the caller has begun (and ends, after any of its own).
void write_anthropic_model_members(json::Writer& w, std::string_view id, std::string_view display_name,
                                   std::optional<std::uint32_t> context);
// One entry per record in the chosen format; the OpenAI list also gets the extra name when no
// record has that id.
json::Value model_list_entries(const std::vector<ServedModel>& models, const std::optional<std::string>& extra,
                               bool anthropic);
std::string anthropic_model_list(const json::Value& entries);

Reply list_models(const std::vector<ServedModel>& models, const std::optional<std::string>& extra, bool anthropic,
                  const CorsContext& cors);
Reply get_model(std::string_view id, const std::vector<ServedModel>& models, const std::optional<std::string>& extra,
                bool anthropic, const CorsContext& cors);
// The first entry that is an object whose "id" is a string equal to `id`.
const json::Value* find_model_by_id(const json::Value& entries, std::string_view id);
Reply health_reply(bool ready, const CorsContext& cors);

}  // namespace vurn_core::serve
