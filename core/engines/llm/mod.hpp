#pragma once

// Choosing the language-model server's build for this computer: GPU builds first when the
// computer seems to have a GPU, each proven to see a GPU of its kind before it is kept, builds that
// cannot run here remembered and skipped, the CPU build last. Also installs the model-swapping
// proxy beside it.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"
#include "core/runtime/sync.hpp"

namespace vurn_core::http {
class Client;
}

namespace vurn_core::engines::llm {

// The process-wide engine-build lock (one permit): the whole build choice holds it, and so does
// the engine start around its own engine fetches.
std::shared_ptr<runtime::Semaphore> engine_build_lock();

// Installs the chosen builds and returns the build name in engines/llm/llama (none when its build
// marker is absent), or the install step's error.
boost::asio::awaitable<Result<std::optional<std::string>, CoreError>> choose_engine_build(
    std::filesystem::path root, std::shared_ptr<http::Client> client);

// The engine's fetch-ahead job: the build choice, then the GPU memory read through the chosen
// build (at most every 120 s).
boost::asio::awaitable<Result<void, CoreError>> prepare_llm_engine(std::filesystem::path root,
                                                                  std::shared_ptr<http::Client> client);

}  // namespace vurn_core::engines::llm
