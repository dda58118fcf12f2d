#include "core/engines/context.hpp"

#include <openssl/rand.h>

#include "core/facts/port_holder.hpp"
#include "core/foundation/hash.hpp"
#include "core/foundation/log.hpp"

namespace vurn_core::engines {

namespace {

// The language-model engine's target: the key is its guard.
constexpr const char* kTarget = "vurn_core::engines::llm";

bool system_random(std::span<unsigned char> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace

EngineContext::EngineContext(runtime::Clock& clock, EngineContextOptions options)
    : clock_(&clock),
      gpu_(std::make_shared<gpu::GpuProbe>(clock, std::move(options.gpu))),
      store_(std::make_shared<store::StoreContext>(clock, std::move(options.store))),
      backend_(options.ports),
      serve_port_(options.serve_port),
      key_source_(options.key_source ? std::move(options.key_source) : RandomSource(system_random)) {}

Result<std::string, CoreError> EngineContext::engine_key() {
  std::lock_guard lk(key_mutex_);
  if (key_) return *key_;
  unsigned char bytes[32];
  if (!key_source_(bytes)) {
    LOG_ERROR(kTarget, "no random source for the engines' key", {"error", "the random source failed"});
    return fail(CoreError::other("no random source for the engines' key; the engines are not started unguarded"));
  }
  key_ = hex_encode(std::span<const std::uint8_t>(bytes, sizeof bytes));
  return *key_;
}

void EngineContext::publish_model_contexts(const std::map<std::string, std::uint32_t>& contexts) {
  std::unique_lock lk(contexts_mutex_);
  contexts_ = std::map<std::string, std::uint32_t, std::less<>>(contexts.begin(), contexts.end());
}

void EngineContext::publish_model_ports(const llm::backend::ModelPorts& ports) {
  std::unique_lock lk(contexts_mutex_);
  ports_ = std::map<std::string, std::uint16_t, std::less<>>(ports.begin(), ports.end());
}

std::optional<std::string> EngineContext::foreign_model_port(std::string_view alias) const {
  std::uint16_t port = 0;
  {
    std::shared_lock lk(contexts_mutex_);
    auto it = ports_.find(alias);
    if (it == ports_.end()) return std::nullopt;
    port = it->second;
  }
  if (!facts::loopback_port_holders(port).reached_from_ipv4().by_another_account()) return std::nullopt;
  return "another account's program listens on port " + std::to_string(port) + ", where " + std::string(alias) +
         " is served; Vurn moves the model to a free port in a moment";
}

std::optional<std::uint32_t> EngineContext::served_model_context(std::string_view alias) const {
  std::shared_lock lk(contexts_mutex_);
  auto it = contexts_.find(alias);
  if (it == contexts_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vurn_core::engines
