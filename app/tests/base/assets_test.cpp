// The embedded asset table and the asset service's answers.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/assets.h"
#include "base/config.h"

using namespace tomel;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps line endings as they are on disk, so the result can be compared byte for byte
// with the embedded copy. A file that can't be opened gives an empty string instead of an error.
std::string read_source(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds the quoted hash source a content security policy expects. The 32 digest bytes become 44
// base64 characters, and EVP_EncodeBlock also writes a closing NUL, so 64 bytes of room are
// enough.
std::string hash_text(const std::string& bytes) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    unsigned char b64[64];
    int len = EVP_EncodeBlock(b64, md, 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), len) + "'";
}

// Rendered without script hashes, so the hashes found later in a reply's policy were put there by
// serve_asset. style-src is passed as frozen.
const std::string kPolicy = policy_text(build_context(AssetTable::embedded(), {}).policy, {"style-src"}, {});

}  // namespace

// Walks from the source tree to the table, so a page file missing from the build fails here. An
// embedded path without a source file is not noticed.
TEST(AssetTable, EveryPageFileIsEmbeddedByteForByte) {
    AssetTable t = AssetTable::embedded();
    fs::path src = fs::path(TOMEL_SOURCE_DIR) / "src";
    size_t seen = 0;
    for (auto& e : fs::recursive_directory_iterator(src)) {
        if (!e.is_regular_file()) continue;
        std::string rel = "/" + fs::relative(e.path(), src).generic_string();
        if (rel.rfind("/vendor/", 0) == 0) continue;  // patches; the build supplies the vendored files
        auto bytes = t.find_asset(rel);
        ASSERT_TRUE(bytes.has_value()) << rel;
        EXPECT_EQ(*bytes, read_source(e.path())) << rel;
        ++seen;
    }
    // An empty source folder would let the loop pass without comparing a single file.
    EXPECT_GT(seen, 0u);
}

// Patch leftovers would ship beside the files they patched, unused.
TEST(AssetTable, NoPatchLeftoversAreEmbedded) {
    for (auto p : AssetTable::embedded().paths())
        for (const char* end : {".orig", ".rej", "~"}) EXPECT_FALSE(p.ends_with(end)) << p;
}

TEST(AssetTable, LookupIsExact) {
    AssetTable t = AssetTable::embedded();
    EXPECT_TRUE(t.find_asset("/index.html"));
    // The table does no folding, trimming or defaulting. The empty path and "/" miss here, yet
    // serve_asset answers both with the entry page, so that mapping belongs to the service.
    for (const char* miss : {"/INDEX.html", "/index.htm", "index.html", "/index.html/", "", "/", "/no-such.js"})
        EXPECT_FALSE(t.find_asset(miss)) << miss;
}

TEST(AssetTable, ScriptHashesCoverEveryScriptSorted) {
    AssetTable t = AssetTable::embedded();
    std::vector<std::string> expected;
    for (auto p : t.paths()) {
        std::string path(p);
        if (path.ends_with(".js") || path.ends_with(".mjs")) expected.push_back(hash_text(*t.find_asset(path)));
    }
    // The vectors are compared element by element, so script_hashes_for has to return its hashes
    // in this same sorted order.
    std::sort(expected.begin(), expected.end());
    auto got = t.script_hashes_for("/index.html");
    EXPECT_EQ(got, expected);
    // 8 characters for the opening quote and "sha256-", 44 of base64 and 1 closing quote make 53.
    for (auto& h : got) EXPECT_EQ(h.size(), 53u);
}

TEST(AssetService, EntryPageAndItsPolicy) {
    AssetTable t = AssetTable::embedded();
    // One page under five addresses: the bare forms, one with query and fragment, and "/index",
    // which is answered although the table key ends in .html.
    for (const char* p : {"/index.html", "/", "", "/index.html?x=1#top", "/index"}) {
        AssetReply r = serve_asset(t, p, kPolicy);
        EXPECT_EQ(r.status, 200) << p;
        EXPECT_EQ(r.content_type.substr(0, 9), "text/html") << p;
        EXPECT_EQ(r.body, *t.find_asset("/index.html")) << p;
        EXPECT_NE(r.csp.find("style-src 'self' 'unsafe-inline' blob:;"), std::string::npos) << r.csp;
        for (auto& h : t.script_hashes_for("/index.html")) EXPECT_NE(r.csp.find(h), std::string::npos);
    }
}

TEST(AssetService, QueryAndFragmentNeverMatterAndScriptsKeepTheirType) {
    AssetTable t = AssetTable::embedded();
    AssetReply plain = serve_asset(t, "/main.js", kPolicy);
    AssetReply q = serve_asset(t, "/main.js?v=2#x", kPolicy);
    // %61 is the letter a, so decoding has to happen before the lookup.
    AssetReply encoded = serve_asset(t, "/m%61in.js", kPolicy);
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.content_type, "text/javascript; charset=utf-8");
    EXPECT_TRUE(plain.csp.empty());
    EXPECT_EQ(q.body, plain.body);
    EXPECT_EQ(encoded.body, plain.body);
}

TEST(AssetService, UnknownPathsAreNotFoundNotTheEntryPage) {
    AssetTable t = AssetTable::embedded();
    // Case counts, dot segments don't lead back to the entry page, and %ff%fe decodes to bytes
    // that are not valid UTF-8. Each gets a plain 404 without a policy.
    for (const char* p : {"/Main.js", "/missing.js", "/../index.html", "/shell", "/%ff%fe"}) {
        AssetReply r = serve_asset(t, p, kPolicy);
        EXPECT_EQ(r.status, 404) << p;
        EXPECT_TRUE(r.csp.empty());
    }
}

TEST(AssetService, ContentTypes) {
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/a.mjs", "text/javascript; charset=utf-8"}, {"/a.css", "text/css; charset=utf-8"},
        {"/x/openjpeg.wasm", "application/wasm"},      {"/a.png", "image/png"},
        {"/a.svg", "image/svg+xml"},                   {"/f.woff2", "font/woff2"},
        {"/f.ttf", "font/ttf"},                        {"/x.bcmap", "application/octet-stream"},
    };
    // The .bcmap row shows the generic binary type. The paths need not exist in the table, since
    // the type is worked out from the path alone.
    for (auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}
