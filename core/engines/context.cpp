#include "core/engines/context.hpp"

#include <openssl/rand.h>

#include "core/facts/port_holder.hpp"
#include "core/foundation/hash.hpp"
#include "core/foundation/log.hpp"

namespace vurn_core::engines {

namespace {

// The refusal of a request for `alias`, whose port another account holds.
std::string foreign_port_reason(std::string_view alias, std::uint16_t port) {
  return "another account's program listens on port " + std::to_string(port) + ", where " + std::string(alias) +
         " is served; Vurn moves the model to a free port in a moment";
}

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
      key_source_(options.key_source ? std::move(options.key_source) : RandomSource(system_random)),
      port_holders_(options.port_holders ? std::move(options.port_holders)
                                         : facts::PortHoldersLookup(facts::loopback_port_holders)) {}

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
  keep_model_ports_locked(ports, {});
}

bool EngineContext::serves_model_ports() const {
  std::shared_lock lk(contexts_mutex_);
  return !ports_.empty();
}

llm::backend::ModelPorts EngineContext::model_ports() const {
  std::shared_lock lk(contexts_mutex_);
  llm::backend::ModelPorts ports;
  for (const auto& [alias, model] : ports_) ports.emplace(alias, model.port);
  return ports;
}

facts::PortHolders EngineContext::port_holders(std::uint16_t port) const { return port_holders_(port); }

void EngineContext::judge_model_ports(const facts::PortHoldersLookup& holders_of) {
  llm::backend::ModelPorts ports;
  std::uint64_t downs = 0;
  {
    std::shared_lock lk(contexts_mutex_);
    for (const auto& [alias, model] : ports_) ports.emplace(alias, model.port);
    downs = servers_down_;
  }
  // Looked at without the lock: a request reads the last look meanwhile.
  std::map<std::uint16_t, Holder> looked;
  for (const auto& [alias, port] : ports) {
    if (looked.contains(port)) continue;
    const auto holders = (holders_of ? holders_of(port) : port_holders_(port)).reached_from_ipv4();
    looked[port] = holders.by_another_account() ? Holder::another_account
                   : holders.free()             ? Holder::not_seen
                                                : Holder::this_account;
  }
  std::unique_lock lk(contexts_mutex_);
  // A server that stopped while it looked may be gone from where the look found it.
  if (servers_down_ != downs) {
    for (auto& [port, holder] : looked)
      if (holder == Holder::this_account) holder = Holder::not_seen;
  }
  ports.clear();
  for (const auto& [alias, model] : ports_) ports.emplace(alias, model.port);
  keep_model_ports_locked(ports, looked);
}

void EngineContext::note_model_server_down(std::optional<std::string_view> alias) {
  std::unique_lock lk(contexts_mutex_);
  ++servers_down_;
  llm::backend::ModelPorts ports;
  std::map<std::uint16_t, Holder> looked;
  for (const auto& [name, model] : ports_) {
    ports.emplace(name, model.port);
    if ((!alias || name == *alias) && model.holder == Holder::this_account) looked[model.port] = Holder::not_seen;
  }
  keep_model_ports_locked(ports, looked);
}

void EngineContext::keep_model_ports_locked(const llm::backend::ModelPorts& ports,
                                            const std::map<std::uint16_t, Holder>& looked) {
  ModelPortMap next;
  for (const auto& [alias, port] : ports) {
    ModelPort model{port, Holder::not_seen};
    if (auto seen = looked.find(port); seen != looked.end()) {
      model.holder = seen->second;
    } else if (auto before = ports_.find(alias); before != ports_.end() && before->second.port == port) {
      model.holder = before->second.holder;
    }
    next.emplace(alias, model);
  }
  ports_ = std::move(next);
}

std::optional<std::string> EngineContext::foreign_model_port(std::string_view alias) const {
  ModelPort model;
  std::uint64_t downs = 0;
  {
    std::shared_lock lk(contexts_mutex_);
    auto it = ports_.find(alias);
    if (it == ports_.end()) return std::nullopt;
    model = it->second;
    downs = servers_down_;
  }
  if (model.holder == Holder::this_account) return std::nullopt;
  if (model.holder == Holder::not_seen) {
    const auto holders = port_holders_(model.port).reached_from_ipv4();
    if (holders.by_another_account()) return foreign_port_reason(alias, model.port);
    if (!holders.free()) {
      // This account's server listens there: kept for the next requests, unless a server stopped
      // or the ports changed while it looked.
      std::unique_lock lk(contexts_mutex_);
      if (servers_down_ == downs)
        for (auto& [name, kept] : ports_)
          if (kept.port == model.port && kept.holder == Holder::not_seen) kept.holder = Holder::this_account;
    }
    return std::nullopt;
  }
  return foreign_port_reason(alias, model.port);
}

std::optional<std::uint32_t> EngineContext::served_model_context(std::string_view alias) const {
  std::shared_lock lk(contexts_mutex_);
  auto it = contexts_.find(alias);
  if (it == contexts_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vurn_core::engines
