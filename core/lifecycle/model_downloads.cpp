/*
 * Downloads model files, deletes them, and restarts downloads that were interrupted. A request is
 * recorded in Downloads under its pipeline with a new generation, then runs as a task that takes
 * the model's lock, fetches the file unless it is whole on disk, and reports through the job
 * events. A removal takes the same lock and also compares the model's count of started downloads,
 * so it leaves alone a file that was asked for again. The resume step feeds unfinished pipelines
 * of the desired state into the same request path, after an optional check against repeated
 * restarts.
 */
#include "core/lifecycle/model_downloads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "core/control/client.hpp"
#include "core/control/messages.hpp"
#include "core/lifecycle/model_files.hpp"
#include "core/http/download.hpp"
#include "core/http/client.hpp"
#include "core/foundation/log.hpp"
#include "core/foundation/atomic.hpp"
#include "core/foundation/root.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/desired.hpp"

namespace vurn_core::lifecycle::model_downloads {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vurn_core::daemon::model_downloads";
// How much of a refused answer's body becomes the error text.
constexpr std::size_t kRefusalBodyLimit = 64 * 1024;

CoreError not_plain_name() { return CoreError::other("model name isn't one plain file name"); }

// --- waiting for the model's lock ----------------------------------------------------------------

boost::asio::awaitable<std::optional<runtime::Permit>> acquire_lock(std::shared_ptr<runtime::Semaphore> lock) {
  // The coroutine holds its own reference, so the semaphore stays alive while this waits.
  co_return co_await lock->acquire();
}

// The model's lock, or nothing when the token was cancelled first (both at once: chosen at random).
boost::asio::awaitable<std::optional<runtime::Permit>> lock_unless_cancelled(std::shared_ptr<ModelLock> lock,
                                                                            runtime::CancellationToken token) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The acquire runs as a task of its own so that it can race against the token and be aborted
  // when the token wins.
  auto waiter = runtime::spawn(ex, acquire_lock(lock->lock));
  runtime::FinishedArm locked(waiter);
  runtime::CancelledArm cancelled(token);
  const std::size_t which = co_await runtime::select(locked, cancelled);
  // Index 1 is the second arm given to select, the cancellation.
  if (which == 1) {
    waiter.abort();
    (void)co_await waiter.join();  // a permit it took at the last moment goes back here
    co_return std::nullopt;
  }
  auto joined = co_await waiter.join();
  // No permit came out of the waiter; download_model treats this like a cancellation.
  if (!joined || !*joined) co_return std::nullopt;
  co_return std::move(**joined);
}

// --- the download task ---------------------------------------------------------------------------

struct Look {
  // Any stat failure leaves this false, and links are followed, so a dangling link counts as
  // absent.
  bool exists = false;
  bool whole = false;
};

Look look_at_model(const fs::path& path) {
  struct stat st {};
  Look out;
  out.exists = ::stat(path.c_str(), &st) == 0;
  if (out.exists) out.whole = model_files::model_on_disk(path);
  return out;
}

boost::asio::awaitable<void> forward_download_progress(runtime::Receiver<http::download::DownloadProgress> progress,
                                                       std::string pipeline_id, std::uint64_t generation,
                                                       JobEventSender events) {
  for (;;) {
    auto item = co_await progress.recv();
    // Nothing received means the channel is closed; fetch_model relies on this to end the
    // forwarder.
    if (!item) break;
    JobEvent e{JobEvent::DownloadProgress{pipeline_id, generation, item->received, item->total}};
    (void)co_await events.send(std::move(e));
  }
}

// One download as the task of this module runs it.
struct DownloadTask {
  DownloadJob job;
  std::optional<fs::path> path;  // none: the model name is not plain
  std::shared_ptr<ModelLock> lock;
  std::shared_ptr<http::Client> http;
  runtime::Clock* clock = nullptr;
};

// GET of the model file, streamed into its path.
boost::asio::awaitable<Result<void, CoreError>> fetch_model(DownloadTask& task) {
  // The path must be set here; download_model checks it before calling. Errors come back as the
  // result, and no outcome event is sent from here.
  const DownloadJob& job = task.job;
  auto [progress_tx, progress_rx] = runtime::channel<http::download::DownloadProgress>(kProgressCapacity);
  auto ex = co_await boost::asio::this_coro::executor;
  auto forwarder = runtime::spawn(
      ex, forward_download_progress(std::move(progress_rx), job.pipeline_id, job.generation, job.events));
  Result<void, CoreError> result;
  {
    // The sender lives in this block so that none is left when it ends. The forwarder stops only
    // on a closed channel, so a sender still open would make the join below wait forever.
    std::optional<runtime::Sender<http::download::DownloadProgress>> tx(std::move(progress_tx));
    // Without a control client there is nobody to ask for the address, which is reported as not
    // onboarded.
    auto address = job.client ? job.client->model_download(job.pipeline_id)
                               : Result<control::ModelDownload, CoreError>(fail(CoreError::not_onboarded()));
    if (!address) {
      result = fail(std::move(address).error());
    } else if (!task.http) {
      result = fail(CoreError::other("no HTTP client for model downloads"));
    } else {
      http::ClientRequest req;
      req.method = "GET";
      req.url = address->url;
      req.headers = address->headers;
      req.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(address->total_timeout);
      auto sent = co_await task.http->send(std::move(req));
      if (!sent) {
        result = fail(http::download::http_error(sent.error()));
      } else if (sent->status() < 200 || sent->status() > 299) {
        const int status = sent->status();
        // The body is cut at the limit, and one that can't be read counts as empty, so the status
        // still yields an error.
        auto body = co_await sent->read_prefix(kRefusalBodyLimit);
        result = fail(control::read_control_error(status, body ? *body : std::string()));
      } else {
        result = co_await http::download::download_to_file(std::move(*sent), address->url, *task.path, std::nullopt,
                                                     *task.clock, std::move(tx));
      }
    }
  }  // the progress channel closes here
  (void)co_await forwarder.join();  // every progress event goes out before the outcome
  co_return result;
}

// Decides between reusing and fetching under the model's lock, then sends DownloadFinished or
// DownloadFailed. The task is held by value in the coroutine, so the reference given to
// fetch_model stays valid throughout.
boost::asio::awaitable<void> download_model(DownloadTask task) {
  DownloadJob& job = task.job;
  Result<void, CoreError> outcome;
  if (!task.path || !task.lock) {
    outcome = fail(not_plain_name());
  } else {
    // Two pipelines may name the same model: the second waits here while the first downloads, then
    // finds the file whole and finishes without a request of its own.
    std::optional<runtime::Permit> held = co_await lock_unless_cancelled(task.lock, job.token);
    if (!held) {
      outcome = fail(CoreError::cancelled());
    } else {
      auto look_job = [path = *task.path]() { return look_at_model(path); };
      // Present but not whole is the assumption if the look throws: the model is then downloaded
      // again instead of being reused unchecked.
      Look look{true, false};
      try {
        look = co_await runtime::spawn_blocking(std::move(look_job));
      } catch (const std::exception&) {
        look = Look{true, false};
      }
      if (look.whole) {
        LOG_INFO(kTarget, "model already on disk, reusing", {"model_name", job.model_name});
      } else {
        if (look.exists) {
          LOG_WARN(kTarget, "model on disk isn't whole; downloading it again", {"model_name", job.model_name});
        }
        outcome = co_await fetch_model(task);
        // The marker is noted only after a complete fetch, still under the lock. Failing to write
        // it is just logged, and the download counts as finished.
        if (outcome) {
          auto note_job = [path = *task.path]() { return model_files::write_size_marker(path); };
          auto noted = co_await runtime::spawn_blocking(std::move(note_job));
          if (!noted) {
            LOG_WARN(kTarget, "model's size not noted", {"model_name", job.model_name}, {"error", noted.error()});
          }
        }
      }
      // Kept through the send, the lock would hold up a removal or another download of this model
      // for as long as the send waits.
      held.reset();  // the model's lock goes back before the outcome is told
    }
  }
  if (outcome) {
    JobEvent e{JobEvent::DownloadFinished{job.pipeline_id, job.cid, job.generation}};
    (void)co_await job.events.send(std::move(e));
    co_return;
  }
  const CoreError& error = outcome.error();
  std::string text = error.text();
  // An error without a control detail shows its plain text in both places. The text is copied here
  // before the event takes it.
  std::string detail = control::control_error_detail(error).value_or(text);
  JobEvent e{JobEvent::DownloadFailed{job.pipeline_id, std::move(text), std::move(detail), job.cid, job.generation,
                                      error.is(ErrorKind::Cancelled)}};
  (void)co_await job.events.send(std::move(e));
}

// --- deleting without following links ------------------------------------------------------------

std::string errno_text(int e) { return CoreError::io_errno(e).text(); }

// Removes `name` inside the folder `dirfd` with everything below it. Links are removed as links.
// 0, or the errno of the first failure.
int remove_tree_at(int dirfd, const char* name) {
  // Opening relative to the parent's descriptor, without following a link, keeps the walk inside
  // the tree even if a path is changed meanwhile.
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // The name is a link or a plain file, not a folder, so the entry itself is unlinked.
    if (errno == ENOTDIR || errno == ELOOP) return ::unlinkat(dirfd, name, 0) == 0 ? 0 : errno;
    return errno;
  }
  // From here on the stream owns fd: closedir closes it, and only a failed fdopendir needs a
  // separate close.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  int failure = 0;
  // All names are read before the first removal, so that deleting entries can't disturb the
  // directory reading.
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(dir)) {
    const std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  for (const auto& n : names) {
    struct stat st {};
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since the listing is already what was wanted.
      if (errno == ENOENT) continue;
      failure = errno;
      break;
    }
    const int r = S_ISDIR(st.st_mode) ? remove_tree_at(fd, n.c_str())
                                      : (::unlinkat(fd, n.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno);
    if (r != 0) {
      failure = r;
      break;
    }
  }
  ::closedir(dir);
  // The first failure ends the walk; what was removed before it stays removed, and the folder
  // itself is kept.
  if (failure != 0) return failure;
  return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Whether `name` in `dirfd` is a folder (not a link to one) that holds a regular file config.json.
bool is_model_folder_at(int dirfd, const char* name) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Every failure to open counts as no model folder, so delete_model_files goes on to a plain
  // unlink and reports what that returns.
  if (fd < 0) return false;
  struct stat st {};
  const bool yes = ::fstatat(fd, "config.json", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return yes;
}

}  // namespace

// The same name gives the same ModelLock object, which is what lets downloads and removals of one
// model exclude each other. The mutex covers only the map, not the model's files.
std::shared_ptr<ModelLock> ModelLocks::lock_for(std::string_view model_name) {
  std::lock_guard lk(mu_);
  auto it = locks_.find(model_name);
  if (it == locks_.end()) it = locks_.emplace(std::string(model_name), std::make_shared<ModelLock>()).first;
  return it->second;
}

// One counter serves all pipelines, so two downloads that share it don't get the same generation.
std::uint64_t next_download_generation(ModelJobs& jobs) { return ++jobs.generations; }

// Joins a running download when pipeline and model are the same; otherwise starts a new one, which
// replaces the pipeline's earlier download. It never suspends, so the records below are updated in
// one go.
void download_model_files(Downloads& state, const std::shared_ptr<control::ControlApi>& client,
                          std::string_view pipeline_id, std::string model_name,
                          std::optional<std::string> command_id) {
  ModelJobs& jobs = state.model_jobs;
  const std::string pid(pipeline_id);
  auto existing = state.deploy_waiters.find(pid);
  if (existing != state.deploy_waiters.end() && existing->second.model_name == model_name) {
    // The command only waits for the running download's outcome. A call without a command has
    // nothing to add.
    if (command_id) existing->second.waiting.push_back(std::move(*command_id));
    return;
  }

  DeployWaiter entry;
  entry.model_name = model_name;
  entry.started_by = command_id;
  const std::uint64_t generation = next_download_generation(jobs);

  DownloadTask task;
  // A name that isn't plain gives no path and no lock. The module's own task is started all the
  // same and reports the failure as an event, like any other.
  task.path = state::desired::model_file_path(jobs.root, model_name);
  if (task.path) {
    task.lock = jobs.locks->lock_for(model_name);
    // Counted at the request, not when the task gets the lock, so a removal that is ahead in the
    // queue already sees that the model is wanted again.
    task.lock->started.fetch_add(1);
  }
  task.http = jobs.http;
  task.clock = jobs.clock;
  DownloadJob& job = task.job;
  job.root = jobs.root;
  job.pipeline_id = pid;
  job.model_name = std::move(model_name);
  job.cid = std::move(command_id);
  job.generation = generation;
  // Shares the token with the waiter's entry, through which a later request cancels this download.
  job.token = entry.cancel;
  if (jobs.events) job.events = *jobs.events;
  job.client = client;
  // A start function, if set, receives the job alone; the path, lock and clock prepared above stay
  // behind.
  if (jobs.start_download) {
    jobs.start_download(jobs.executor, std::move(task.job));
  } else {
    runtime::spawn_detached(jobs.executor, download_model(std::move(task)));
  }

  // Reached with an earlier entry only when the model differs. Say p downloads A as generation 4
  // for c1, with c2 waiting, and c3 asks for B as generation 5: generation 4 is noted with c1, c2
  // moves to the new entry, and c3 becomes its starter. The old generation must be read before it
  // is overwritten below.
  if (existing != state.deploy_waiters.end()) {
    existing->second.cancel.cancel();
    if (auto replaced = state.deploy_generations.find(pid); replaced != state.deploy_generations.end()) {
      state.replaced_downloads[pid].insert_or_assign(replaced->second, existing->second.started_by);
    }
    for (auto& c : existing->second.waiting) entry.waiting.push_back(std::move(c));
  }
  state.deploy_waiters.insert_or_assign(pid, std::move(entry));
  state.deploy_generations.insert_or_assign(pid, generation);
  // A failure or progress left from an earlier download must not show for the new one.
  state.download_failures.erase(pid);
  state.download_progress.insert_or_assign(pid, DownloadProgressRecord{});
}

// Fixes what a removal may delete: the count is read now, so any download requested after this
// call makes the removal leave the files alone.
Result<DownloadTarget, CoreError> model_download_target(const ModelJobs& jobs, std::string_view model_name) {
  auto path = state::desired::model_file_path(jobs.root, model_name);
  if (!path) return fail(not_plain_name());
  DownloadTarget t;
  t.path = std::move(*path);
  t.lock = jobs.locks->lock_for(model_name);
  t.started = t.lock->started.load();
  return t;
}

// Waits for running work on the model, deletes unless a newer download was requested, then reports
// WorkFinished with the error, if any.
boost::asio::awaitable<void> run_model_file_removal(DownloadTarget target, std::string output,
                                                    std::optional<std::string> cid,
                                                    std::optional<runtime::Permit> permit, JobEventSender events) {
  std::optional<std::string> error;
  {
    std::optional<runtime::Permit> held = co_await target.lock->lock->acquire();
    // If the target noted 3 and a download was requested since, the count is 4 and nothing is
    // deleted. The event then carries no error, as after a successful removal.
    if (target.lock->started.load() == target.started) {
      auto job = [path = target.path]() { return delete_model_files(path); };
      try {
        error = co_await runtime::spawn_blocking(std::move(job));
      } catch (const std::exception& e) {
        error = std::string(e.what());
      }
    }
  }
  JobEvent e{JobEvent::WorkFinished{std::move(output), std::move(cid), std::move(error), std::nullopt}};
  (void)co_await events.send(std::move(e));
  // The caller's permit is held until the event has been sent; the model's own lock was already
  // released at the end of the block above.
  permit.reset();
}

// Gives the size marker's path only; the model's own path is not part of the result.
fs::path model_file_paths(const fs::path& path) { return model_files::size_marker_path(path); }

// Returns nothing on success, which includes a model or folder that doesn't exist, and otherwise
// the error text. The model goes first: if that fails, its marker and projector stay in place.
std::optional<std::string> delete_model_files(const fs::path& path) {
  const std::string name = path.filename().string();
  // The name is used directly inside the folder below, so anything but one plain file name is
  // refused before any file is touched.
  if (!state::desired::is_plain_model_name(name)) return not_plain_name().text();
  // A bare file name has an empty parent, which can't be opened; it means the current folder.
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return errno_text(errno);
  }
  struct stat st {};
  int failure = 0;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A missing model is no failure, so a leftover marker or projector is still cleaned up below.
    if (errno != ENOENT) failure = errno;
  } else if (S_ISDIR(st.st_mode) && is_model_folder_at(dirfd, name.c_str())) {
    failure = remove_tree_at(dirfd, name.c_str());
  } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
    failure = errno;
  }
  if (failure != 0) {
    ::close(dirfd);
    return errno_text(failure);
  }
  const std::string note = model_files::size_marker_path(name).string();
  (void)::unlinkat(dirfd, note.c_str(), 0);
  const std::string projector = model_files::projector_path(name).string();
  // Many models have no projector, so a missing one is silent; another failure is logged without
  // failing the removal.
  if (::unlinkat(dirfd, projector.c_str(), 0) != 0 && errno != ENOENT) {
    // Saved at once, since building the path and logging may overwrite errno.
    const int e = errno;
    const fs::path shown = folder / projector;
    const CoreError error = CoreError::io_errno(e);
    LOG_WARN(kTarget, "projector not removed", {"path", shown}, {"error", error});
  }
  ::close(dirfd);
  return std::nullopt;
}

namespace {

fs::path resume_marker_path(const fs::path& root) { return state_dir(root) / "downloads-resumed"; }

// The Unix times of the marker: one per line; lines that are not an unsigned decimal (an optional
// "+", then digits) are skipped.
std::vector<std::uint64_t> read_restart_times(std::string_view text) {
  std::vector<std::uint64_t> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    // A single sign is dropped: "+12" reads as 12, while "++12" fails the digit check and is
    // skipped.
    if (!line.empty() && line.front() == '+') line.remove_prefix(1);
    if (line.empty() || line.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    // A number too large for 64 bits, such as 18446744073709551616, gives a range error and is
    // skipped too.
    if (ec == std::errc() && end == line.data() + line.size()) out.push_back(v);
  }
  return out;
}

}  // namespace

// Picks the pipelines that are not installed, have a plain model name and no download under way,
// and requests each again. Both references must stay valid until the coroutine ends, as it may
// suspend in the guard. Without a connection it returns and schedules nothing.
boost::asio::awaitable<void> resume_interrupted_downloads(Downloads& state, const state::desired::DesiredState& desired,
                                                          std::shared_ptr<control::ControlApi> client, bool connected,
                                                          bool guard) {
  const ModelJobs& d = state.model_jobs;
  std::vector<std::pair<std::string, std::string>> candidates;
  for (const auto& entry : desired.pipelines) {
    const std::string& name = entry.pipeline.model_name();
    if (entry.installed || !state::desired::is_plain_model_name(name)) continue;
    if (state.deploy_waiters.contains(entry.pipeline_id())) continue;
    candidates.emplace_back(entry.pipeline_id(), name);
  }
  if (candidates.empty() || !connected) co_return;

  if (guard) {
    const fs::path marker = resume_marker_path(d.root);
    auto read_job = [marker]() -> std::string {
      std::ifstream in(marker, std::ios::binary);
      if (!in) return {};
      // The extra parentheses keep this from being parsed as a function declaration.
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return in.bad() ? std::string() : text;
    };
    std::string text;
    try {
      text = co_await runtime::spawn_blocking(std::move(read_job));
    } catch (const std::exception&) {
      // An unreadable marker counts as no earlier restarts, so the downloads are not held back.
      text.clear();
    }
    const std::uint64_t now = runtime::unix_seconds(d.clock->wall_now());
    std::vector<std::uint64_t> recent;
    for (std::uint64_t t : read_restart_times(text)) {
      // Times ahead of now, possible after the clock was set back, are dropped first; the unsigned
      // subtraction would otherwise wrap to a huge age.
      if (t <= now && now - t < kRestartWindowSecs) recent.push_back(t);
    }
    if (recent.size() >= kRestartsBeforeHoldBack) {
      const std::uint64_t oldest = *std::min_element(recent.begin(), recent.end());
      // Waits until the oldest restart leaves the window: were the window 600 s and that restart
      // 450 s old, the wait would be 150 s.
      const std::uint64_t wait = std::clamp<std::uint64_t>(kRestartWindowSecs - (now - oldest), 1, kRestartWindowSecs);
      LOG_INFO(kTarget, "interrupted downloads held back after repeated crashes; restarting them later",
               {"count", candidates.size()}, {"wait_secs", wait});
      // The same moment is kept as an instant and as Unix seconds. The marker isn't rewritten on
      // this path, so a held-back start doesn't count as another restart.
      state.resume_downloads_at = ResumeAt{d.clock->now() + std::chrono::seconds(wait), now + wait};
      co_return;
    }
    // Only recent times are written back, and fewer than the limit are left here, so with the new
    // one the marker never exceeds kRestartsBeforeHoldBack lines.
    std::string next;
    for (std::uint64_t t : recent) {
      next += std::to_string(t);
      next += '\n';
    }
    next += std::to_string(now);
    auto write_job = [marker, next = std::move(next)]() { return write_file_atomic(marker, next, false); };
    // Written before any download starts, so that a crash during the downloads finds this restart
    // already counted.
    auto written = co_await runtime::spawn_blocking(std::move(write_job));
    if (!written) LOG_WARN(kTarget, "download resume marker not written", {"error", written.error()});
  }

  for (auto& [pipeline_id, model_name] : candidates) {
    LOG_INFO(kTarget, fmt::format("restarting interrupted download: {}", model_name));
    // No command is waiting for these. If the same download was requested while the marker was
    // handled, this call finds its waiter and starts no second one.
    download_model_files(state, client, pipeline_id, std::move(model_name), std::nullopt);
  }
}

}  // namespace vurn_core::lifecycle::model_downloads
