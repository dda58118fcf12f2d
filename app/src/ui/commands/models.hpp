#pragma once

// The preferences page's model commands: the status, serving, settings, removal and cancelling
// of a download (each asked of the agent on its request channel, the first three confirmed from
// the status watch), the context sizes one model may take, and Brennix's catalogue and deploy
// requests.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/src/ui/commands/env.hpp"
#include "core/engines/gpu.hpp"
#include "core/json/value.hpp"

namespace tessaryn::ui::commands {

boost::asio::awaitable<Answer> status_command(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> set_serving(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> set_model_settings(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> model_context_choices(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> remove_model(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> cancel_download(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> catalog(CommandEnv& env, const Args& args);
boost::asio::awaitable<Answer> request_deploy(CommandEnv& env, const Args& args);

// A refusal as the page shows it: the first letter upper-cased (a to z only) and "." appended.
std::string as_sentence(std::string text);

struct OtherModelInput {
  std::string pipeline_id;
  std::filesystem::path path;
  std::optional<std::uint32_t> context;
  bool fit_more_context = false;
};

struct ContextInputs {
  std::filesystem::path path;
  std::optional<std::uint32_t> context;
  bool fit_more_context = false;
  std::vector<OtherModelInput> others;
  std::uint64_t total_memory = 0;
};

// 1 below 16 GiB of memory, 2 below 32 GiB, else 3.
std::uint64_t memory_slots(std::uint64_t total_memory);

// The context choices of one model as the page reads them (keys in the page's order), or nothing
// when neither its config.json nor its GGUF header can be read. Reads files: blocking pool only.
std::optional<vurn_core::json::Value> compute_context_choices(const ContextInputs& in,
                                                              const vurn_core::engines::gpu::GpuProbe& gpu);

// Whether a model of `size` bytes fits a budget: the size plus a fifth (rounded down), saturating.
bool catalogue_fits(std::uint64_t budget, std::uint64_t size);

}  // namespace tessaryn::ui::commands
