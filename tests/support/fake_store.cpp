/*
 * Serves scripted replies over loopback HTTP and logs each request before answering it. The
 * constructor binds a free port and installs a handler that looks up its reply by path; tests fill
 * that table through serve() while the server already runs. Handlers and test threads share one
 * State, whose mutex guards the table, the logs and the gate. Held and stalled replies wait on the
 * gate, which release() opens for good. The functions at the end build manifests and release
 * packages.
 */
#include "tests/support/fake_store.hpp"

#include "tests/support/store_archives.hpp"
#include "tests/support/eventually.hpp"
#include "core/foundation/hash.hpp"

#include <map>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/http/server.hpp"
#include "core/json/json.hpp"
#include "core/runtime/sync.hpp"

namespace vurn_test {

namespace http = vurn_core::http;
namespace rt = vurn_core::runtime;

struct FakeStore::State {
  mutable std::mutex mu;
  std::map<std::string, Reply> routes;
  std::vector<std::string> requests;
  // Grows and is cleared together with requests, so the same index in both means the same request.
  std::vector<std::string> authorizations;
  rt::CancellationToken gate;
  std::unique_ptr<http::Server> server;
  std::string base;
};

namespace {

// A reply the client stops reading is simply given up: write failures are not the stand-in's to report.
boost::asio::awaitable<void> handle(std::shared_ptr<FakeStore::State> st, http::ServerRequest& req,
                                    http::ServerResponse& res) {
  // Reply and gate are copied out so that the lock is gone before the first co_await: a held reply
  // would otherwise block serve(), count() and release() itself. The copy also stays the same when
  // its route is replaced meanwhile.
  std::optional<FakeStore::Reply> reply;
  rt::CancellationToken gate;
  {
    std::lock_guard lk(st->mu);
    // The whole target is logged, but the path alone is looked up: "/a?x=1" is answered by the
    // route "/a". Logging first lets a test see a request whose reply is still held.
    st->requests.emplace_back(req.target());
    st->authorizations.emplace_back(req.headers().get("authorization").value_or(""));
    auto it = st->routes.find(std::string(req.path()));
    if (it != st->routes.end()) reply = it->second;
    gate = st->gate;
  }
  if (!reply) {
    res.set_status(404);
    (void)co_await res.write_all("not found");
    co_return;
  }
  res.set_status(reply->status);
  res.headers().set("content-type", "application/octet-stream");
  if (!reply->location.empty()) res.headers().set("location", reply->location);
  switch (reply->mode) {
    case FakeStore::Mode::Endless: {
      auto started = co_await res.start_stream();
      while (started) {
        auto written = co_await res.write_chunk(reply->body);
        if (!written) break;
      }
      break;
    }
    // Status and headers are only set on res so far, so not even the head goes out before the gate
    // opens.
    case FakeStore::Mode::Hold:
      co_await gate.cancelled();
      (void)co_await res.write_all(reply->body);
      break;
    case FakeStore::Mode::Whole: (void)co_await res.write_all(reply->body); break;
    case FakeStore::Mode::NoLength:
      (void)co_await res.start_stream();
      (void)co_await res.write_chunk(reply->body);
      (void)co_await res.finish();
      break;
    // A body "abcdef" with cut_at 2 sends "ab"; a cut_at past the end sends all of it, as substr
    // clamps the length. Without finish() the stream has no proper end.
    case FakeStore::Mode::CutShort:
      (void)co_await res.start_stream();
      (void)co_await res.write_chunk(std::string_view(reply->body).substr(0, reply->cut_at));
      res.close_connection();
      break;  // returning mid-stream breaks the reply off
    // The same body sends "ab", then "cdef" after release(). Here cut_at must not exceed the
    // body's size, since substr throws when its start lies past the end.
    case FakeStore::Mode::StallMidBody:
      (void)co_await res.start_stream();
      (void)co_await res.write_chunk(std::string_view(reply->body).substr(0, reply->cut_at));
      co_await gate.cancelled();
      (void)co_await res.write_chunk(std::string_view(reply->body).substr(reply->cut_at));
      (void)co_await res.finish();
      break;
  }
}

}  // namespace

FakeStore::FakeStore(rt::Runtime& runtime) : state_(std::make_shared<State>()) {
  auto st = state_;
  // The State owns the server and the server owns the handler, so a strong pointer in the handler
  // would make a cycle. Each request takes a strong one while it is handled.
  std::weak_ptr<State> weak = st;
  http::Handler h = [weak](http::ServerRequest& req, http::ServerResponse& res) -> boost::asio::awaitable<void> {
    auto s = weak.lock();
    if (!s) co_return;
    co_await handle(s, req, res);
  };
  state_->server = std::make_unique<http::Server>(runtime.executor(), std::move(h), rt::Clock::system());
  auto bound = state_->server->listen("127.0.0.1", 0);
  if (!bound) std::abort();
  state_->base = "http://127.0.0.1:" + std::to_string(bound->port);
}

// Opening the gate first lets waiting handlers go on. The server is reset explicitly because a
// running handler may still hold the State, and dropping state_ alone would then leave the server
// up.
FakeStore::~FakeStore() {
  release();
  state_->server.reset();
}

std::string FakeStore::base() const { return state_->base; }

void FakeStore::serve(const std::string& path, Reply reply) {
  std::lock_guard lk(state_->mu);
  state_->routes[path] = std::move(reply);
}

void FakeStore::serve_manifest(std::string json, Mode mode) {
  Reply r;
  r.body = std::move(json);
  r.mode = mode;
  serve("/index/manifest.v1.json", std::move(r));
}

void FakeStore::release() {
  std::lock_guard lk(state_->mu);
  state_->gate.cancel();  // for good: later held replies go out at once
}

std::vector<std::string> FakeStore::requests() const {
  std::lock_guard lk(state_->mu);
  return state_->requests;
}

std::vector<std::string> FakeStore::authorizations() const {
  std::lock_guard lk(state_->mu);
  return state_->authorizations;
}

std::size_t FakeStore::count(std::string_view path) const {
  std::lock_guard lk(state_->mu);
  std::size_t n = 0;
  for (const auto& r : state_->requests) {
    // Without a query find gives npos and substr keeps the whole target. "/a?x=1" counts for "/a",
    // "/ab" does not.
    if (std::string_view(r).substr(0, r.find('?')) == path) ++n;
  }
  return n;
}

bool FakeStore::wait_for_requests(std::string_view path, std::size_t n) const {
  return eventually([&] { return count(path) >= n; });
}

void FakeStore::clear_requests() {
  std::lock_guard lk(state_->mu);
  state_->requests.clear();
  state_->authorizations.clear();
}

// For artifact "a", version "1" and build "b" the result holds defaults.engines.a = "1" and
// engines.a.1.b = {path, sha256}. Inner objects are filled before they are moved into their
// parents.
std::string manifest_json(const std::string& artifact, const std::string& version,
                          const std::vector<ManifestBuild>& builds, const std::string& min_vurn) {
  using vurn_core::json::Value;
  Value doc = Value::object();
  doc.set("schema", 1);
  Value defaults = Value::object();
  Value engines_defaults = Value::object();
  engines_defaults.set(artifact, version);
  defaults.set("engines", std::move(engines_defaults));
  doc.set("defaults", std::move(defaults));
  // Sets min_vurn.engines.a.1 in that example; an empty min_vurn leaves the key out altogether.
  if (!min_vurn.empty()) {
    Value v = Value::object();
    v.set(version, min_vurn);
    Value a = Value::object();
    a.set(artifact, std::move(v));
    Value e = Value::object();
    e.set("engines", std::move(a));
    doc.set("min_vurn", std::move(e));
  }
  Value ver = Value::object();
  for (const auto& b : builds) {
    ver.set(b.build, Value::object({{"path", b.path}, {"sha256", b.sha256}}));
  }
  Value art = Value::object();
  art.set(version, std::move(ver));
  Value engines = Value::object();
  engines.set(artifact, std::move(art));
  doc.set("engines", std::move(engines));
  return vurn_core::json::write_compact(doc);
}

std::string manifest_json(const std::vector<ManifestArtifact>& artifacts) {
  using vurn_core::json::Value;
  Value defaults = Value::object();
  Value engines = Value::object();
  for (const auto& a : artifacts) {
    defaults.set(a.artifact, a.version);
    Value ver = Value::object();
    for (const auto& b : a.builds) ver.set(b.build, Value::object({{"path", b.path}, {"sha256", b.sha256}}));
    Value art = Value::object();
    art.set(a.version, std::move(ver));
    engines.set(a.artifact, std::move(art));
  }
  Value doc = Value::object();
  doc.set("schema", 1);
  doc.set("defaults", Value::object({{"engines", std::move(defaults)}}));
  doc.set("engines", std::move(engines));
  return vurn_core::json::write_compact(doc);
}

// Any other first argument ends with status 3. The version is pasted into the shell text
// unescaped, so it has to be plain, such as 2.6.0.
std::string release_program(const std::string& version) {
  return "#!/bin/sh\n"
         "if [ \"$1\" = --version ]; then echo \"tessaryn " + version + "\"; exit 0; fi\n"
         "if [ \"$1\" = run ]; then echo \"$@\" > \"$TESSARYN_ROOT/ran-" + version + "\"; exit 0; fi\n"
         "exit 3\n";
}

void serve_release(FakeStore& store, const Release& release) {
  const std::string program = release.program.empty() ? release_program(release.version) : release.program;
  const std::string archive =
      archive_bytes(ArchiveFormat::TarGz, {ArchiveEntry::dir("tessaryn-vurn/"), ArchiveEntry::dir("tessaryn-vurn/bin/"),
                                           ArchiveEntry::file("tessaryn-vurn/bin/tessaryn", program, 0755)});
  const std::string folder = "/v" + release.version + "/";
  const std::string desktop = "tessaryn-vurn-desktop-linux-x64.AppImage";
  const std::string headless = "tessaryn-vurn-headless-linux-x64.tar.gz";
  // For wrong sums the hash covers the bytes plus an "x": well formed, yet not the sum of what is
  // served.
  auto sum = [&](const std::string& bytes) { return vurn_core::sha256_hex(release.wrong_sums ? bytes + "x" : bytes); };
  const std::string sums = sum(program) + "  " + desktop + "\n" + sum(archive) + "  " + headless + "\n";
  // The sums go out whole whatever release.mode says, so a client can read them before it meets a
  // held or broken package.
  store.serve(folder + "checksums.txt", FakeStore::Reply{release.sums_missing ? 404 : 200, sums});
  const int status = release.packages_missing ? 404 : 200;
  store.serve(folder + desktop, FakeStore::Reply{status, program, release.mode});
  store.serve(folder + headless, FakeStore::Reply{status, archive, release.mode});
}

}  // namespace vurn_test
