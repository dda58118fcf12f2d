#pragma once

// The `models` commands and the hidden `serve`: listing the device's models, browsing and
// deploying what Brennix offers, serving, stopping, removing and setting a model, with the
// lookups that turn what the user typed into one model.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/src/runner.hpp"
#include "core/control/messages.hpp"

namespace tessaryn {

using vc::control::AvailableModel;

inline constexpr std::chrono::milliseconds kServeWaitPoll{500};
inline constexpr std::chrono::seconds kDeployWaitPoll{2};
inline constexpr std::chrono::seconds kDeployArrivalLimit{120};
inline constexpr std::string_view kNoLoadReason = "its engine gave no reason";

// What a lookup by name found: nothing, one item (its index), or several (one candidate text
// each, in list order).
struct ModelMatches {
  std::string query;
  std::optional<std::size_t> one;
  std::vector<std::string> candidates;
  bool none() const noexcept { return !one && candidates.empty(); }
};

// Picks the items of which one name equals the query, byte for byte with ASCII letters folded
// to one case (no other folding, no trimming).
template <class T, class Names, class Candidate>
ModelMatches list_model_matches(const std::vector<T>& items, std::string_view query, Names names, Candidate candidate);

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

// Which names of a catalogue entry a lookup compares: Brennix's id and display name, and for a
// deploy also the file name on the server.
enum class CatalogueNames { IdAndName, IdNameAndFile };
ModelMatches match_catalogue(const std::vector<AvailableModel>& catalogue, std::string_view query, CatalogueNames names);
// A device model's pipeline id, model name, alias and display name.
ModelMatches match_device_models(const std::vector<ModelView>& models, std::string_view query);

// "{prefix} no model called {query}; `{listing_command}` lists them", or "{query} matches more
// than one model; use its id: {candidates}".
CoreError model_lookup_error(const ModelMatches& matches, std::string_view prefix,
                             std::string_view listing_command);

// The one device model the user's text names: among the device's models, else (Brennix's
// catalogue entry it names) the device model whose model name is that entry's file name on the
// server, exactly.
boost::asio::awaitable<Result<ModelView, CoreError>> resolve_model_query(CliContext& ctx, const StatusSnapshot& snapshot,
                                                                         std::string query);

// Serves (or stops) the model the text names; with a wait limit in seconds (serving only),
// follows it until it is loaded and answering, loading it now when it is not loaded.
boost::asio::awaitable<Result<void, CoreError>> set_serving_from_cli(CliContext& ctx, std::string query, bool serve,
                                                                     std::optional<std::uint64_t> wait_secs);

// `models` with or without a subcommand.
boost::asio::awaitable<Result<void, CoreError>> run_models_command(CliCommand::Models command, CliContext& ctx);

// --- implementation of the template ------------------------------------------------------------

template <class T, class Names, class Candidate>
ModelMatches list_model_matches(const std::vector<T>& items, std::string_view query, Names names, Candidate candidate) {
  ModelMatches m{std::string(query), std::nullopt, {}};
  std::vector<std::size_t> hits;
  for (std::size_t i = 0; i < items.size(); ++i) {
    bool hit = false;
    names(items[i], [&](std::string_view name) { hit = hit || equal_ignoring_ascii_case(name, query); });
    if (hit) hits.push_back(i);
  }
  if (hits.size() == 1) {
    m.one = hits.front();
  } else {
    for (std::size_t i : hits) m.candidates.push_back(candidate(items[i]));
  }
  return m;
}

}  // namespace tessaryn
