#pragma once

// Model files in `models`: one download task per pipeline that streams the model from Brennix
// into `models/<model name>` (reusing a file that is already whole), the removal of a model's
// files, and the restart at start-up of downloads that an earlier run left unfinished.
//
// A model name is used as a path only when it is one plain component (state::desired::
// is_plain_model_name); any other name fails its download and its removal before the disk is
// touched. Every path of one model file has one path lock: a download holds it from before it
// looks at the disk until its size marker is written, a removal while it deletes. The lock's
// started count rises whenever a download of that file is started, so a removal asked for before
// a redeploy of the same file keeps the file.
//
// The tasks talk to the agent only through the deploy event channel; the maps of downloads in
// flight belong to the agent's main loop and are touched only there.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vurn_core/control/api.hpp"
#include "vurn_core/result.hpp"
#include "vurn_core/runtime/channel.hpp"
#include "vurn_core/runtime/clock.hpp"
#include "vurn_core/runtime/sync.hpp"
#include "vurn_core/transport/mod.hpp"

namespace vurn_core::http {
class Client;
}

namespace vurn_core::daemon {
struct DaemonState;
}

namespace vurn_core::daemon::model_downloads {

inline constexpr std::size_t kProgressCapacity = 16;
inline constexpr std::chrono::seconds kDownloadTimeout{86400};
// The restart guard: at most this many restarts after crashes within the window.
inline constexpr std::size_t kRestartsBeforeHoldBack = 3;
inline constexpr std::uint64_t kRestartWindowSecs = 600;

// What download and removal tasks tell the agent's main loop.
struct DeployEvent {
  struct Progress {
    std::optional<std::uint64_t> total;
    std::uint64_t done = 0;
    std::string model_name;
    std::uint64_t download_id = 0;
  };
  struct Downloaded {
    std::string pipeline_id;
    std::optional<std::string> command_id;
    std::uint64_t download_id = 0;
  };
  struct DownloadFailed {
    std::string pipeline_id;
    std::string error;   // the error's text
    std::string detail;  // Brennix's explanation when it gave one, else the same text
    std::optional<std::string> command_id;
    std::uint64_t download_id = 0;
    bool cancelled = false;
  };
  // The removal's outcome: whether the model's files were deleted (false: a download of the same
  // file started meanwhile, so they were kept), or why the deletion failed.
  struct Removed {
    std::string first;
    std::string second;
    Result<bool, std::string> outcome;
  };
  std::variant<Progress, Downloaded, DownloadFailed, Removed> value;
};
using DeployEventSender = runtime::Sender<DeployEvent>;

// One download in flight, kept by pipeline id.
struct DownloadEntry {
  std::string model_name;
  std::vector<std::string> waiting_commands;  // command ids to answer when it ends
  runtime::CancellationToken cancel;
  std::uint64_t download_id = 0;
};

// The lock of one model file path, for the whole process.
struct PathLock {
  std::shared_ptr<runtime::Semaphore> lock = runtime::Semaphore::create(1);
  std::atomic<std::uint64_t> started{0};
};
// The path's lock from the process-wide registry (created on first use, never removed).
std::shared_ptr<PathLock> path_lock(const std::filesystem::path& path);

struct DownloadTarget {
  std::filesystem::path path;
  std::shared_ptr<PathLock> lock;
  std::uint64_t started = 0;  // the lock's started count when the target was taken
};

// The agent state's share that downloads read and write.
struct Downloads {
  std::filesystem::path root;
  boost::asio::any_io_executor executor;
  std::optional<DeployEventSender> events;
  std::shared_ptr<control::ControlApi> control;  // the address and authorisation of a download
  std::shared_ptr<http::Client> http;            // carries the file itself
  runtime::Clock* clock = &runtime::Clock::system();

  std::unordered_map<std::string, DownloadEntry> entries;        // by pipeline id
  std::unordered_map<std::string, std::uint64_t> current_ids;    // by pipeline id
};

// The next download id of this process (the first is 1).
std::uint64_t next_download_id();

// Starts the download of `model_name` for a pipeline, unless the same file is already coming for
// it (then `command_id` joins its waiting commands). A download of another model for the pipeline
// is cancelled and its waiting commands move to the new one. The outcome arrives as a
// `Downloaded` or `DownloadFailed` event with the new download id.
void download_model_files(DaemonState& state, std::string_view pipeline_id, std::string model_name,
                          std::optional<std::string> command_id);

// The path, lock and started count of a model's file, for a removal; an error for a name that is
// not one plain component.
Result<DownloadTarget, CoreError> model_download_target(const DaemonState& state, std::string_view model_name);

// Deletes the target's files unless a download of the same file started after the target was
// taken, then sends `Removed` with `first` and `second` unchanged.
boost::asio::awaitable<void> run_model_removal(std::string first, std::string second, DownloadTarget target,
                                               DeployEventSender events);

// Cancels a download that is no longer wanted and answers each of its waiting commands with
// "failed" / "deploy cancelled".
boost::asio::awaitable<void> report_download_command_result(DownloadEntry entry,
                                                            const transport::MaybeTransport& transport);

// One progress step of a download: the rewritten progress line on a terminal, else an INFO line
// at 0, 25, 50, 75 and 100 percent.
void log_download_progress(std::string_view model_name, std::uint8_t percent);
// Whether a progress line on the terminal is waiting for its line end; `end_progress_line` writes
// it and clears the mark.
bool progress_line_open() noexcept;
void end_progress_line();

// Deletes a model's file (a model folder with everything in it), then its size marker and its
// projector. Links are removed, never followed. Blocks: run it on the blocking pool. Nothing, or
// the text of the error that kept the file or folder in place.
std::optional<std::string> delete_model_files(const std::filesystem::path& path);

// The size marker path of a model file.
std::filesystem::path model_file_paths(const std::filesystem::path& path);

// Restarts the downloads of pipelines whose model is not installed yet. With `guard` (the last
// run did not shut down cleanly, or the restart was held back) the restarts are counted in
// `state/downloads-resumed`, and the third within 600 s holds them back until the window allows.
boost::asio::awaitable<void> resume_interrupted_downloads(DaemonState& state, bool guard);

}  // namespace vurn_core::daemon::model_downloads
