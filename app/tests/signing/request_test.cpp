// The signing request the page sends: what is read, what is refused with
// which field named, and the appearance's content as WinAnsi bytes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "signing/request.h"

using namespace tomel;
using nlohmann::json;

namespace {

// Folds both outcomes into one string, so a table row can expect a refusal or "(read)" alike.
// json::parse throws on malformed text, so a row has to be valid JSON whose fault lies in its
// members.
std::string refusal(const std::string& text) {
    auto r = read_sign_request(json::parse(text));
    return r ? "(read)" : r.error();
}

TEST(SignRequestRecord, ReadsWhatThePageSends) {
    // Each member is optional: a request with none of them reads as a record with all of them
    // empty.
    auto empty = read_sign_request(json::object());
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->field || empty->page || empty->rect || empty->at || empty->appearance || empty->reason);

    // A null `field` or `at` reads as if it were absent, and the unknown member `other` is passed
    // over.
    auto full = read_sign_request(json::parse(R"({"field":null,"page":3,"rect":[1,2.5,3,4],"at":null,
        "appearance":{"bbox":[0,0,10,5],"content":"(Ren\u00e9) Tj","svg":"<svg/>",
        "images":[{"name":"a-b","width":0,"height":2,"rgb":"AAAA","alpha":null}]},
        "reason":" ok ","location":"Bonn","contact":"x@example.org","other":1})"));
    ASSERT_TRUE(full) << full.error();
    EXPECT_FALSE(full->field);
    EXPECT_EQ(full->page, 3u);
    EXPECT_EQ(*full->rect, (Rect{1, 2.5, 3, 4}));
    EXPECT_FALSE(full->at);
    ASSERT_TRUE(full->appearance);
    // é travels as the one WinAnsi byte the page meant.
    EXPECT_EQ(full->appearance->content, "(Ren\xE9) Tj");
    ASSERT_EQ(full->appearance->images.size(), 1u);
    EXPECT_EQ(full->appearance->images[0].name, "a-b");  // refused later, when the appearance is built
    // Zero is accepted as a width here, while -1 is refused in the table below: the reader checks
    // type and range, not whether the picture makes sense.
    EXPECT_EQ(full->appearance->images[0].width, 0u);
    EXPECT_FALSE(full->appearance->images[0].alpha);
    EXPECT_EQ(full->reason, " ok ");

    // Leaving `images` out gives an empty list, but an explicit null is refused, as a row of the
    // next test shows.
    auto no_images = read_sign_request(json::parse(R"({"appearance":{"bbox":[0,0,1,1],"content":""}})"));
    ASSERT_TRUE(no_images);
    EXPECT_TRUE(no_images->appearance->images.empty());
}

TEST(SignRequestRecord, RefusalsNameTheField) {
    // Errors inside nested members are prefixed from the outside in, so `width` comes after
    // `images`, which comes after `appearance`. The page limit is tried on both sides: 4294967296
    // is refused, and 4294967295, in the last row, is read.
    struct Row {
        const char* text;
        const char* starts;
    } rows[] = {
        {R"({"rect":[1,2,3]})", "field `rect`: expected an array of 4 numbers"},
        {R"({"rect":[1,2,3,4,5]})", "field `rect`: expected an array of 4 numbers"},
        {R"({"at":[1,2,"3",4]})", "field `at`: expected a number"},
        {R"({"page":-1})", "field `page`: expected an integer from 0 to 4294967295"},
        {R"({"page":1.5})", "field `page`: expected an integer from 0 to 4294967295"},
        {R"({"page":4294967296})", "field `page`: expected an integer from 0 to 4294967295"},
        {R"({"reason":5})", "field `reason`: expected a string"},
        {R"({"appearance":{"content":""}})", "field `appearance`: missing field `bbox`"},
        {R"({"appearance":{"bbox":[0,0,1,1]}})", "field `appearance`: missing field `content`"},
        {R"({"appearance":{"bbox":[0,0,1,1],"content":"","images":null}})", "field `appearance`: field `images`: expected a sequence"},
        {R"({"appearance":{"bbox":[0,0,1,1],"content":"","images":[{"name":"a","width":1,"height":1}]}})",
         "field `appearance`: field `images`: missing field `rgb`"},
        {R"({"appearance":{"bbox":[0,0,1,1],"content":"","images":[{"name":"a","width":-1,"height":1,"rgb":""}]}})",
         "field `appearance`: field `images`: field `width`: expected an integer"},
        {R"({"appearance":null,"page":4294967295})", "(read)"},
    };
    // rfind with position 0 can match at the very start alone, which makes it a prefix test;
    // whatever the error says after the prefix is left open.
    for (const Row& row : rows) EXPECT_EQ(refusal(row.text).rfind(row.starts, 0), 0u) << row.text << " → " << refusal(row.text);
}

}  // namespace
