/*
 * Tests how the artifact manifest is downloaded, bounded in size and remembered, and which store
 * addresses are accepted. The fixture runs a fake store and an HTTP client on one runtime, while
 * the StoreContext reads a manual clock, so a test ages a cached answer by advancing that clock
 * and then counts the requests that arrived. Tests that call download_artifact_manifest directly
 * pass no context and so bypass its cache.
 */
#include <gtest/gtest.h>

#include "core/http/client.hpp"
#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "core/store/context.hpp"
#include "core/store/manifest.hpp"
#include "tests/support/fake_store.hpp"

namespace rt = vurn_core::runtime;
using namespace vurn_core::store;
using vurn_core::CoreError;
using vurn_core::ErrorKind;
using vurn_core::Result;
using vurn_test::FakeStore;
using namespace std::chrono_literals;

namespace {

const std::string kManifest = vurn_test::manifest_json("llama-cpp", "1.0", {{"linux-x64", "a.zip", "sum"}});

class ManifestFetch : public ::testing::Test {
 protected:
  Result<Manifest, CoreError> fetch() { return fetch_from(context); }
  Result<Manifest, CoreError> fetch_from(StoreContext& from) {
    return rt::block_on(runtime, fetch_artifact_manifest(from, client));
  }
  std::size_t asked() const { return store.count("/index/manifest.v1.json"); }

  // Members are built in this order and destroyed in reverse, so each must follow what it uses:
  // the store and client take the runtime, the context takes the clock and the store's address.
  // The client gets the system clock, so advancing the manual one only ages cache entries.
  rt::Runtime runtime;
  FakeStore store{runtime};
  vurn_core::http::Client client{runtime.executor(), vurn_core::runtime::Clock::system()};
  rt::ManualClock clock;
  StoreContext context{clock, StoreOptions{.artifact_base = store.base()}};
};

}  // namespace

TEST_F(ManifestFetch, AManifestServesFor60Seconds) {
  store.serve_manifest(kManifest);
  struct Step {
    std::chrono::seconds advance;
    std::size_t requests_after;
  } steps[] = {{0s, 1}, {59s, 1}, {1s, 2}, {30s, 2}, {29s, 2}, {1s, 3}};
  // The advances add up to 0, 59, 60, 90, 119 and 120 seconds. The first answer serves through 59
  // and is fetched anew at exactly 60; the second serves through 119. A hit does not prolong an
  // entry, or the one at 59 would have prevented the request at 60.
  for (const auto& s : steps) {
    clock.advance(s.advance);
    auto m = fetch();
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(*manifest_default_version(**m, "engines", "llama-cpp"), "1.0");
    EXPECT_EQ(asked(), s.requests_after) << "after +" << s.advance.count() << " s";
  }
}

TEST_F(ManifestFetch, AFailureServesFor30SecondsAndReplacesAStaleManifest) {
  store.serve_manifest(kManifest);
  ASSERT_TRUE(fetch());
  // At exactly 60 seconds the manifest has expired, so the next fetch reaches the failing store; a
  // second earlier the old manifest would still answer.
  clock.advance(60s);
  store.serve("/index/manifest.v1.json", {500, "down", FakeStore::Mode::Whole});
  auto fresh = fetch();
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().kind(), ErrorKind::ArtifactStore) << "a failure of the store says so";
  EXPECT_TRUE(fresh.error().text().starts_with("artifact store: http: ")) << fresh.error().text();
  EXPECT_EQ(asked(), 2u);
  store.serve_manifest(kManifest);  // the store is back, but the failure is remembered
  clock.advance(29s);
  auto cached = fetch();
  ASSERT_FALSE(cached);
  EXPECT_EQ(cached.error(), fresh.error()) << "the remembered failure is the same failure, in the same words";
  EXPECT_EQ(asked(), 2u);
  clock.advance(1s);
  EXPECT_TRUE(fetch());
  EXPECT_EQ(asked(), 3u);
}

TEST_F(ManifestFetch, AnotherBaseMissesTheCache) {
  store.serve_manifest(kManifest);
  auto fetched = fetch();
  ASSERT_TRUE(fetched);
  FakeStore other(runtime);
  other.serve_manifest(kManifest);
  // An entry cached for the other store (as a check of its own leaves it) doesn't answer for
  // this one.
  cache_artifact_manifest(context, other.base(), *fetched);
  EXPECT_EQ(other.count("/index/manifest.v1.json"), 0u);
  // The clock has not moved, so the first manifest would still be fresh if the other store's entry
  // had not taken its place in this context.
  ASSERT_TRUE(fetch());
  EXPECT_EQ(asked(), 2u) << "the first store is asked again";
  StoreContext moved{clock, StoreOptions{.artifact_base = other.base()}};
  ASSERT_TRUE(fetch_from(moved));
  EXPECT_EQ(other.count("/index/manifest.v1.json"), 1u);
}

TEST_F(ManifestFetch, UrlCarriesTheWallClockSecondAndNothingNormalisesTheBase) {
  store.serve_manifest(kManifest);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  ASSERT_TRUE(rt::block_on(runtime, download_artifact_manifest(client, store.base(), clock)));
  (void)rt::block_on(runtime, download_artifact_manifest(client, store.base() + "/", clock));
  // The second download's result is ignored because only the path it asked for matters: the
  // trailing slash of the base stays and gives a double slash. Both requests carry the same second
  // because the manual clock stands still.
  auto reqs = store.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], "/index/manifest.v1.json?cb=" + std::to_string(secs));
  EXPECT_EQ(reqs[1], "//index/manifest.v1.json?cb=" + std::to_string(secs));
}

TEST_F(ManifestFetch, The8MiBBound) {
  // Pads a valid document to exactly the size asked for. Head and tail take 19 and 2 bytes, so
  // 8388608 leaves 8388587 for padding; a size below 21 would wrap the unsigned subtraction.
  auto doc_of = [](std::size_t size) {
    std::string head = R"({"schema":1,"pad":")";
    std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  struct Case {
    std::size_t size;
    FakeStore::Mode mode;
    bool ok;
  } cases[] = {
      {8388608, FakeStore::Mode::Whole, true},
      {8388609, FakeStore::Mode::Whole, false},
      {8388608, FakeStore::Mode::NoLength, true},
  };
  for (const auto& c : cases) {
    store.serve_manifest(doc_of(c.size), c.mode);
    auto r = rt::block_on(runtime, download_artifact_manifest(client, store.base(), clock));
    if (c.ok) {
      EXPECT_TRUE(r) << c.size << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::ArtifactStore);
      EXPECT_EQ(r.error().text(), "artifact store: manifest at " + store.base() + "/index/manifest.v1.json?cb=" +
                                      std::to_string(secs) + " exceeds 8388608 bytes");
    }
  }
  // Without a declared length the body is still bounded while it is read.
  store.serve_manifest(doc_of(8388609), FakeStore::Mode::NoLength);
  auto r = rt::block_on(runtime, download_artifact_manifest(client, store.base(), clock));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::ArtifactStore) << "the store's answer failed";
}

TEST(ArtifactBase, OnlyHttpsOrLoopback) {
  struct Case {
    const char* base;
    bool ok;
  } cases[] = {
      {"https://artifacts.example.com", true}, {"HTTPS://Artifacts.example.com/x", true},
      {"http://127.0.0.1:8080", true},         {"http://localhost:9000/store", true},
      {"http://[::1]:9000", true},             {"http://artifacts.example.com", false},
      {"ftp://127.0.0.1/x", false},            {"file:///tmp/store", false},
      {"http://user:pw@evil.example/x?k=1", false},
  };
  for (const auto& c : cases) {
    auto r = check_artifact_base(c.base);
    EXPECT_EQ(r.has_value(), c.ok) << c.base;
    // A refused address can hold a password or a query, as the last case does, and the message
    // must repeat neither.
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::ArtifactStore);
      EXPECT_EQ(r.error().text().find("pw"), std::string::npos) << r.error().text();
      EXPECT_EQ(r.error().text().find("k=1"), std::string::npos) << r.error().text();
    }
  }
  EXPECT_EQ(StoreContext(vurn_core::runtime::Clock::system()).artifact_base().rfind("https://", 0), 0u)
      << "the built-in store";
}

TEST_F(ManifestFetch, AStoreThatIsNeitherHttpsNorLoopbackIsNeverAsked) {
  StoreContext plain{clock, StoreOptions{.artifact_base = "http://artifacts.example.invalid"}};
  auto r = fetch_from(plain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::ArtifactStore);
  EXPECT_NE(r.error().text().find("https://"), std::string::npos) << r.error().text();
}
