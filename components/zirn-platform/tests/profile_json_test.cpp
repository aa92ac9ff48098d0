#include <gtest/gtest.h>

#include <string>

#include "zirn/profile_json.h"

namespace {

std::string nested(std::size_t levels, const std::string& inside = "1") {
    return std::string(levels, '[') + inside + std::string(levels, ']');
}

}  // namespace

TEST(ProfileJson, NestingIsCountedOutsideStringsOnly) {
    struct Row {
        std::string text;
        bool within;
    } rows[] = {
        {nested(64), true},
        {nested(65), false},
        {"{\"a\":" + nested(63) + "}", true},
        {"{\"a\":" + nested(64) + "}", false},
        {"[\"" + std::string(200, '[') + "\"]", true},             // brackets inside a string
        {"[\"\\\"" + std::string(200, '{') + "\"]", true},         // after an escaped quote, still inside
        {"[\"\\\\\"" + std::string(200, '[') + "1", false},         // an escaped backslash ends nothing: the string closed
        {nested(64) + nested(64), true},                            // siblings, not nesting
        {std::string(100000, '['), false},                          // not even JSON
    };
    for (const Row& r : rows) EXPECT_EQ(zirn::json_nesting_within(r.text), r.within) << r.text.substr(0, 80);
}

TEST(ProfileJson, ADeepFileIsDiscardedAndADeepValueIsMeasuredWithoutRecursion) {
    std::string deep = "{\"ui.tomel.settings\": " + nested(100000) + "}";
    EXPECT_TRUE(zirn::parse_profile_json(deep).is_discarded());
    EXPECT_EQ(zirn::parse_profile_json("{\"a\": [1, {\"b\": null}]}"), nlohmann::json::parse("{\"a\": [1, {\"b\": null}]}"));
    EXPECT_TRUE(zirn::parse_profile_json("{\"a\": ").is_discarded());

    // The reader itself is iterative, so a value this deep can exist in memory.
    nlohmann::json value = nlohmann::json::parse(nested(100000));
    EXPECT_FALSE(zirn::json_value_nesting_within(value));
    EXPECT_TRUE(zirn::json_value_nesting_within(nlohmann::json::parse(nested(64))));
    EXPECT_FALSE(zirn::json_value_nesting_within(nlohmann::json::parse(nested(65))));
    EXPECT_TRUE(zirn::json_value_nesting_within(nlohmann::json(5)));
}
