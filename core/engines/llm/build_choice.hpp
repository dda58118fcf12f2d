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

#include "core/engines/context.hpp"
#include "core/foundation/error.hpp"
#include "core/foundation/result.hpp"

namespace vurn_core::http {
class Client;
}

namespace vurn_core::engines::llm {

// Installs the chosen builds and returns the build name in engines/llm/llama (none when its build
// marker is absent), or the install step's error. Holds the context's engine-build lock and works
// on its GPU probe.
boost::asio::awaitable<Result<std::optional<std::string>, CoreError>> choose_engine_build(
    std::shared_ptr<EngineContext> engines, std::filesystem::path root, std::shared_ptr<http::Client> client);

// The engine's fetch-ahead job: the build choice, then the GPU memory read through the chosen
// build (at most every 120 s).
boost::asio::awaitable<Result<void, CoreError>> prepare_llm_engine(std::shared_ptr<EngineContext> engines,
                                                                   std::filesystem::path root,
                                                                   std::shared_ptr<http::Client> client);

}  // namespace vurn_core::engines::llm
