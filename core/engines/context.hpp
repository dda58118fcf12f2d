#pragma once

// What the engines of one running agent share among themselves and with the serving proxy: the
// GPU probe with its cache, the artifact store's context, the engine key, the context registry
// (served alias -> context size) that forwarding reads, the language-model engine's endpoint on a
// watch with its configured ports, the serving proxy's port and the engine-build lock. The agent
// makes one at start-up from its settings and hands it down; a test makes its own.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/engines/gpu.hpp"
#include "core/engines/llm/backend.hpp"
#include "core/facts/facts.hpp"
#include "core/facts/port_holder.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/sync.hpp"
#include "core/store/context.hpp"

namespace vurn_core::engines {

// Fills the bytes with random ones; false: the source failed.
using RandomSource = std::function<bool(std::span<unsigned char>)>;

// A process named for a watch on its end; the descriptors are the receiver's to close, and both
// are -1 when none was named. `pidfd`: its process descriptor, which turns readable at its end; -1
// where the kernel refuses them (before Linux 5.3, or under a seccomp filter). `stat`: its /proc
// stat file held open, or -1 to open it through `pidfd`. A stat file opened while its process ran
// stays that process's: it reads nothing once the process is reaped, whichever process takes its
// number after, so where no descriptor is given it alone names the process.
struct WatchedProcess {
  int pidfd = -1;
  int stat = -1;
};

// The process of this account that holds a listening socket, or none when it can't be named.
// Given the model-swapping proxy's process id.
using ListenerProcess = std::function<WatchedProcess(const facts::PortListener& listener, pid_t proxy)>;

// The model-swapping proxy's model server (a child of `proxy`, or a child of one) that holds the
// socket: read from their open descriptors in /proc. Named by its process descriptor; where
// those are refused, by its stat file, opened before its sockets are read and read after them:
// still running and still its parent's child then, so the sockets read were its own.
WatchedProcess model_server_holding(const facts::PortListener& listener, pid_t proxy);

// Whether the process whose /proc stat file `stat_fd` holds open is leaving or gone: ended (the
// read fails), a zombie, or exiting. A process that is exiting has closed its files before its
// process descriptor turns readable, so its port may be free (and taken) while the descriptor still
// says it runs; this tells that moment too.
bool process_leaving(int stat_fd);

struct EngineContextOptions {
  gpu::GpuProbeOptions gpu;
  store::StoreOptions store;
  RandomSource key_source;  // the system's random source when empty
  // The language-model engine's configured ports.
  llm::backend::PortSettings ports;
  // The serving proxy's port (TESSARYN_SERVE_PORT), which the engine names when it serves.
  std::uint16_t serve_port = facts::kDefaultServePort;
  // Who listens on a model's port; loopback_port_holders when empty.
  facts::PortHoldersLookup port_holders;
  // Which process holds a listener of this account there; model_server_holding when empty.
  ListenerProcess listener_process;
};

class EngineContext {
 public:
  // The GPU probe time and the store's time rules run on `clock`, which outlives the context.
  explicit EngineContext(runtime::Clock& clock, EngineContextOptions options = {});
  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;
  ~EngineContext();

  runtime::Clock& clock() const noexcept { return *clock_; }
  gpu::GpuProbe& gpu() const noexcept { return *gpu_; }
  // The probe shared, for a thread that may outlive its caller.
  const std::shared_ptr<gpu::GpuProbe>& gpu_probe() const noexcept { return gpu_; }
  // The store shared, for the background checks that may outlive their caller.
  const std::shared_ptr<store::StoreContext>& store() const noexcept { return store_; }
  llm::backend::BackendPort& backend() noexcept { return backend_; }
  const llm::backend::BackendPort& backend() const noexcept { return backend_; }
  // The serving proxy's port.
  std::uint16_t serve_port() const noexcept { return serve_port_; }

  // The engine key (64 lower-case hexadecimal characters), which the proxy and the model servers
  // demand as a bearer token: made on first use and kept until a look finds that it may have
  // reached another account (renew_engine_key_if_exposed). When the random source fails the
  // error is returned (and logged) and nothing is kept, so the engines never run unguarded; a
  // later call tries again.
  Result<std::string, CoreError> engine_key();
  // Whether a look found another account's listener on a model's port after a request (and the
  // key) may have gone there: the proxy is to be started again with a new key.
  bool engine_key_exposed() const;
  // Forgets an exposed key, so that the next engine_key() makes a new one: the proxy's start calls
  // it before it hands the key on.
  void renew_engine_key_if_exposed();
  // Counts the renewals, for those who keep a copy of the key.
  const std::atomic<std::uint64_t>& engine_key_generation() const noexcept { return key_generation_; }

  // The start key: the second key the model-swapping proxy takes (written into its configuration),
  // which only a model server's start carries. A start hands the client's Authorization on to
  // whatever listens on the model's port, which may be another account's program that took the
  // port between the server's exec and its bind; so each start's key is replaced once the start
  // is answered (replace_start_key), and the engine key itself goes only to a port where the
  // agent saw its own server. Made on first use; the random source's failure is an error.
  Result<std::string, CoreError> start_key();
  // The proxy's configuration is written only through this: under its lock, `write` is given the
  // start key to put into it (which it may replace by the one a configuration it keeps holds) and
  // writes or keeps the file at `path`, answering the text now there. Answers that text.
  using SwapConfigWrite = std::function<Result<std::string, CoreError>(std::string& start_key)>;
  Result<std::string, CoreError> write_swap_config(const std::filesystem::path& path,
                                                   const SwapConfigWrite& write);
  // Puts a new start key in place of `spent` in the proxy's configuration and has the proxy read it
  // (SIGHUP). False when `spent` is no longer the start key (replaced already), when no
  // configuration was written, or when it can't be written or the proxy can't be told.
  bool replace_start_key(const std::string& spent);
  // Whether a proxy configuration holding the start key was written (none: no proxy takes it).
  bool start_key_written() const;
  // Sends the running proxy SIGHUP; false when none runs or the signal can't be sent.
  bool signal_engine_proxy() const;
  // Marks the engine key as one to replace at the proxy's next start, which the upkeep then does.
  void expose_engine_key() { key_exposed_.store(true, std::memory_order_relaxed); }
  // One model server start at a time: a request that waits for one finds the server started.
  const std::shared_ptr<runtime::Semaphore>& model_start_lock() const noexcept { return start_lock_; }
  // Whether the ends of model servers are watched (watch_model_servers_on was called), so that a
  // look can find this account's server and keep it.
  bool watches_model_servers() const;
  // Whether `alias` has a published port.
  bool serves_model(std::string_view alias) const;

  // Replaces the context registry with a copy of `contexts`.
  void publish_model_contexts(const std::map<std::string, std::uint32_t>& contexts);
  std::optional<std::uint32_t> served_model_context(std::string_view alias) const;

  // Replaces the served models' ports (alias -> the port its server listens on) with `ports`. A
  // model whose port stays the same keeps what the last look at the port found; a new port has
  // not been looked at.
  void publish_model_ports(const llm::backend::ModelPorts& ports);
  // Whether any model's port is published.
  bool serves_model_ports() const;
  // The published ports: alias -> the port its server listens on.
  llm::backend::ModelPorts model_ports() const;
  // Looks at who listens on every served model's port (with `holders_of`, else the context's
  // lookup) and keeps what it finds for the requests: the upkeep does it each round, on the
  // blocking pool. A port first published while it looks is not judged by this look. A port
  // last seen held by this account's watched server is not looked at again: while that server
  // listens there no other account can bind the port, and its end drops what was seen at once.
  void judge_model_ports(const facts::PortHoldersLookup& holders_of = {});
  // Whether judge_model_ports has a port to look at: one not seen held by a watched server.
  bool model_ports_to_judge() const;
  // Whether `alias`'s port was last seen held by this account's server, whose end is watched.
  bool own_server_seen(std::string_view alias) const;
  // Where the ends of the model servers are watched. A look that finds this account's listener on
  // a model's port is kept (and read by the requests without a look of their own) only while the
  // process that holds it lives: its end drops the look at once (where process descriptors are
  // refused, at the first request or round that reads the process's stat file after its end).
  // Until this is set, or when the process can't be named or watched, no such look is kept and
  // each request looks.
  void watch_model_servers_on(boost::asio::any_io_executor executor);
  // The model-swapping proxy that runs now (0: none, and the looks its servers held are dropped),
  // whose children are the model servers.
  void note_engine_proxy(pid_t pid);
  // The refusal of `alias`'s requests while the last look at its port found another account's
  // listener there; nothing is looked at.
  std::optional<std::string> model_port_held_by_another_account(std::string_view alias) const;
  // Who listens on `port` now, through the context's lookup.
  facts::PortHolders port_holders(std::uint16_t port) const;
  // The model-swapping proxy says the model's server (of every model, without `alias`) stopped or
  // is stopping or starting, or its word can't be followed any more: a look that found the server
  // listening holds no longer, and the model's requests look at its port again until a round,
  // or one of their looks, finds the server there.
  void note_model_server_down(std::optional<std::string_view> alias);

  // Why a request for `alias` must not go to the engine now: another account listens on the port
  // of the model's server, which the proxy would hand the request and the engine key ("another
  // account's program listens on port 8200, where chat is served; …"). None otherwise. It reads
  // the last look at the port: one that found another account refuses until a later look finds
  // it gone; one that found this account's listener (the model's server, whose process is
  // watched: while it lives no other account can take the port) lets the request go. Only a port
  // where the last look found no listener of this account, or that was not looked at yet, is
  // looked at again now; a look that finds this account's listener there is kept as a round's
  // would be (until the server's process ends or the proxy says the server stopped), so the
  // requests after it look no more. A look that finds nobody there lets nothing through: the
  // caller starts the server first (start_model_server) and sends the request once its own
  // server is seen there.
  std::optional<std::string> foreign_model_port(std::string_view alias) const;

  // The free space on the data root's file system as the agent last measured it (none before the
  // first reading), which the sidecars' log writers read.
  void note_free_disk_bytes(std::optional<std::uint64_t> bytes) noexcept {
    free_disk_.store(bytes.value_or(kUnknown), std::memory_order_relaxed);
  }
  std::optional<std::uint64_t> free_disk_bytes() const noexcept {
    const std::uint64_t bytes = free_disk_.load(std::memory_order_relaxed);
    return bytes == kUnknown ? std::nullopt : std::optional(bytes);
  }

  // The engine-build lock (one permit): the whole build choice holds it, so that two choices never
  // install at once.
  const std::shared_ptr<runtime::Semaphore>& engine_build_lock() const noexcept { return build_lock_; }

 private:
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};

  runtime::Clock* clock_;
  std::atomic<std::uint64_t> free_disk_{kUnknown};
  std::shared_ptr<gpu::GpuProbe> gpu_;
  std::shared_ptr<store::StoreContext> store_;
  llm::backend::BackendPort backend_;
  std::uint16_t serve_port_;
  std::shared_ptr<runtime::Semaphore> build_lock_ = runtime::Semaphore::create(1);

  std::mutex key_mutex_;
  std::optional<std::string> key_;  // guarded by key_mutex_
  RandomSource key_source_;
  // A new 64-character key from the random source, or the error (logged).
  Result<std::string, CoreError> random_key() const;

  // The proxy's configuration: its start key and, once written, its file and text.
  mutable std::mutex swap_mutex_;
  std::optional<std::string> start_key_;            // guarded by swap_mutex_
  std::optional<std::filesystem::path> swap_path_;  // guarded by swap_mutex_
  std::string swap_text_;                           // guarded by swap_mutex_
  std::shared_ptr<runtime::Semaphore> start_lock_ = runtime::Semaphore::create(1);

  // What the last look at a model's port found.
  enum class Holder : std::uint8_t { not_seen, this_account, another_account };
  // The watch on the end of the process that holds a model's port (its process descriptor).
  struct ServerWatch;
  struct ModelPort {
    std::uint16_t port = 0;
    Holder holder = Holder::not_seen;
    // While `holder` is this_account: the watch on the server's end.
    std::shared_ptr<ServerWatch> watch;
    // A request went on to the engine since a look last found another account here.
    bool let_through = false;
  };
  struct Look {
    Holder holder = Holder::not_seen;
    std::shared_ptr<ServerWatch> watch;  // a new watch for this_account, or none to keep the old
  };
  using ModelPortMap = std::map<std::string, ModelPort, std::less<>>;
  // The one change of the published ports and their holders: `ports` as they are now, each
  // judged by `looked` (port -> what was found) when it was looked at, else keeping what was
  // found of it before when its port is the same. A look that finds this account's listener is
  // kept only with a watch on its process (a new one, or the one kept before for that port).
  void keep_model_ports_locked(const llm::backend::ModelPorts& ports, const std::map<std::uint16_t, Look>& looked);
  // A watch on the process of this account that holds one of `holders`' listeners; none when it
  // can't be named or watched.
  std::shared_ptr<ServerWatch> watch_server(const facts::PortHolders& holders) const;
  // The watched process ended: the looks it held are dropped.
  void server_ended(const ServerWatch* watch) const;
  // Drops the looks of the watched processes that have ended where no process descriptor tells
  // their ends, as their descriptors' waits would have.
  void drop_untold_ends() const;

  facts::PortHoldersLookup port_holders_;
  ListenerProcess listener_process_;
  mutable std::mutex watch_mutex_;
  std::optional<boost::asio::any_io_executor> watch_executor_;  // guarded by watch_mutex_
  pid_t proxy_pid_ = 0;                                         // guarded by watch_mutex_
  int proxy_fd_ = -1;  // guarded by watch_mutex_: the proxy's process descriptor, for its signals
  // guarded by watch_mutex_: where process descriptors are refused, the proxy's stat file, opened
  // when it was started (the agent's own child, not reaped yet), which says whether it still runs
  int proxy_stat_ = -1;
  std::atomic<bool> key_exposed_{false};
  std::atomic<std::uint64_t> key_generation_{0};
  mutable std::uint64_t servers_down_ = 0;  // guarded by contexts_mutex_: the notes of a stopped server so far

  mutable std::shared_mutex contexts_mutex_;
  std::map<std::string, std::uint32_t, std::less<>> contexts_;  // guarded by contexts_mutex_
  // guarded by contexts_mutex_; a request's own look keeps what it found here too
  mutable ModelPortMap ports_;
};

}  // namespace vurn_core::engines
