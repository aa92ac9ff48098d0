/*
 * Compares the JSON text of the file records byte for byte, so member order and the lack of spaces
 * count too. The functions that take out append to it, which is why it is cleared between checks;
 * serialize_choice returns a string of its own.
 */
#include <gtest/gtest.h>

#include "files/records.h"

using namespace tomel;

TEST(Records, MembersInOrderCompactAndEscapedOnlyWhereJsonMust) {
    std::string out;
    serialize_picked_file(out, {"0f0f", "ключ \"1\".p12"});
    // Cyrillic letters stay as raw UTF-8; the quotes are escaped.
    EXPECT_EQ(out, R"({"token":"0f0f","name":"ключ \"1\".p12"})");
    out.clear();
    serialize_saved_file(out, {"back\\slash\tand é.pdf"});
    EXPECT_EQ(out, R"({"name":"back\\slash\tand é.pdf"})");
    out.clear();
    serialize_signed_copy(out, {{"aa11", "signed.pdf"}});
    EXPECT_EQ(out, R"({"chosen":{"id":"aa11","name":"signed.pdf"}})");
    out.clear();
    serialize_file_change(out, {"aa11", FileChangeKind::Removed});
    serialize_file_change(out, {"bb22", FileChangeKind::Changed});
    EXPECT_EQ(out, R"({"id":"aa11","change":"removed"}{"id":"bb22","change":"changed"})");
    out.clear();
    serialize_saved_file(out, {std::string("ctl\x01\x1f", 5)});
    EXPECT_EQ(out, R"({"name":"ctl\u0001\u001f"})");
}

TEST(Records, ANameThatIsNotUtf8StillMakesARecord) {
    std::string out;
    // E9 opens a three-byte character that the dot cannot continue, so that one byte becomes
    // U+FFFD.
    serialize_signed_copy(out, {{"id\xff", "caf\xE9.pdf"}});
    // The name is made readable; the id is written as it is.
    EXPECT_EQ(out, "{\"chosen\":{\"id\":\"id\xff\",\"name\":\"caf\xEF\xBF\xBD.pdf\"}}");
}

TEST(Records, AChoiceOfOnlyRefusedFilesStillListsBoth) {
    Choice c;
    c.refused.push_back({"a.txt", "it is not a PDF or a book Tomel reads"});
    EXPECT_EQ(serialize_choice(c), R"({"opened":[],"refused":[{"name":"a.txt","reason":"it is not a PDF or a book Tomel reads"}]})");
    // Empty lists are written out, not omitted.
    EXPECT_EQ(serialize_choice(Choice{}), R"({"opened":[],"refused":[]})");
}
