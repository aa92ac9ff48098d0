// The raw-body commands: headers first, then the document, in any of its forms.
#include <gtest/gtest.h>

#include "command_harness.h"
#include "commands/readers.h"
#include "start/table.h"

using namespace tomel;
using namespace tomel::testing;

namespace {

// Runs one body through request_body_bytes and answers nullopt when it is refused, so a refusal
// stays distinct from an accepted empty document. The view is copied into a string because the
// request is a local and is gone when this returns.
std::optional<std::string> body_of(std::string body, bool raw) {
    shell::Request r = make_request("save_pdf", std::move(body), raw);
    auto bytes = request_body_bytes(r);
    if (!bytes) return std::nullopt;
    return std::string(bytes->view());
}

}  // namespace

TEST(RequestBodyBytes, RawBytesOrAByteArrayOrAnExactlyIndexedObject) {
    // The length is spelled out because the text holds a NUL: eight characters of "%PDF-1.7", the
    // NUL and 0xff make 10. Built from the bare literal, the string would end after the eighth.
    const std::string raw("%PDF-1.7\0\xff", 10);
    EXPECT_EQ(body_of(raw, true), raw);  // taken whole, NUL and all
    EXPECT_EQ(body_of("", true), "");
    // These bodies are all read as JSON. An empty string in the second column means accepted with
    // no bytes, nullopt means refused. Object entries are placed by index and not by their order
    // in the text: {"1":80,"0":37} gives 37 then 80, which is "%P".
    struct Row {
        const char* body;
        std::optional<std::string> bytes;
    } rows[] = {
        {"[]", std::string()},
        {"{}", std::string()},
        {"[0,255,10]", std::string("\x00\xff\x0a", 3)},
        {"[256]", std::nullopt},
        {"[-1]", std::nullopt},
        {"[1.5]", std::nullopt},
        {"[1e2]", std::nullopt},
        {"[\"7\"]", std::nullopt},
        {"[null]", std::nullopt},
        {R"({"1":80,"0":37})", std::string("%P")},
        {R"({"0":1,"2":3})", std::nullopt},  // a gap
        {R"({"+0":9})", std::nullopt},       // not plain decimal
        {R"({"00":9})", std::nullopt},
        {R"({"1":5,"01":6})", std::nullopt},
        {R"({" 0":1})", std::nullopt},
        {R"({"-0":1})", std::nullopt},
        {R"({"0":1,"1":256})", std::nullopt},
        {"null", std::nullopt},
        {"\"%PDF\"", std::nullopt},
        {"42", std::nullopt},
        {"[1,", std::nullopt},
    };
    for (const Row& r : rows) EXPECT_EQ(body_of(r.body, false), r.bytes) << r.body;
}

TEST(RequestHeaderText, PresentAndPlainAscii) {
    // Builds a raw request with just these headers, so the result depends on the header alone.
    auto read = [](shell::Headers h) {
        shell::Request r = make_request("save_pdf", "", true, std::move(h));
        return request_header_text(r, "tomel-id");
    };
    EXPECT_EQ(*read({{"tomel-id", "ab\tcd"}}), "ab\tcd");
    EXPECT_EQ(*read({{"tomel-id", ""}}), "");
    EXPECT_EQ(*read({{"tomel-id", " ~ "}}), " ~ ");
    // One value for each kind of refusal: bytes above 0x7f, DEL, a newline and another control
    // character. Tab is the one control character accepted above.
    for (const char* bad : {"caf\xC3\xA9", "a\x7f", "a\nb", "a\x01"}) {
        auto r = read({{"tomel-id", bad}});
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "the save did not say its tomel-id");
    }
    // An absent header gets the same message as an unreadable one.
    EXPECT_EQ(read({}).error(), "the save did not say its tomel-id");
    shell::Request r = make_request("sign_pdf", "", true, {});
    // The sibling reader differs in its wording: "the call" where the other says "the save".
    EXPECT_EQ(request_call_header_text(r, "tomel-token").error(), "the call did not say its tomel-token");
}

TEST(RawBodyCommands, HeadersBeforeTheBodyAndStatesBeforeBoth) {
    Harness h;
    shell::Headers id = {{"tomel-id", "0123456789abcdef0123456789abcdef"}};
    // Each row pins which check answers first. The first rows lack a usable id, and the second
    // also has a body with no bytes, yet the id is what gets reported. With an id, a body that
    // can't be read is reported next, and only a readable one gets as far as the question of the
    // chosen file. An empty id counts as present, so it fails at that last step.
    struct Row {
        const char* command;
        std::string body;
        bool raw;
        shell::Headers headers;
        std::string answer;
    } rows[] = {
        {"save_pdf", "%PDF", true, {}, "the save did not say its tomel-id"},
        {"save_pdf", "", false, {}, "the save did not say its tomel-id"},
        {"save_pdf", "%PDF", true, {{"tomel-id", "\xC3\xA9"}}, "the save did not say its tomel-id"},
        {"save_pdf", "5", false, id, "the save did not include the document"},
        {"save_pdf", "{\"+0\":37}", false, id, "the save did not include the document"},
        {"save_pdf", "%PDF", true, id, "that file was not chosen in this window"},
        {"save_pdf", "[37,80]", false, id, "that file was not chosen in this window"},
        {"save_pdf", "%PDF", true, {{"tomel-id", ""}}, "that file was not chosen in this window"},
        // A copy without a usable name still goes on to its dialog (none in the harness).
        {"save_copy", "%PDF", true, {}, "receiving on a closed channel"},
        {"save_copy", "null", false, {{"tomel-name", "a.pdf"}}, "the save did not include the document"},
        {"sign_pdf", "%PDF", true, {}, "the call did not say its tomel-id"},
        {"sign_pdf", "%PDF", true, id, "the call did not say its tomel-token"},
        {"sign_pdf", "%PDF", true, {{"tomel-token", "t"}}, "the call did not say its tomel-id"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(error_of(h.call(r.command, r.body, r.raw, r.headers)), err(r.answer)) << r.command << " " << r.body;

    // This harness has no `files` state. The call also lacks its tomel-id, so the answer shows
    // that states are looked up before headers are read.
    Harness bare(false);
    EXPECT_EQ(error_of(bare.call("save_pdf", "", true, {})),
              err("the state object `files` of command `save_pdf` is not registered"));
}

TEST(RawBodyCommands, WhatTheReadersHandTheBodies) {
    Harness h;
    // The bytes may borrow from the request, which therefore stays put.
    auto read = [&](const char* command, std::string body, bool raw, shell::Headers headers) {
        // Held through a shared pointer so that returning the pair doesn't move the request
        // itself. The caller's copy then keeps it alive for as long as the arguments are read.
        auto r = std::make_shared<shell::Request>(make_request(command, std::move(body), raw, std::move(headers)));
        auto args = read_args(h.app, *r, command, find_command(command)->params);
        EXPECT_TRUE(args) << command << ": " << (args ? "" : args.error());
        return std::make_pair(r, std::move(args));
    };
    // The literal is split because a hex escape takes every hex digit that follows, and the "a" of
    // "a.pdf" would be read as part of \xAD.
    auto [copy_req, copy] = read("save_copy", "%PDF-1.4", true, {{"tomel-name", "Cop\xC3\xAD" "a.pdf"}});
    // A name outside plain ASCII is replaced whole, not stripped of the odd characters.
    EXPECT_EQ(copy->text("tomel-name"), "Copy.pdf");
    EXPECT_EQ(copy->body().view(), "%PDF-1.4");
    auto [named_req, named] = read("save_copy", "%PDF", true, {{"tomel-name", "Report (2).pdf"}});
    EXPECT_EQ(named->text("tomel-name"), "Report (2).pdf");
    // The key "x" is no index, so the body can't be read as bytes. For this command the arguments
    // are still accepted, with an empty body, where save_pdf answers such a body with an error.
    auto [sign_req, sign] = read("sign_pdf", "{\"0\":1,\"x\":2}", false, {{"tomel-id", "i"}, {"tomel-token", "t"}});
    EXPECT_EQ(sign->text("tomel-id"), "i");
    EXPECT_EQ(sign->text("tomel-token"), "t");
    EXPECT_EQ(sign->body().view(), "");  // unreadable: the file on disk is signed
    auto [save_req, save] = read("save_pdf", "[37,80,68,70]", false, {{"tomel-id", "i"}});
    EXPECT_EQ(save->body().view(), "%PDF");
}
