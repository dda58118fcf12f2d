#pragma once

// Model files in `models`: one download task per pipeline that streams the model from Brennix
// into `models/<model name>` (reusing a file that is already whole), the removal of a model's
// files, and the restart at start-up of downloads that an earlier run left unfinished.
//
// A model name is used as a path only when it is one plain component (state::desired::
// is_plain_model_name); any other name fails its download and its removal before the disk is
// touched. Every model has one lock: a download holds it from before it looks at the disk until
// its size marker is written, a removal while it deletes. The lock's started count rises whenever
// a download of that model is started, so a removal asked for before a redeploy of the same file
// keeps the file.
//
// The tasks talk to the agent only through the job event queue; the maps of downloads in
// flight belong to the agent's main loop and are touched only there.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/control/api.hpp"
#include "core/foundation/result.hpp"
#include "core/lifecycle/queues.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/sync.hpp"

namespace vurn_core::http {
class Client;
}

namespace vurn_core::lifecycle::model_downloads {

inline constexpr std::size_t kProgressCapacity = 16;
inline constexpr std::chrono::seconds kDownloadTimeout{86400};
// The restart guard: at most this many restarts after crashes within the window.
inline constexpr std::size_t kRestartsBeforeHoldBack = 3;
inline constexpr std::uint64_t kRestartWindowSecs = 600;

// The lock of one model file, shared by its downloads and removals.
struct ModelLock {
  std::shared_ptr<runtime::Semaphore> lock = runtime::Semaphore::create(1);
  std::atomic<std::uint64_t> started{0};
};

// One lock per model name, created on first use and never removed.
class ModelLocks {
 public:
  std::shared_ptr<ModelLock> lock_for(std::string_view model_name);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ModelLock>, std::less<>> locks_;
};

// One download in progress, kept by pipeline id: the model coming, the commands that joined it
// after the one that started it (that one travels with the download's events and is answered by
// its end, unless the download is given up with its commands), its token, and the starter.
struct DeployWaiter {
  std::string model_name;
  std::vector<std::string> waiting;
  runtime::CancellationToken cancel;
  std::optional<std::string> started_by;
};

// One model download to run: it reports DownloadProgress events and one DownloadFinished or
// DownloadFailed (cancelled when `token` fired), each with the pipeline id and the generation.
struct DownloadJob {
  std::filesystem::path root;
  std::string pipeline_id;
  std::string model_name;
  std::optional<std::string> cid;
  std::uint64_t generation = 0;
  runtime::CancellationToken token;
  JobEventSender events;
  std::shared_ptr<control::ControlApi> client;
};
using DownloadStart = std::function<void(const boost::asio::any_io_executor& ex, DownloadJob job)>;

// The model-file jobs' share of the agent state: the data root, the job event queue they report
// on and the per-model locks, with what the download tasks run on.
struct ModelJobs {
  std::filesystem::path root;
  std::optional<JobEventSender> events;
  std::shared_ptr<ModelLocks> locks = std::make_shared<ModelLocks>();
  boost::asio::any_io_executor executor;
  std::shared_ptr<http::Client> http;  // carries the model files
  runtime::Clock* clock = nullptr;     // the agent's clock, set at start-up
  DownloadStart start_download;        // empty: the download task of this module
  std::uint64_t generations = 0;       // downloads started so far
};

// One download in progress: the newest byte counts, the smoothed rate and the last percentage
// published to Brennix.
struct DownloadProgressRecord {
  std::uint64_t bytes_done = 0;
  std::uint64_t total_bytes = 0;  // 0 when unknown
  double bytes_per_sec = 0.0;
  std::uint8_t last_reported_pct = 0;
  std::optional<runtime::Instant> last_sample_at;
  std::uint64_t last_sample_bytes = 0;
};

// When held-back interrupted downloads are tried again, on both clocks.
struct ResumeAt {
  runtime::Instant at{};
  std::uint64_t unix_secs = 0;
};

// The model downloads' own state: downloads in progress by pipeline id, the generation of the
// newest download started per pipeline (events of older ones are stale; those of a pipeline
// without one, or of a generation given up, belong to a download given up, and are dropped), the
// replaced downloads still running, what the model-file
// jobs run with, each download's progress, the last failure per pipeline, and when held-back
// interrupted downloads are tried again.
struct Downloads {
  std::unordered_map<std::string, DeployWaiter> deploy_waiters;
  std::unordered_map<std::string, std::uint64_t> deploy_generations;
  // The downloads another deploy of their pipeline replaced, whose end has not come: by pipeline
  // and generation, the command that started each. That end answers it, or the give-up does.
  std::unordered_map<std::string, std::map<std::uint64_t, std::optional<std::string>>> replaced_downloads;
  // By pipeline, the newest generation given up with its commands answered: its end and those of
  // older ones are dropped, also once a newer download of the pipeline has begun.
  std::unordered_map<std::string, std::uint64_t> given_up_through;
  ModelJobs model_jobs;
  std::unordered_map<std::string, DownloadProgressRecord> download_progress;
  std::unordered_map<std::string, std::string> download_failures;
  std::optional<ResumeAt> resume_downloads_at;
  // The language-model pipelines a deploy took off serving to replace their model with a new
  // file: nothing serves under their names until it is in (kept through a failed download, and
  // through a deploy again while one runs; a restart forgets it).
  std::unordered_set<std::string> replacing;
};

struct DownloadTarget {
  std::filesystem::path path;
  std::shared_ptr<ModelLock> lock;
  std::uint64_t started = 0;  // the lock's started count when the target was taken
};

// The next download generation of these jobs (the first is 1).
std::uint64_t next_download_generation(ModelJobs& jobs);

// Starts the download of `model_name` for a pipeline, unless the same file is already coming for
// it (then `command_id` joins its waiting commands). A download of another model for the pipeline
// is cancelled and its waiting commands move to the new one. The new generation is recorded in
// `deploy_generations`; the outcome arrives on the job event queue as DownloadFinished or
// DownloadFailed with it.
void download_model_files(Downloads& state, const std::shared_ptr<control::ControlApi>& client,
                          std::string_view pipeline_id, std::string model_name,
                          std::optional<std::string> command_id);

// The path `models/<name>` and the model's lock, for a removal; an error for a name that is not
// one plain component.
Result<DownloadTarget, CoreError> model_download_target(const ModelJobs& jobs, std::string_view model_name);

// Waits for the model's lock, deletes its files unless a download of the same file started after
// the target was taken, releases the lock, sends WorkFinished {output, cid, the removal error}
// and then gives the permit back.
boost::asio::awaitable<void> run_model_file_removal(DownloadTarget target, std::string output,
                                                    std::optional<std::string> cid,
                                                    std::optional<runtime::Permit> permit, JobEventSender events);

// Deletes a model's file (a model folder with everything in it), then its size marker and its
// projector. Links are removed, never followed. Blocks: run it on the blocking pool. Nothing, or
// the text of the error that kept the file or folder in place.
std::optional<std::string> delete_model_files(const std::filesystem::path& path);

// The size marker path of a model file.
std::filesystem::path model_file_paths(const std::filesystem::path& path);

// Restarts the downloads of pipelines whose model is not installed yet. With `guard` (the last
// run did not shut down cleanly, or the restart was held back) the restarts are counted in
// `state/downloads-resumed`, and the third within 600 s holds them back until the window allows.
// Nothing restarts unless `connected` (a session is held and Brennix knows the device).
boost::asio::awaitable<void> resume_interrupted_downloads(Downloads& state, const state::desired::DesiredState& desired,
                                                          std::shared_ptr<control::ControlApi> client, bool connected,
                                                          bool guard);

}  // namespace vurn_core::lifecycle::model_downloads
