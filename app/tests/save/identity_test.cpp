// Who a save names as its author until the account's rule exists.
#include <gtest/gtest.h>

#include <map>

#include "save/identity.h"

namespace {

TEST(SaveIdentity, TheSystemsDisplayNameThenTheLoginVariables) {
    struct Row {
        const char* name;
        std::optional<std::string> gecos;
        std::map<std::string, std::string> env;
        std::optional<std::string> author;
    } rows[] = {
        {"the full name", "Anna Berg,Room 4,555-1234,,", {{"USER", "anna"}}, "Anna Berg"},
        {"a gecos of one part", "Anna Berg", {}, "Anna Berg"},
        {"an empty gecos", "", {{"USER", "anna"}, {"LOGNAME", "al"}}, "anna"},
        {"a gecos of commas only", ",,,", {{"LOGNAME", "al"}}, "al"},
        {"a blank gecos", "  ,x", {{"USERNAME", "u"}}, "u"},
        {"no account entry", std::nullopt, {{"USER", "anna"}}, "anna"},
        {"an empty USER is not set", std::nullopt, {{"USER", ""}, {"LOGNAME", "al"}}, "al"},
        {"USERNAME last", std::nullopt, {{"USERNAME", "u"}}, "u"},
        {"nothing names the user", std::nullopt, {}, std::nullopt},
        {"bytes that are not UTF-8", "B\xE9rg", {}, "B\xEF\xBF\xBDrg"},
    };
    for (const Row& row : rows) {
        auto env = [&](const char* var) -> const char* {
            auto it = row.env.find(var);
            return it == row.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(tomel::author_name_from(row.gecos, env), row.author) << row.name;
    }
}

TEST(SaveIdentity, TheSoftwareText) { EXPECT_EQ(tomel::save_identity().software, "Kestrune Tomel 0.8.0"); }

}  // namespace
