// What the update service's replies mean, and the address the check asks.
#include <gtest/gtest.h>

#include "update_check.h"

namespace shell {
namespace {

TEST(UpdateCheck, AddressAndOrigin) {
    EXPECT_EQ(update_address("http://127.0.0.1:9/updates/tomel/{{target}}/{{arch}}/{{current_version}}", "linux",
                             "x86_64", "0.8.0"),
              "http://127.0.0.1:9/updates/tomel/linux/x86_64/0.8.0");
    // The origin ends at the first slash after the authority; a port, as in the next line, belongs
    // to it.
    EXPECT_EQ(origin_of("https://updates.example.org/updates/x"), "https://updates.example.org");
    EXPECT_EQ(origin_of("http://127.0.0.1:4321"), "http://127.0.0.1:4321");
    // Without "://" there is no origin, even though the text looks like a host and a path.
    EXPECT_EQ(origin_of("updates.example.org/x"), "");
}

TEST(UpdateCheck, VersionsCompareByNumberNotByText) {
    // As text, "0.10.0" would sort before "0.9.1"; as numbers, 10 is greater than 9 in the second
    // part.
    EXPECT_EQ(compare_versions("0.10.0", "0.9.1"), 1);
    EXPECT_EQ(compare_versions("0.8.0", "0.8.0"), 0);
    // The "v" is dropped and the missing third part counts as 0.
    EXPECT_EQ(compare_versions("v0.8", "0.8.0"), 0);
    // "-beta" is cut off before comparing, which leaves 0.8.1 against 0.8.0.
    EXPECT_EQ(compare_versions("0.8.1-beta", "0.8.0"), 1);
    EXPECT_EQ(compare_versions("0.7.9", "0.8.0"), -1);
    // A part that is not a number makes the whole comparison impossible, not equal.
    EXPECT_EQ(compare_versions("0.8.x", "0.8.0"), std::nullopt);
    EXPECT_EQ(compare_versions("", "0.8.0"), std::nullopt);
}

TEST(UpdateCheck, Replies) {
    struct Case {
        // Both optionals empty means that the running version is current; no case sets both.
        unsigned status;
        const char* body;
        std::optional<std::string> newer, error;
    };
    // The 301 and 500 cases carry a higher version in their bodies to show that the status decides
    // first and the body is then ignored. An older or equal version is no error, only nothing new.
    const Case cases[] = {
        {204, "", std::nullopt, std::nullopt},
        {200, R"({"version":"0.9.0","notes":"x"})", "0.9.0", std::nullopt},
        {200, R"({"version":"0.8.0"})", std::nullopt, std::nullopt},
        {200, R"({"version":"0.7.2"})", std::nullopt, std::nullopt},
        {200, R"({"version":9})", std::nullopt, kUpdateNotUnderstood},
        {200, "not json", std::nullopt, kUpdateNotUnderstood},
        {301, R"({"version":"9.0.0"})", std::nullopt,
         "the update service sent the check elsewhere (status 301), which Tomel does not follow"},
        {302, "", std::nullopt, "the update service sent the check elsewhere (status 302), which Tomel does not follow"},
        {307, "", std::nullopt, "the update service sent the check elsewhere (status 307), which Tomel does not follow"},
        {200, R"({"version":"soon"})", std::nullopt, "the update service's version \"soon\" is not a version number"},
        {404, "", std::nullopt, "the update service answered with status 404"},
        {500, R"({"version":"9.0.0"})", std::nullopt, "the update service answered with status 500"},
    };
    for (const Case& c : cases) {
        UpdateReply r = read_update_reply(c.status, c.body, "0.8.0");
        EXPECT_EQ(r.newer, c.newer) << c.status << " " << c.body;
        EXPECT_EQ(r.error, c.error) << c.status << " " << c.body;
    }
}

}  // namespace
}  // namespace shell
