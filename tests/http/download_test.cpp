#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/fake_store.hpp"
#include "tests/support/store_archives.hpp"
#include "core/http/download.hpp"
#include "core/foundation/hash.hpp"
#include "core/http/client.hpp"
#include "core/runtime/runtime.hpp"

namespace fs = std::filesystem;
namespace rt = vurn_core::runtime;
using namespace vurn_core::http::download;
using vurn_core::CoreError;
using vurn_core::ErrorKind;
using vurn_core::Result;
using vurn_test::FakeStore;
using vurn_test::TempDir;
using namespace std::chrono_literals;

namespace {

class Download : public ::testing::Test {
 protected:
  Result<void, CoreError> get(const std::string& path, std::optional<std::string> sha, const fs::path& dest) {
    return rt::block_on(runtime, download_file(client, store.base() + path, std::move(sha), dest, clock));
  }

  rt::Runtime runtime;
  FakeStore store{runtime};
  vurn_core::http::Client client{runtime.executor(), rt::Clock::system()};
  rt::ManualClock clock;
  TempDir t;
};

// Starts a download of `path` that reports its progress and obeys `cancel`; the response is
// taken first so that the only timer on the clock is the download's own.
rt::JoinHandle<Result<void, CoreError>> start(Download& d, vurn_core::http::Client& client, rt::Runtime& runtime,
                                              const std::string& url, fs::path dest,
                                              rt::Sender<DownloadProgress> progress,
                                              std::optional<rt::CancellationToken> cancel, rt::Clock& clock) {
  auto task = [](vurn_core::http::Client& c, std::string u, fs::path dst, rt::Sender<DownloadProgress> p,
                 std::optional<rt::CancellationToken> tok, rt::Clock& clk) -> boost::asio::awaitable<Result<void, CoreError>> {
    vurn_core::http::ClientRequest req;
    req.url = u;
    auto sent = co_await c.send(std::move(req));
    if (!sent) co_return vurn_core::fail(http_error(sent.error()));
    auto r = co_await download_to_file(std::move(*sent), u, dst, std::nullopt, clk, std::move(p), std::move(tok));
    co_return r;
  };
  return rt::spawn(runtime, task(client, url, std::move(dest), std::move(progress), std::move(cancel), clock));
}

}  // namespace

TEST(DownloadHelpers, PartialPathAndRedaction) {
  EXPECT_EQ(partial_download_path("/m/model.gguf"), fs::path("/m/model.gguf.part"));
  EXPECT_EQ(partial_download_path("model.gguf"), fs::path("model.gguf.part"));
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://user:secret@host:8443/a/b.zip?token=abc#frag", "https://host:8443/a/b.zip"},
      {"https://host/a.zip", "https://host/a.zip"},
      {"http://u@127.0.0.1:99/x?y", "http://127.0.0.1:99/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted_url(c.url), c.shown);
}

TEST_F(Download, OutcomesByReplyAndDigest) {
  const std::string body = "engine archive bytes";
  const std::string sha = vurn_core::sha256_hex(body);
  std::string upper = sha;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  store.serve("/whole", {200, body, FakeStore::Mode::Whole});
  store.serve("/nolength", {200, body, FakeStore::Mode::NoLength});
  store.serve("/empty", {200, "", FakeStore::Mode::Whole});
  store.serve("/cut", {200, body, FakeStore::Mode::CutShort, 5});
  store.serve("/gone", {500, "boom", FakeStore::Mode::Whole});
  struct Case {
    const char* what;
    const char* path;
    std::optional<std::string> sha;
    std::optional<ErrorKind> kind;  // none: success
    std::string text_prefix;
    bool part_left;
    std::string content;  // destination on success
  } cases[] = {
      {"digest matches", "/whole", sha, std::nullopt, "", false, body},
      {"digest without length", "/nolength", sha, std::nullopt, "", false, body},
      {"length without digest", "/whole", std::nullopt, std::nullopt, "", false, body},
      {"empty body of length 0", "/empty", std::nullopt, std::nullopt, "", false, ""},
      {"uppercase digest", "/whole", upper, ErrorKind::ChecksumMismatch, "checksum mismatch for http://127.0.0.1:", false, ""},
      {"neither digest nor length", "/nolength", std::nullopt, ErrorKind::Other, "no Content-Length to verify download size: http://127.0.0.1:", false, ""},
      {"not found", "/missing", sha, ErrorKind::Http, "http: ", false, ""},
      {"server error", "/gone", sha, ErrorKind::Http, "http: ", false, ""},
      {"body cut short", "/cut", sha, ErrorKind::Http, "http: ", true, ""},
  };
  for (const auto& c : cases) {
    TempDir d;
    fs::path dest = d / "deep/folder/file.zip";
    vurn_test::write_file(dest, "previous");
    auto r = get(c.path, c.sha, dest);
    EXPECT_EQ(fs::exists(partial_download_path(dest)), c.part_left) << c.what;
    if (!c.kind) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      EXPECT_EQ(vurn_test::read_file(dest), c.content) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind(), *c.kind) << c.what << ": " << r.error().text();
      EXPECT_EQ(r.error().text().rfind(c.text_prefix, 0), 0u) << c.what << ": " << r.error().text();
      EXPECT_EQ(vurn_test::read_file(dest), "previous") << c.what;
    }
  }
}

TEST_F(Download, MissingFoldersAreCreatedAndAStatusFailsBeforeAnyFile) {
  store.serve("/a.zip", {200, "abc", FakeStore::Mode::Whole});
  ASSERT_TRUE(get("/a.zip", vurn_core::sha256_hex("abc"), t / "x/y/z/a.zip"));
  EXPECT_EQ(vurn_test::read_file(t / "x/y/z/a.zip"), "abc");
  auto r = get("/nothing.zip", std::nullopt, t / "new/n.zip");
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(t / "new"));
}

TEST_F(Download, ErrorTextsNeverShowCredentialsQueryOrFragment) {
  store.serve("/a.zip", {200, "abc", FakeStore::Mode::Whole});
  std::string base = store.base();
  std::string with_secrets = "http://someone:hunter2@" + base.substr(7) + "/a.zip?token=s3cr3t#frag";
  for (auto path : {std::string("/a.zip"), std::string("/missing.zip")}) {
    std::string url = with_secrets;
    url.replace(url.find("/a.zip"), 6, path);
    auto r = rt::block_on(runtime, download_file(client, url, std::string(64, '0'), t / "a.zip", clock));
    ASSERT_FALSE(r);
    std::string text = r.error().text();
    for (const char* secret : {"someone", "hunter2", "s3cr3t", "token", "frag"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    EXPECT_NE(text.find(path), std::string::npos) << text;
  }
}

TEST_F(Download, NoAnswerWithin30Seconds) {
  store.serve("/slow.zip", {200, "abc", FakeStore::Mode::Hold});
  auto h = rt::spawn(runtime, download_file(client, store.base() + "/slow.zip", std::nullopt, t / "slow.zip", clock));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(29s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_FALSE(h.is_finished());
  clock.advance(1s);
  auto r = rt::block_on(runtime, h.join());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), ErrorKind::Other);
  EXPECT_EQ(r->error().text(), "no answer within 30 s");
  EXPECT_FALSE(fs::exists(t / "slow.zip.part"));
  store.release();
}

TEST_F(Download, StallsAfter300SecondsWithoutDataAndCancels) {
  const std::string body(1000, 'x');
  store.serve("/stall.bin", {200, body, FakeStore::Mode::StallMidBody, 10});
  for (bool cancel : {false, true}) {
    auto [tx, rx] = rt::channel<DownloadProgress>(16);
    rt::CancellationToken token;
    fs::path dest = t / (cancel ? "c.bin" : "s.bin");
    auto h = start(*this, client, runtime, store.base() + "/stall.bin?k=v", dest, std::move(tx),
                   cancel ? std::optional(token) : std::nullopt, clock);
    auto first = rt::block_on(runtime, rx.recv());  // the first piece has arrived
    ASSERT_TRUE(first);
    EXPECT_EQ(first->received, 10u);
    EXPECT_EQ(first->total, std::nullopt);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    if (cancel) {
      token.cancel();
    } else {
      clock.advance(299s);
      ASSERT_TRUE(clock.wait_for_sleepers(1));
      EXPECT_FALSE(h.is_finished());
      clock.advance(1s);
    }
    auto r = rt::block_on(runtime, h.join());
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    if (cancel) {
      EXPECT_EQ(r->error().kind(), ErrorKind::Cancelled);
      EXPECT_EQ(r->error().text(), "cancelled");
    } else {
      EXPECT_EQ(r->error().kind(), ErrorKind::Other);
      EXPECT_EQ(r->error().text(), "download stalled: no data for 300 s (" + store.base() + "/stall.bin)");
    }
    EXPECT_FALSE(fs::exists(partial_download_path(dest)));
    EXPECT_FALSE(fs::exists(dest));
  }
  store.release();
}

TEST_F(Download, ProgressFirstAndCompleteAndAFullChannelNeverSlowsIt) {
  const std::string body(3 * 1024 * 1024 + 7, 'm');
  store.serve("/model.gguf", {200, body, FakeStore::Mode::Whole});
  for (std::size_t capacity : {64u, 1u}) {
    auto [tx, rx] = rt::channel<DownloadProgress>(capacity);
    fs::path dest = t / ("model-" + std::to_string(capacity));
    auto task = [](vurn_core::http::Client& c, std::string u, fs::path dst, rt::Sender<DownloadProgress> p,
                   rt::Clock& clk) -> boost::asio::awaitable<Result<void, CoreError>> {
      vurn_core::http::ClientRequest req;
      req.url = u;
      auto sent = co_await c.send(std::move(req));
      auto r = co_await download_to_file(std::move(*sent), u, dst, std::nullopt, clk, std::move(p));
      co_return r;
    };
    auto r = rt::block_on(runtime, task(client, store.base() + "/model.gguf", dest, std::move(tx), clock));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(fs::file_size(dest), body.size());
    std::vector<DownloadProgress> got;
    while (auto m = rx.try_recv()) got.push_back(*m);
    // The clock stands still: only the first piece and the completing one are reported.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().total, body.size());
    if (capacity > 1) {
      EXPECT_LE(got.size(), 2u);
      EXPECT_EQ(got.back().received, body.size());
    } else {
      EXPECT_EQ(got.size(), 1u);
    }
  }
}
