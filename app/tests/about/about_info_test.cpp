// The About facts: their fixed order, and the constants the build recorded.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "about/about_info.h"

namespace tomel {
namespace {

TEST(AboutInfo, FieldsInTheirOrderWithTheBuildsConstants) {
    // Must come before the answer is built: the three numbers come back joined as "2.50.6".
    record_engine_version(2, 50, 6);
    // The ordered kind of JSON keeps the keys as they were written; the plain one sorts them, and
    // the order check below would prove nothing.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(about_info_answer());
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "version", "suiteVersion", "release", "build", "commit", "commitDate",
                                              "modified", "gitState", "built", "target", "profile", "WebKitGTK"}));
    EXPECT_EQ(j["app"], "Tomel");
    EXPECT_EQ(j["version"], "0.8.0");
    EXPECT_EQ(j["suiteVersion"], "0.8.0");
    EXPECT_EQ(j["WebKitGTK"], "2.50.6");
    EXPECT_EQ(j["built"], "");
    EXPECT_TRUE(j["modified"].is_boolean());
    // The compiler's own triple, never the makers' Windows one.
    std::string target = j["target"];
    EXPECT_NE(target.find("linux"), std::string::npos) << target;
    EXPECT_TRUE(j["profile"] == "release" || j["profile"] == "debug");
    std::string state = j["gitState"];
    // The state decides what the commit may be: empty when git failed, otherwise exactly ten
    // lower-case hexadecimal digits, with the state agreeing with the modified flag.
    if (state.rfind("git failed", 0) == 0) {
        EXPECT_EQ(j["commit"], "");
    } else {
        EXPECT_TRUE(std::regex_match(j["commit"].get<std::string>(), std::regex("[0-9a-f]{10}"))) << j["commit"];
        EXPECT_EQ(state, j["modified"].get<bool>() ? "uncommitted changes" : "clean");
    }
}

// The quote and the line break are characters JSON must escape. Parsing the text back and
// comparing shows they survive unchanged; key order plays no part, so the plain JSON type will do.
TEST(AboutInfo, TextsAreWrittenAsJsonStrings) {
    AboutInfo a = build_about_info("To\"mel", "1.0", "");
    a.git_state = "git failed: fatal: not a git repository\n";
    nlohmann::json j = nlohmann::json::parse(about_info_json(a));
    EXPECT_EQ(j["app"], "To\"mel");
    EXPECT_EQ(j["gitState"], "git failed: fatal: not a git repository\n");
    EXPECT_EQ(j["WebKitGTK"], "");
}

}  // namespace
}  // namespace tomel
