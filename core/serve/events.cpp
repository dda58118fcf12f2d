#include "core/serve/events.hpp"

#include <vector>

#include "core/json/parse.hpp"
#include "core/foundation/log.hpp"
#include "core/serve/held_reply.hpp"
#include "core/serve/route_headers.hpp"

namespace vurn_core::serve {

std::uint64_t whole_ms(runtime::Duration d) noexcept {
  if (d.count() <= 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<std::uint64_t>(ms);
}

std::optional<std::string> reply_error_code(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return std::nullopt;
  const json::Value* root = &*v;
  if (root->is_array()) {
    if (root->empty()) return std::nullopt;
    root = &root->elements()[0];
  }
  const json::Value* err = root->find("error");
  if (!err) return std::nullopt;
  for (std::string_view name : {"code", "status", "type"}) {
    const json::Value* c = err->find(name);
    if (!c || !c->is_string()) continue;
    std::string_view s = c->as_string();
    if (s.empty() || s.size() > 64) continue;
    bool ok = true;
    for (char ch : s) {
      ok = ok && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' || ch == '_');
    }
    if (ok) return std::string(s);
  }
  return std::nullopt;
}

void log_request_outcome(const routing::Placement& placement, const json::Value* body, std::string_view message,
                         std::optional<std::string_view> reason, const HeldReply* reply,
                         std::optional<runtime::Duration> elapsed) {
  if (!log::enabled(log::Level::Debug)) return;
  const std::optional<std::string> model = placement_model(placement, body);
  std::optional<std::string> code;
  if (reply) code = reply_error_code(reply->body);
  std::vector<log::Field> fields;
  fields.emplace_back("destination", destination_label(placement));
  if (model) fields.emplace_back("model", *model);
  if (placement.position) fields.emplace_back("step", static_cast<unsigned>(*placement.position) + 1u);
  if (reason) fields.emplace_back("reason", *reason);
  if (reply) fields.emplace_back("status", reply->status);
  if (code) fields.emplace_back("error_code", *code);
  if (elapsed) fields.emplace_back("ms", whole_ms(*elapsed));
  log::detail::write(log::Level::Debug, kRequestsTarget, message, std::span<const log::Field>(fields));
}

}  // namespace vurn_core::serve
