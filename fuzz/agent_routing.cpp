// The routing members of an agent configuration from Brennix: whatever is accepted is written
// and read back as the same route and policy; whatever is refused says why.
#include "fuzz/fuzz.hpp"
#include "core/json/json.hpp"
#include "core/routing/agent_routing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace policy = vurn_core::policy;
  auto config = vurn_core::json::parse(vurn_fuzz::text(data, size));
  // Input that isn't JSON ends here; whatever parses goes on, an object or not, so the reader has
  // to cope with a bare number or array too.
  if (!config) return 0;
  auto r = vurn_core::routing::read_agent_routing(*config);
  if (r.refusal) {
    // A refusal covers the whole configuration: one good member beside a bad one must not come
    // through as a partial change.
    if (r.route || r.policy) vurn_fuzz::fault("a refusal that still changes the routing");
    if (r.refusal->reason.empty()) vurn_fuzz::fault("a refusal without a reason");
    return 0;
  }
  // Route and policy are checked independently; with neither set and no refusal, the input simply
  // passes.
  if (r.route) {
    const std::string written = vurn_core::json::write_pretty(*r.route);
    auto back = vurn_core::json::parse(written);
    // The checks rely on fault() not returning, since the next step dereferences the result.
    if (!back) vurn_fuzz::fault("the written route does not parse", written);
    auto again = policy::deserialize_route(*back);
    if (!again || !(*again == *r.route)) vurn_fuzz::fault("the route does not read back", written);
  }
  if (r.policy) {
    const std::string written = vurn_core::json::write_pretty(*r.policy);
    auto back = vurn_core::json::parse(written);
    if (!back) vurn_fuzz::fault("the written policy does not parse", written);
    auto again = policy::deserialize_routing_policy(*back);
    // Kept apart from the comparison so that the report can carry the reader's own error text.
    if (!again) vurn_fuzz::fault("the policy does not read back", written, again.error().text());
    if (!(*again == *r.policy)) vurn_fuzz::fault("the policy reads back as another one", written);
  }
  return 0;
}
