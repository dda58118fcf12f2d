// Codex's built-in model list as `codex debug models --bundled` prints it: the template choice on
// any text, and the catalog built from a chosen template is a JSON object whose "models" start with
// the served models in their order.
#include "core/connect/apps/codex/codex.hpp"
#include "core/connect/doc.hpp"
#include "core/json/parse.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cn = vurn_core::connect;
  auto chosen = cn::apps::codex::choose_codex_template(vurn_fuzz::text(data, size));
  if (!chosen) return 0;
  if (!chosen->models.is_array() || chosen->chosen >= chosen->models.size())
    vurn_fuzz::fault("the template is not an entry of the list");
  cn::OfferedModel a;
  a.name = "served-a";
  a.context = 4096;
  cn::OfferedModel b;
  b.name = "served-b";
  const std::vector<cn::OfferedModel> served = {a, b};
  const auto doc = cn::apps::codex::codex_catalog_document(*chosen, served);
  const auto text = cn::pretty_json_text(doc);
  auto back = vurn_core::json::parse(text);
  if (!back) vurn_fuzz::fault("the catalog does not read back", text);
  const auto* models = back->find("models");
  if (!models || !models->is_array() || models->size() < 2) vurn_fuzz::fault("the catalog lacks its models", text);
  if ((*models)[0].find("slug")->as_string() != "served-a") vurn_fuzz::fault("the first served model is not first", text);
  return 0;
}
