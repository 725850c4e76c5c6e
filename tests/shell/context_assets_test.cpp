// The application context compiled into the program, the page policy with
// the script hash, and the table of stored page files.
#include <gtest/gtest.h>

#include <fstream>

#include "assets.h"
#include "context.h"
#include "csp.h"

namespace folvane::shell {
namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Csp, Sha256SourceMatchesOpenssl) {
  // printf 'abc' | openssl dgst -sha256 -binary | base64
  EXPECT_EQ(sha256_source("abc"),
            "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // An empty input still gives a full source: 8 characters for "'sha256-", 44 base64 characters
  // for the 32-byte digest, and a closing quote make 53.
  EXPECT_EQ(sha256_source("").size(), 53u);
}

TEST(Csp, HashesGoIntoScriptSrcStartingFromDefaultSrc) {
  const std::string base =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
      "data: blob:; font-src 'self' data:";
  EXPECT_EQ(policy_with_script_hashes(base, {"'sha256-A'"}),
            base + "; script-src 'self' 'sha256-A'");
  // An existing script-src is matched regardless of case and gets the hash appended. Doubled
  // spaces and the empty trailing directive are dropped.
  EXPECT_EQ(policy_with_script_hashes(
                "default-src 'self';  Script-Src 'self' ;", {"'sha256-A'"}),
            "default-src 'self'; Script-Src 'self' 'sha256-A'");
  // Without default-src, the added script-src carries only the hash and no 'self'.
  EXPECT_EQ(policy_with_script_hashes("img-src data:", {"'sha256-A'"}),
            "img-src data:; script-src 'sha256-A'");
  // With no hashes, the policy comes back unchanged.
  EXPECT_EQ(policy_with_script_hashes(base, {}), base);
}

TEST(Context, CompiledContextHoldsTheWindowPolicyAndServices) {
  // The context comes from the JSON compiled into the program, not from a file at run time.
  const AppContext ctx = parse_context(embedded_table().context_json);
  EXPECT_EQ(ctx.product_name, "Folvane");
  EXPECT_EQ(ctx.version, "0.4.5");
  EXPECT_EQ(ctx.window.label, "main");
  EXPECT_EQ(ctx.window.url, "index.html");
  EXPECT_EQ(ctx.window.title, "Folvane");
  EXPECT_EQ(ctx.window.width, 1280);
  EXPECT_EQ(ctx.window.height, 800);
  EXPECT_EQ(ctx.window.min_width, 800);
  EXPECT_EQ(ctx.window.min_height, 600);
  EXPECT_EQ(ctx.csp,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src "
            "'self' data: blob:; font-src 'self' data:");
  EXPECT_TRUE(ctx.shell_open);
  ASSERT_EQ(ctx.updater_endpoints.size(), 1u);
  EXPECT_EQ(ctx.updater_endpoints[0].rfind("https://", 0), 0u);
  EXPECT_NE(ctx.updater_endpoints[0].find(
                "/updates/{{target}}/{{arch}}/{{current_version}}"),
            std::string::npos);
  EXPECT_EQ(ctx.updater_pubkey.size(), 152u);
  for (const char* p : {"core:default", "dialog:default", "shell:default"}) {
    EXPECT_TRUE(ctx.permits(p)) << p;
  }
  // A permission missing from the context is refused.
  EXPECT_FALSE(ctx.permits("fs:allow-read-file"));
  // The embedded context is the one in the source tree.
  EXPECT_EQ(std::string(embedded_table().context_json),
            slurp(FOLVANE_CONTEXT_FILE));
}

TEST(Context, BrokenContextsAreRefusedWithAReason) {
  // An empty text, an empty object, and a context with an empty window list must each throw.
  const char* bad[] = {
      "",
      "{}",
      R"({"productName":"F","version":"1","identifier":"a.b",
          "package":{"name":"p","description":"d"},"windows":[]})",
  };
  for (const char* text : bad) {
    EXPECT_THROW(parse_context(text), std::runtime_error) << text;
  }
}

TEST(Assets, TheThreePageFilesAndNothingElse) {
  const EmbeddedTable& table = embedded_table();
  ASSERT_EQ(table.count, 3u);
  const std::string dir = FOLVANE_PAGE_SOURCE_DIR;
  for (const char* name : {"index.html", "main.js", "styles.css"}) {
    const EmbeddedAsset* a = find_asset(table, std::string("/") + name);
    ASSERT_NE(a, nullptr) << name;
    const auto body = unpack(*a);
    ASSERT_TRUE(body.has_value()) << name;
    EXPECT_EQ(*body, slurp(dir + "/" + name)) << name;
    // Each page file is stored packed, so its stored size is below its unpacked size.
    EXPECT_LT(a->size, a->unpacked_size) << name;
  }
  EXPECT_STREQ(find_asset(table, "/main.js")->mime_type, "text/javascript");
  EXPECT_STREQ(find_asset(table, "/index.html")->mime_type, "text/html");
  EXPECT_STREQ(find_asset(table, "/styles.css")->mime_type, "text/css");
  // A query does not change the file; every other path yields nothing.
  EXPECT_NE(find_asset(table, "/index.html?x=1"), nullptr);
  // Lookup is exact and case-sensitive. Dots, double or trailing slashes and percent escapes are
  // not normalised, so each of these paths misses.
  for (const char* other :
       {"", "/", "index.html", "/INDEX.HTML", "/../index.html", "//index.html",
        "/index.html/", "/favicon.ico", "/main.js.map", "/%69ndex.html"}) {
    EXPECT_EQ(find_asset(table, other), nullptr) << other;
  }
  // The policy hash is the hash of the script as served.
  EXPECT_EQ(std::string(table.script_hash),
            sha256_source(slurp(dir + "/main.js")));
}

TEST(Assets, DamagedStreamDoesNotUnpack) {
  const std::string packed = pack("hello, hello, hello");
  // The 19 is the length of "hello, hello, hello".
  EmbeddedAsset a{"/x", "text/plain",
                  reinterpret_cast<const std::uint8_t*>(packed.data()),
                  packed.size(), 19};
  EXPECT_EQ(unpack(a), "hello, hello, hello");
  a.unpacked_size = 18;  // longer than stored
  // The stored data unpacks to more bytes than the declared size, so it is refused.
  EXPECT_FALSE(unpack(a).has_value());
  a.unpacked_size = 19;
  a.size = packed.size() - 2;  // truncated
  // Cutting two bytes off the stream makes it undecodable even though the declared size is right.
  EXPECT_FALSE(unpack(a).has_value());
}

}  // namespace
}  // namespace folvane::shell
