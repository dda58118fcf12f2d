// The embedded pages: exact lookups, the scheme's answers (media types, the policy on pages only,
// 404s) and the policy's text.

#include <gtest/gtest.h>

#include "app/src/ui/assets.hpp"
#include "app/src/ui/context.hpp"

namespace tessaryn::ui {
namespace {

TEST(EmbeddedPages, LookupIsExact) {
  const auto provider = AssetProvider::built_in();
  // Stops the test before the next line dereferences an empty result.
  ASSERT_TRUE(provider.get("/app.html"));
  EXPECT_TRUE(provider.get("/app.html")->starts_with("<!doctype html>"));
  EXPECT_TRUE(provider.get("/setup.html"));
  EXPECT_TRUE(provider.get("/connect-prompt.html"));
  // The lookup does no tidying: a missing slash, another letter case or a query all make a
  // different path. Queries are dropped earlier, when a page request is answered, which is why
  // app.html?theme=dark succeeds in the scheme's test.
  for (const char* missing : {"/", "/index.html", "app.html", "/App.html", "/app.html?theme=dark", "/app.htm", ""}) {
    EXPECT_FALSE(provider.get(missing)) << missing;
  }
  // Every entry decompresses, under the path the table gives.
  for (const auto& e : provider.entries()) EXPECT_TRUE(provider.get(e.path)) << e.path;
}

TEST(EmbeddedPages, AStreamThatDoesNotDecompressIsNoFile) {
  static const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37};
  static const unsigned char cut[] = {0x8b};  // a stream's first byte, no end
  const EmbeddedAsset table[] = {{"/a.html", garbage}, {"/b.html", cut}};
  // The provider takes its table, the hashes shared by all pages and the hashes per page as
  // arguments, so a test can supply its own instead of the built-in ones.
  const AssetProvider provider(table, {}, {});
  // A failed decompression gives the same empty result as an unknown path, so callers have a
  // single case to handle.
  EXPECT_FALSE(provider.get("/a.html"));
  EXPECT_FALSE(provider.get("/b.html"));
}

TEST(EmbeddedPages, PageHashesAreEveryScriptsThenThePagesOwn) {
  static const std::string_view scripts[] = {"'sha256-A'", "'sha256-B'"};
  static const std::string_view own[] = {"'sha256-C'"};
  // One page has an empty list of its own and one has an entry; the lookup of /other.html below
  // covers a page that isn't listed at all, which still gets the shared hashes.
  static const PageHashes pages[] = {{"/app.html", {}}, {"/setup.html", own}};
  const AssetProvider provider({}, scripts, pages);
  EXPECT_EQ(provider.page_hashes("/app.html"), (std::vector<std::string>{"'sha256-A'", "'sha256-B'"}));
  EXPECT_EQ(provider.page_hashes("/setup.html"), (std::vector<std::string>{"'sha256-A'", "'sha256-B'", "'sha256-C'"}));
  EXPECT_EQ(provider.page_hashes("/other.html"), (std::vector<std::string>{"'sha256-A'", "'sha256-B'"}));
  // The policy is compared as one string, so the order counts: directives run alphabetically, and
  // the hashes follow 'self' in script-src in the order page_hashes gives them.
  EXPECT_EQ(page_policy(provider, "/app.html"),
            "base-uri 'none'; connect-src ipc:; default-src 'self'; font-src 'self'; form-action 'none'; "
            "frame-src 'none'; img-src 'self' data:; object-src 'none'; script-src 'self' 'sha256-A' 'sha256-B'; "
            "style-src 'self'");
}

TEST(EmbeddedPages, TheBuildsScriptsAreAllHashed) {
  const auto provider = AssetProvider::built_in();
  std::size_t scripts = 0;
  for (const auto& e : provider.entries()) scripts += e.path.ends_with(".js") ? 1 : 0;
  const auto hashes = provider.page_hashes("/app.html");
  // Both sides are taken from the build, so a script added without a hash, or a hash left behind
  // by a removed script, breaks the match.
  EXPECT_EQ(hashes.size(), scripts);
  for (const auto& h : hashes) {
    // The opening quote and sha256- take 8 characters, 32 digest bytes take 44 in base64, and the
    // closing quote is 1: 53 in all. Base64 of 32 bytes ends in a single =, which the next line
    // checks.
    EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='")) << h;
  }
}

TEST(PageScheme, Answers) {
  const auto provider = AssetProvider::built_in();
  struct Case {
    const char* uri;
    int status;
    const char* media_type;
    // True where the answer must carry the policy header, which is on the found pages and not on
    // the 404s.
    bool policy;
  } cases[] = {
      {"tessaryn://app/app.html", 200, "text/html; charset=utf-8", true},
      {"tessaryn://app/app.html?theme=dark", 200, "text/html; charset=utf-8", true},
      {"tessaryn://app/connect-prompt.html?theme=light&arrow=up&at=40", 200, "text/html; charset=utf-8", true},
      {"tessaryn://app/setup.html#top", 200, "text/html; charset=utf-8", true},
      {"tessaryn://app/", 404, "text/plain; charset=utf-8", false},
      {"tessaryn://app/index.html", 404, "text/plain; charset=utf-8", false},
      {"tessaryn://other/app.html", 404, "text/plain; charset=utf-8", false},
      {"tessaryn://app.example/app.html", 404, "text/plain; charset=utf-8", false},
      {"tessaryn://app:80/app.html", 404, "text/plain; charset=utf-8", false},
      {"https://app/app.html", 404, "text/plain; charset=utf-8", false},
  };
  // The query and fragment don't affect which page is found, but the scheme and authority must
  // match exactly: another host, a longer host name, a port or https all give 404.
  for (const auto& c : cases) {
    const auto answer = answer_page_request(provider, c.uri);
    EXPECT_EQ(answer.status, c.status) << c.uri;
    EXPECT_EQ(answer.media_type, c.media_type) << c.uri;
    EXPECT_EQ(!answer.headers.empty(), c.policy) << c.uri;
    if (c.policy) {
      ASSERT_EQ(answer.headers.size(), 1u);
      EXPECT_EQ(answer.headers[0].first, "Content-Security-Policy");
      // Each page is held against the policy of /app.html, so a built page with script hashes of
      // its own would fail here.
      EXPECT_EQ(answer.headers[0].second, page_policy(provider, "/app.html"));
    }
  }
  // Other files carry no policy.
  for (const auto& e : provider.entries()) {
    if (e.path.ends_with(".html")) continue;
    // The table's paths start with a slash, so they can follow the host directly.
    const auto answer = answer_page_request(provider, "tessaryn://app" + std::string(e.path));
    EXPECT_EQ(answer.status, 200) << e.path;
    EXPECT_TRUE(answer.headers.empty()) << e.path;
  }
}

TEST(PageScheme, MediaTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/assets/app-X.js", "text/javascript; charset=utf-8"},
      {"/assets/kit-X.css", "text/css; charset=utf-8"},
      {"/assets/font-X.woff2", "font/woff2"},
      {"/assets/claude-X.png", "image/png"},
      {"/favicon.ico", "image/x-icon"},
      {"/licenses/preact.txt", "text/plain; charset=utf-8"},
      {"/assets.d/noext", "application/octet-stream"},
      {"/x.JS", "application/octet-stream"},
  };
  // Just the last path segment's extension counts, so the dot in /assets.d/ gives no type. The
  // comparison is case-sensitive, and .JS falls back to the generic type like a file without an
  // extension.
  for (const auto& c : cases) EXPECT_EQ(media_type_for(c.path), c.type) << c.path;
}

TEST(AppContextBuild, FixedValues) {
  const auto context = build_app_context(AssetProvider::built_in(), "2.5.3");
  EXPECT_EQ(context.product_name, "Tessaryn Vurn");
  EXPECT_EQ(context.package_name, "vurn");
  EXPECT_EQ(context.identifier, "io.tessaryn.Vurn");
  EXPECT_EQ(context.identifier.size(), 16u);
  EXPECT_EQ(context.version, (SemanticVersion{2, 5, 3, "", ""}));
  EXPECT_EQ(context.manifest.size(), 86u);
  // The parser reports a bad version as an empty result, while building the context turns the same
  // failure into an exception.
  EXPECT_THROW(build_app_context(AssetProvider::built_in(), "2.5"), std::invalid_argument);
}

TEST(AppContextBuild, SemanticVersions) {
  // The text after the hyphen up to the plus is the pre-release part, alpha.1, and what follows
  // the plus is the build part, build.5.
  EXPECT_EQ(parse_semantic_version("1.2.3-alpha.1+build.5"), (SemanticVersion{1, 2, 3, "alpha.1", "build.5"}));
  EXPECT_EQ(parse_semantic_version("0.0.0"), (SemanticVersion{0, 0, 0, "", ""}));
  // Refused are too few or too many numbers, a leading zero, an empty part after - or +, an empty
  // identifier between two dots, any prefix, and letters outside ASCII.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3-a..b", "v1.2.3", "1.2.x",
                          " 1.2.3", "1.2.3-ä"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace tessaryn::ui
