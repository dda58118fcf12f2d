#pragma once

// The sampling settings that cloud models refused, learned from their error replies per provider
// and model and kept in "refused-settings.json" under the state folder. Requests from concurrent
// forwarding tasks learn at the same time: each new refusal moves the map's version on, and one
// writer at a time, on the blocking pool, copies the newest map under the lock and writes it
// outside it, so an older copy never lands after a newer one. A refusal learned twice writes once.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vurn_core::serve {

inline constexpr const char* kRefusalsTarget = "vurn_core::serve::refusals";
// The settings that are ever left out, in their fixed order.
inline constexpr std::string_view kSamplingSettings[] = {"temperature", "top_p", "top_k", "frequency_penalty",
                                                         "presence_penalty"};

using LearnedRefusals = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

class RefusalStore : public std::enable_shared_from_this<RefusalStore> {
 public:
  // Reads "refused-settings.json" from `folder` (missing or invalid: empty); writes go through
  // the blocking pool, started on `executor`.
  static std::shared_ptr<RefusalStore> load(std::optional<std::filesystem::path> folder,
                                            boost::asio::any_io_executor executor);

  // The settings to leave out for the model, in the fixed order.
  std::vector<std::string> refused_settings_for(std::string_view provider, std::string_view model) const;
  void remember_refused_setting(std::string_view provider, std::string_view model, std::string_view setting);
  // Whether every learned version has been written (or there is no folder).
  bool written() const;

  static std::optional<LearnedRefusals> read_learned(std::string_view bytes);
  static std::string render_learned(const LearnedRefusals& learned);

 private:
  RefusalStore(std::optional<std::filesystem::path> folder, boost::asio::any_io_executor executor)
      : folder_(std::move(folder)), executor_(std::move(executor)) {}
  void write_newest();

  std::optional<std::filesystem::path> folder_;
  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  LearnedRefusals learned_;
  std::uint64_t version_ = 0;
  std::uint64_t written_version_ = 0;
  bool writing_ = false;
};

struct ServeContext;
// Points the serving proxy's refused-settings hooks at `store`.
void use_refusal_store(ServeContext& ctx, std::shared_ptr<RefusalStore> store);

}  // namespace vurn_core::serve
