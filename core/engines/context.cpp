#include "core/engines/context.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/runtime/child.hpp"

#include "core/facts/port_holder.hpp"
#include "core/foundation/atomic.hpp"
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

// The children of `pid`, from the lists of its threads; none when they can't be read.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child = 0; in >> child;) out.push_back(child);
  }
  return out;
}

// Whether the process has the socket of this inode open.
bool holds_socket(pid_t pid, std::uint64_t inode) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(fd.path(), link_ec).native() == want) return true;
  }
  return false;
}

// What a process's /proc stat file says of it now; none when it can't be read (the process was
// reaped) or makes no sense.
struct StatFields {
  char state = 0;
  pid_t parent = 0;
  unsigned long flags = 0;
};

std::optional<StatFields> read_stat(int stat_fd) {
  // "pid (comm) state ppid pgrp session tty_nr tpgid flags ...": the command may hold blanks and
  // parentheses, so the fields are counted from its last ')'.
  char text[1024];
  const ssize_t n = ::pread(stat_fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  const std::string_view line(text, static_cast<std::size_t>(n));
  // The C library's search, a vector at a time: a byte-by-byte search back over the ~300 bytes
  // of numbers after the command was most of a request's cost of this read.
  const void* last = ::memrchr(text, ')', line.size());
  if (last == nullptr) return std::nullopt;
  const auto close = static_cast<std::size_t>(static_cast<const char*>(last) - text);
  if (close + 2 >= line.size()) return std::nullopt;
  StatFields out;
  out.state = line[close + 2];
  std::size_t at = close + 2;
  const auto number = [&] {
    unsigned long value = 0;
    for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) value = value * 10 + (line[at] - '0');
    return value;
  };
  for (int field = 0; field < 6; ++field) {  // state, ppid, pgrp, session, tty_nr, tpgid
    at = line.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
    if (field == 0) out.parent = static_cast<pid_t>(number());
  }
  out.flags = number();
  return out;
}

bool leaving(const StatFields& fields) {
  constexpr unsigned long kExiting = 0x4;  // the kernel's PF_EXITING
  return fields.state == 'Z' || fields.state == 'X' || fields.state == 'x' || (fields.flags & kExiting) != 0;
}

// Where process descriptors are refused: the stat file of `pid`, a child of `parent` when listed,
// opened now and held open, when it then holds the socket and is still running and still that
// parent's child. A process's number is not given to another before the process is reaped, and
// the file of a reaped process reads nothing: so the process that runs when the file is read after
// the sockets is the one whose sockets were read, and the one the file names from then on.
int stat_file_holding(pid_t pid, pid_t parent, std::uint64_t inode) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (holds_socket(pid, inode)) {
    const auto now = read_stat(fd);
    if (now && !leaving(*now) && now->parent == parent) return fd;
  }
  ::close(fd);
  return -1;
}

}  // namespace

WatchedProcess model_server_holding(const facts::PortListener& listener, pid_t proxy) {
  if (proxy <= 0 || listener.inode == 0) return {};
  // Each server with the process it was listed as a child of.
  std::vector<std::pair<pid_t, pid_t>> servers;
  for (pid_t child : children_of(proxy)) servers.emplace_back(child, proxy);
  // A server started through a wrapper is a child's child.
  for (std::size_t i = 0, n = servers.size(); i < n; ++i)
    for (pid_t grandchild : children_of(servers[i].first)) servers.emplace_back(grandchild, servers[i].first);
  for (const auto& [pid, parent] : servers) {
    // The descriptor first, the sockets then: a process found holding the socket is the one the
    // descriptor names, never another that took its id after it ended.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 && errno != ESRCH) {
      // Refused (ENOSYS before Linux 5.3, ENOSYS or EPERM under a seccomp filter): its stat file.
      if (const int stat = stat_file_holding(pid, parent, listener.inode); stat >= 0) return {-1, stat};
      continue;
    }
    if (fd < 0) continue;
    if (holds_socket(pid, listener.inode)) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      return {fd, -1};
    }
    ::close(fd);
  }
  return {};
}

bool process_leaving(int stat_fd) {
  const auto fields = read_stat(stat_fd);
  return !fields || leaving(*fields);
}

namespace {

// The /proc stat file of the process a process descriptor names, held open; -1 when it can't be.
int stat_file_of(int pidfd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
  for (std::string line; std::getline(info, line);) {
    if (!line.starts_with("Pid:")) continue;
    const long pid = std::strtol(line.c_str() + 4, nullptr, 10);
    if (pid <= 0) return -1;
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    // Still running after the open: the file is that process's, not one that took its number.
    pollfd p{pidfd, POLLIN, 0};
    if (fd >= 0 && ::poll(&p, 1, 0) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  return -1;
}

}  // namespace

struct EngineContext::ServerWatch {
  ServerWatch(const boost::asio::any_io_executor& executor, WatchedProcess held)
      : process(executor), stat(held.stat) {
    if (held.pidfd < 0) return;
    process.assign(held.pidfd);
    if (stat < 0) stat = stat_file_of(held.pidfd);
  }
  ServerWatch(const ServerWatch&) = delete;
  ServerWatch& operator=(const ServerWatch&) = delete;
  ~ServerWatch() {
    if (stat >= 0) ::close(stat);
  }
  // The process descriptor, whose wait tells the end; not open where the kernel refuses them.
  boost::asio::posix::stream_descriptor process;
  // The process's /proc stat file: opened after the descriptor, or where there is none, before the
  // process's sockets were read and found running after: the same process either way.
  int stat = -1;
  // Whether the end is told by the descriptor's wait; else only a read of the stat file finds it.
  bool told() const { return process.is_open(); }
  // Whether the process has ended or is ending, before the watch's callback has run: a request read
  // between the two goes nowhere near a port its server has let go. The descriptor turns readable
  // only once the process is a zombie, after its sockets were closed; its stat file tells an exit
  // under way too.
  bool ended() {
    if (stat >= 0) return process_leaving(stat);
    if (!told()) return true;
    pollfd p{process.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
  }
};

EngineContext::EngineContext(runtime::Clock& clock, EngineContextOptions options)
    : clock_(&clock),
      gpu_(std::make_shared<gpu::GpuProbe>(clock, std::move(options.gpu))),
      store_(std::make_shared<store::StoreContext>(clock, std::move(options.store))),
      backend_(options.ports),
      serve_port_(options.serve_port),
      key_source_(options.key_source ? std::move(options.key_source) : RandomSource(system_random)),
      port_holders_(options.port_holders ? std::move(options.port_holders)
                                         : facts::PortHoldersLookup(facts::loopback_port_holders)),
      listener_process_(options.listener_process ? std::move(options.listener_process)
                                                 : ListenerProcess(model_server_holding)) {}

bool EngineContext::engine_key_exposed() const { return key_exposed_.load(std::memory_order_relaxed); }

void EngineContext::renew_engine_key_if_exposed() {
  if (!key_exposed_.exchange(false)) return;
  std::lock_guard lk(key_mutex_);
  if (key_) LOG_WARN(kTarget, "the engine key may have reached another account's program; making a new one");
  key_.reset();
  key_generation_.fetch_add(1, std::memory_order_acq_rel);
}

void EngineContext::watch_model_servers_on(boost::asio::any_io_executor executor) {
  std::lock_guard lk(watch_mutex_);
  watch_executor_ = std::move(executor);
}

EngineContext::~EngineContext() {
  if (proxy_fd_ >= 0) ::close(proxy_fd_);
  if (proxy_stat_ >= 0) ::close(proxy_stat_);
}

void EngineContext::note_engine_proxy(pid_t pid) {
  {
    std::lock_guard lk(watch_mutex_);
    proxy_pid_ = pid;
    if (proxy_fd_ >= 0) ::close(proxy_fd_);
    if (proxy_stat_ >= 0) ::close(proxy_stat_);
    proxy_fd_ = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
    if (proxy_fd_ >= 0) ::fcntl(proxy_fd_, F_SETFD, FD_CLOEXEC);
    // Without a descriptor: the agent's child, not reaped yet, whose stat file is its own.
    proxy_stat_ = pid > 0 && proxy_fd_ < 0
                      ? ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC)
                      : -1;
  }
  if (pid != 0) return;
  // The proxy stops, and its servers with it: no look at their ports holds, and no watch is left
  // for the runtime's end.
  std::unique_lock lk(contexts_mutex_);
  ++servers_down_;
  for (auto& [alias, model] : ports_) {
    if (!model.watch) continue;
    model.watch.reset();
    model.holder = Holder::not_seen;
  }
}

std::shared_ptr<EngineContext::ServerWatch> EngineContext::watch_server(const facts::PortHolders& holders) const {
  std::optional<boost::asio::any_io_executor> ex;
  pid_t proxy = 0;
  {
    std::lock_guard lk(watch_mutex_);
    ex = watch_executor_;
    proxy = proxy_pid_;
  }
  if (!ex) return nullptr;
  const std::uint32_t own = ::geteuid();
  for (const auto& listener : holders.listeners()) {
    if (listener.uid != own) continue;
    const WatchedProcess held = listener_process_(listener, proxy);
    if (held.pidfd < 0 && held.stat < 0) continue;
    auto watch = std::make_shared<ServerWatch>(*ex, held);
    if (!watch->told()) return watch;
    // A process descriptor turns readable when the process ends (a zombie included).
    watch->process.async_wait(
        boost::asio::posix::stream_descriptor::wait_read,
        [this, weak = std::weak_ptr<ServerWatch>(watch)](const boost::system::error_code& ec) {
          if (ec) return;  // closed: the look went before the server did
          if (auto alive = weak.lock()) server_ended(alive.get());
        });
    return watch;
  }
  return nullptr;
}

void EngineContext::server_ended(const ServerWatch* watch) const {
  std::unique_lock lk(contexts_mutex_);
  ++servers_down_;
  for (auto& [alias, model] : ports_) {
    if (model.watch.get() != watch) continue;
    model.holder = Holder::not_seen;
    model.watch.reset();
    // What went there went to that server; nothing goes again before a start's look finds the
    // model's own server back.
    model.let_through = false;
  }
}

void EngineContext::drop_untold_ends() const {
  std::vector<std::shared_ptr<ServerWatch>> ended;
  {
    std::shared_lock lk(contexts_mutex_);
    for (const auto& [alias, model] : ports_)
      if (model.watch && !model.watch->told() && model.watch->ended()) ended.push_back(model.watch);
  }
  for (const auto& watch : ended) server_ended(watch.get());
}

Result<std::string, CoreError> EngineContext::random_key() const {
  unsigned char bytes[32];
  if (!key_source_(bytes)) {
    LOG_ERROR(kTarget, "no random source for the engines' key", {"error", "the random source failed"});
    return fail(CoreError::other("no random source for the engines' key; the engines are not started unguarded"));
  }
  return hex_encode(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

Result<std::string, CoreError> EngineContext::engine_key() {
  std::lock_guard lk(key_mutex_);
  if (key_) return *key_;
  auto key = random_key();
  if (!key) return key;
  key_ = std::move(*key);
  return *key_;
}

Result<std::string, CoreError> EngineContext::start_key() {
  std::lock_guard lk(swap_mutex_);
  if (start_key_) return *start_key_;
  auto key = random_key();
  if (!key) return key;
  start_key_ = std::move(*key);
  return *start_key_;
}

Result<std::string, CoreError> EngineContext::write_swap_config(const std::filesystem::path& path,
                                                                const SwapConfigWrite& write) {
  std::lock_guard lk(swap_mutex_);
  if (!start_key_) {
    auto key = random_key();
    if (!key) return key;
    start_key_ = std::move(*key);
  }
  std::string key = *start_key_;
  auto text = write(key);
  if (!text) return text;
  start_key_ = std::move(key);
  swap_path_ = path;
  swap_text_ = *text;
  return text;
}

bool EngineContext::replace_start_key(const std::string& spent) {
  {
    std::lock_guard lk(swap_mutex_);
    if (!start_key_ || *start_key_ != spent || !swap_path_) return false;
    auto fresh = random_key();
    if (!fresh) return false;
    std::string text = swap_text_;
    for (auto at = text.find(spent); at != std::string::npos; at = text.find(spent, at + fresh->size()))
      text.replace(at, spent.size(), *fresh);
    // Unwritten, the proxy would go on taking the spent key: it stays the one to replace.
    if (!write_file_atomic(*swap_path_, text, true)) return false;
    start_key_ = std::move(*fresh);
    swap_text_ = std::move(text);
  }
  return signal_engine_proxy();
}

bool EngineContext::start_key_written() const {
  std::lock_guard lk(swap_mutex_);
  return swap_path_.has_value();
}

bool EngineContext::signal_engine_proxy() const {
  std::lock_guard lk(watch_mutex_);
  if (proxy_fd_ >= 0) return ::syscall(SYS_pidfd_send_signal, proxy_fd_, SIGHUP, nullptr, 0) == 0;
  // Without a descriptor: by its number, while its stat file says it runs (its number is its own
  // until the agent reaps it, as the runtime's signals to its children take it).
  return proxy_stat_ >= 0 && !process_leaving(proxy_stat_) && ::kill(proxy_pid_, SIGHUP) == 0;
}

bool EngineContext::watches_model_servers() const {
  std::lock_guard lk(watch_mutex_);
  return watch_executor_.has_value();
}

bool EngineContext::serves_model(std::string_view alias) const {
  std::shared_lock lk(contexts_mutex_);
  return ports_.find(alias) != ports_.end();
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

bool EngineContext::model_ports_to_judge() const {
  std::shared_lock lk(contexts_mutex_);
  return std::any_of(ports_.begin(), ports_.end(), [](const auto& entry) {
    const ModelPort& model = entry.second;
    return model.holder != Holder::this_account || !model.watch || (!model.watch->told() && model.watch->ended());
  });
}

bool EngineContext::own_server_seen(std::string_view alias) const {
  std::shared_lock lk(contexts_mutex_);
  const auto it = ports_.find(alias);
  return it != ports_.end() && it->second.holder == Holder::this_account && it->second.watch &&
         !it->second.watch->ended();
}

void EngineContext::judge_model_ports(const facts::PortHoldersLookup& holders_of) {
  drop_untold_ends();
  llm::backend::ModelPorts ports;
  std::set<std::uint16_t> watched;
  std::uint64_t downs = 0;
  {
    std::shared_lock lk(contexts_mutex_);
    for (const auto& [alias, model] : ports_) {
      ports.emplace(alias, model.port);
      if (model.holder == Holder::this_account && model.watch) watched.insert(model.port);
    }
    downs = servers_down_;
  }
  // Looked at without the lock: a request reads the last look meanwhile.
  std::map<std::uint16_t, Look> looked;
  for (const auto& [alias, port] : ports) {
    if (looked.contains(port) || watched.contains(port)) continue;
    const auto holders = (holders_of ? holders_of(port) : port_holders_(port)).reached_from_ipv4();
    Look look;
    look.holder = holders.by_another_account() ? Holder::another_account
                  : holders.free()             ? Holder::not_seen
                                               : Holder::this_account;
    // A server of this account found here is watched from now.
    if (look.holder == Holder::this_account) {
      look.watch = watch_server(holders);
      if (!look.watch) look.holder = Holder::not_seen;
    }
    looked[port] = std::move(look);
  }
  std::unique_lock lk(contexts_mutex_);
  // A server that stopped while it looked may be gone from where the look found it.
  if (servers_down_ != downs) {
    for (auto& [port, look] : looked)
      if (look.holder == Holder::this_account) look = Look{};
  }
  ports.clear();
  for (const auto& [alias, model] : ports_) ports.emplace(alias, model.port);
  keep_model_ports_locked(ports, looked);
}

void EngineContext::note_model_server_down(std::optional<std::string_view> alias) {
  std::unique_lock lk(contexts_mutex_);
  ++servers_down_;
  llm::backend::ModelPorts ports;
  std::map<std::uint16_t, Look> looked;
  for (auto& [name, model] : ports_) {
    ports.emplace(name, model.port);
    if ((!alias || name == *alias) && model.holder == Holder::this_account) {
      looked[model.port] = Look{};
      model.let_through = false;
    }
  }
  keep_model_ports_locked(ports, looked);
}

void EngineContext::keep_model_ports_locked(const llm::backend::ModelPorts& ports,
                                            const std::map<std::uint16_t, Look>& looked) {
  ModelPortMap next;
  for (const auto& [alias, port] : ports) {
    ModelPort model{port, Holder::not_seen, nullptr, false};
    const auto before = ports_.find(alias);
    const bool same_port = before != ports_.end() && before->second.port == port;
    if (same_port) model = before->second;
    if (auto seen = looked.find(port); seen != looked.end()) {
      const Look& look = seen->second;
      if (look.holder == Holder::another_account && model.holder != Holder::another_account &&
          (model.let_through || model.holder == Holder::this_account)) {
        // Requests went there since: the engine key may have too.
        key_exposed_.store(true, std::memory_order_relaxed);
      }
      if (look.holder == Holder::another_account) model.let_through = false;
      if (look.holder != Holder::this_account) {
        model.watch.reset();
      } else if (look.watch) {
        model.watch = look.watch;
      }
      model.holder = look.holder == Holder::this_account && !model.watch ? Holder::not_seen : look.holder;
    }
    next.emplace(alias, std::move(model));
  }
  ports_ = std::move(next);
}

std::optional<std::string> EngineContext::model_port_held_by_another_account(std::string_view alias) const {
  std::shared_lock lk(contexts_mutex_);
  auto it = ports_.find(alias);
  if (it == ports_.end() || it->second.holder != Holder::another_account) return std::nullopt;
  return foreign_port_reason(alias, it->second.port);
}

std::optional<std::string> EngineContext::foreign_model_port(std::string_view alias) const {
  ModelPort model;
  std::uint64_t downs = 0;
  for (;;) {
    {
      std::shared_lock lk(contexts_mutex_);
      auto it = ports_.find(alias);
      if (it == ports_.end()) return std::nullopt;
      model = it->second;
      downs = servers_down_;
    }
    // A server that ended a moment ago holds the port no longer, whatever its watch has yet to say
    // (or, without a process descriptor, would never say): its looks are dropped, so that a look
    // that finds the port's server now is kept.
    if (model.holder != Holder::this_account || !model.watch || !model.watch->ended()) break;
    server_ended(model.watch.get());
  }
  if (model.holder == Holder::another_account) return foreign_port_reason(alias, model.port);
  if (model.holder == Holder::not_seen) {
    const auto holders = port_holders_(model.port).reached_from_ipv4();
    if (holders.by_another_account()) return foreign_port_reason(alias, model.port);
    // Nobody there: no request goes yet (a start comes first, which carries no engine key).
    if (holders.free()) return std::nullopt;
    // This account's server listens there: kept for the next requests while its process lives,
    // unless a server stopped or the ports changed while it looked.
    auto watch = watch_server(holders);
    std::unique_lock lk(contexts_mutex_);
    for (auto& [name, kept] : ports_) {
      if (kept.port != model.port) continue;
      kept.let_through = true;
      if (watch && servers_down_ == downs && kept.holder == Holder::not_seen) {
        kept.holder = Holder::this_account;
        kept.watch = watch;
      }
    }
    return std::nullopt;
  }
  if (!model.let_through) {
    std::unique_lock lk(contexts_mutex_);
    if (auto it = ports_.find(alias); it != ports_.end() && it->second.port == model.port)
      it->second.let_through = true;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> EngineContext::served_model_context(std::string_view alias) const {
  std::shared_lock lk(contexts_mutex_);
  auto it = contexts_.find(alias);
  if (it == contexts_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vurn_core::engines
