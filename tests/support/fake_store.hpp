#pragma once

// A stand-in artifact store: a loopback HTTP server that serves a manifest
// ("index/manifest.v1.json") and archives, plays the failures a real store can show (error
// statuses, redirects, no Content-Length, a body cut short, a stall mid-body, an answer held back,
// a body without end), and
// records every request so tests can check the cache rules.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/runtime.hpp"

namespace vurn_test {

class FakeStore {
 public:
  enum class Mode {
    Whole,         // the body with its Content-Length
    NoLength,      // the body streamed, no Content-Length
    CutShort,      // streams `cut_at` bytes, then breaks the connection off
    StallMidBody,  // streams `cut_at` bytes, then waits until release()
    Hold,          // sends nothing until release(), then the whole reply
    Endless,       // streams the body again and again until the client stops reading
  };
  struct Reply {
    int status = 200;
    std::string body;
    Mode mode = Mode::Whole;
    std::size_t cut_at = 0;
    std::string location{};  // sent as the Location field when not empty (a redirect's target)
  };

  explicit FakeStore(vurn_core::runtime::Runtime& rt);
  ~FakeStore();
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;

  // "http://127.0.0.1:<port>", the value for TESSARYN_ARTIFACT_BASE.
  std::string base() const;

  // What a GET of `path` (without query) answers; unknown paths answer 404.
  void serve(const std::string& path, Reply reply);
  void serve_manifest(std::string json, Mode mode = Mode::Whole);

  // Lets every held or stalled reply go on, and every later one go out at once.
  void release();

  // Request targets (path and query) in arrival order.
  std::vector<std::string> requests() const;
  // The Authorization header of each request, in arrival order (empty when it had none).
  std::vector<std::string> authorizations() const;
  // How many requests asked for `path` (query ignored).
  std::size_t count(std::string_view path) const;
  void clear_requests();
  // Waits (in real time, polling every millisecond, 10 s at most) until `n` requests asked for
  // `path`; true when they did.
  bool wait_for_requests(std::string_view path, std::size_t n) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A manifest with one default version of engines/<artifact> and its builds.
struct ManifestBuild {
  std::string build;
  std::string path;
  std::string sha256;
};
std::string manifest_json(const std::string& artifact, const std::string& version,
                          const std::vector<ManifestBuild>& builds, const std::string& min_vurn = {});
// A manifest with several engines/<artifact> entries, each with one default version.
struct ManifestArtifact {
  std::string artifact;
  std::string version;
  std::vector<ManifestBuild> builds;
};
std::string manifest_json(const std::vector<ManifestArtifact>& artifacts);

// The agent's program as a release publishes it: a script that prints "tessaryn <version>" for
// --version and, run with `run`, writes its arguments to <TESSARYN_ROOT>/ran-<version> and exits.
std::string release_program(const std::string& version);

// A release of the agent in the store: /v<version>/checksums.txt with the sums of both packages
// (the desktop one is release_program itself, the headless one a tar.gz holding it as
// tessaryn-vurn/bin/tessaryn), served with `mode`.
struct Release {
  std::string version = "2.6.0";
  std::string program;  // empty: release_program(version)
  bool wrong_sums = false;     // sums of other bytes
  bool sums_missing = false;   // checksums.txt answers 404
  bool packages_missing = false;  // the packages answer 404
  FakeStore::Mode mode = FakeStore::Mode::Whole;  // how the packages go out
};
void serve_release(FakeStore& store, const Release& release);

}  // namespace vurn_test
