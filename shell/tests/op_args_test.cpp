// The shell operations' argument readers and the request boundary.
#include <gtest/gtest.h>

#include <errno.h>

#include <stdexcept>

#include "op_args.h"

namespace shell {
namespace {

// Gives the message of an InvalidArgs, or a fixed text when nothing was thrown. Any other
// exception passes through and fails the test, so a reader cannot fail with the wrong type
// unnoticed.
std::string failure(const std::function<void()>& read) {
    try {
        read();
    } catch (const InvalidArgs& e) {
        return e.what();
    }
    return "(no failure)";
}

// The page's wrong calls that once ended the process, and their answers.
TEST(OpArgs, WrongTypesNameTheArgumentAndTheOperation) {
    // text is the whole message, not a part of it: first the argument and the operation, then what
    // was expected and what was found.
    struct Case {
        const char* op;
        const char* body;
        std::function<void(const OpArgs&)> read;
        const char* text;
    };
    // A missing key and a null are told apart: the first is a missing required key, the second a
    // wrong type that was found. Integers and other numbers are named differently as well, so 2.5
    // fails for its type and 99999999999 for lying beyond 2147483647. In an array the message
    // names the offending element, here the integer 1, and not the array.
    const Case cases[] = {
        {"webview.setZoom", "{}", [](const OpArgs& a) { a.number("factor"); },
         "invalid args `factor` for command `webview.setZoom`: command webview.setZoom missing required key factor"},
        {"webview.setZoom", R"({"factor":null})", [](const OpArgs& a) { a.number("factor"); },
         "invalid args `factor` for command `webview.setZoom`: expected a number, found null"},
        {"window.setTitle", R"({"title":5})", [](const OpArgs& a) { a.text("title"); },
         "invalid args `title` for command `window.setTitle`: expected a string, found the integer 5"},
        {"window.setFullscreen", R"({"fullscreen":"yes"})", [](const OpArgs& a) { a.yes_no("fullscreen"); },
         "invalid args `fullscreen` for command `window.setFullscreen`: expected a boolean, found the string \"yes\""},
        {"process.exit", R"({"code":2.5})", [](const OpArgs& a) { a.integer("code", -2147483648LL, 2147483647LL); },
         "invalid args `code` for command `process.exit`: expected an integer from -2147483648 to 2147483647, found "
         "the number 2.5"},
        {"process.exit", R"({"code":99999999999})",
         [](const OpArgs& a) { a.integer("code", -2147483648LL, 2147483647LL); },
         "invalid args `code` for command `process.exit`: expected an integer from -2147483648 to 2147483647, found "
         "the integer 99999999999"},
        {"window.startResizeDragging", R"({"direction":"Up"})",
         [](const OpArgs& a) { a.choice("direction", {"North", "South"}); },
         "invalid args `direction` for command `window.startResizeDragging`: expected one of North, South, found the "
         "string \"Up\""},
        {"path.join", R"({"paths":["a",1]})", [](const OpArgs& a) { a.texts("paths"); },
         "invalid args `paths` for command `path.join`: expected an array of strings, found the integer 1"},
        // Not an object at all: no members.
        {"window.setTitle", "[1,2]", [](const OpArgs& a) { a.text("title"); },
         "invalid args `title` for command `window.setTitle`: command window.setTitle missing required key title"},
        {"window.setTitle", "not json", [](const OpArgs& a) { a.text("title"); },
         "invalid args `title` for command `window.setTitle`: command window.setTitle missing required key title"},
    };
    for (const Case& c : cases) {
        // Built outside failure(), so the constructor must accept even "not json" without
        // throwing; the complaint comes only when a member is read.
        OpArgs args(c.op, c.body);
        EXPECT_EQ(failure([&] { c.read(args); }), c.text) << c.body;
    }
}

TEST(OpArgs, ColoursFromArraysOrTextOnly) {
    // A parser that knows one word, which is enough to tell an accepted name from a refused one.
    auto parse = [](const std::string& t) -> std::optional<Colour> {
        if (t == "red") return Colour{1, 0, 0, 1};
        return std::nullopt;
    };
    // Three channels from 0 to 255 are scaled to the range 0 to 1, so 51 becomes 51 / 255 = 0.2.
    // With no fourth element, alpha is 1.
    Colour c = OpArgs("w", R"({"c":[255,0,51]})").colour("c", parse);
    EXPECT_DOUBLE_EQ(c.red, 1.0);
    EXPECT_DOUBLE_EQ(c.blue, 0.2);
    EXPECT_DOUBLE_EQ(c.alpha, 1.0);
    // A fourth element is the alpha, and a zero there must not be mistaken for an absent one.
    EXPECT_DOUBLE_EQ(OpArgs("w", R"({"c":[0,0,0,0]})").colour("c", parse).alpha, 0.0);
    EXPECT_DOUBLE_EQ(OpArgs("w", R"({"c":"red"})").colour("c", parse).red, 1.0);
    // In turn: elements that are not numbers, too few, too many, above 255, below 0, a fraction, a
    // name the parser does not know, and an object.
    for (const char* bad : {R"({"c":["a","b","c"]})", R"({"c":[1,2]})", R"({"c":[1,2,3,4,5]})", R"({"c":[256,0,0]})",
                            R"({"c":[-1,0,0]})", R"({"c":[0.5,0,0]})", R"({"c":"no such colour"})", R"({"c":{}})"}) {
        std::string text = failure([&] { OpArgs("window.setBackgroundColour", bad).colour("c", parse); });
        // rfind from position 0 matches only at the start, so this is a prefix test; what follows
        // the prefix differs from one bad value to the next.
        EXPECT_EQ(text.rfind("invalid args `c` for command `window.setBackgroundColour`: expected [red, green, blue]", 0),
                  0u)
            << bad << ": " << text;
    }
}

TEST(OpArgs, OptionalMembersAndFilters) {
    OpArgs a("dialog.open", R"({"title":null,"multiple":true,"filters":[{"name":"PDF","extensions":["pdf","PDF"]}]})");
    // A null and an absent member read alike, as no value.
    EXPECT_EQ(a.optional_text("title"), std::nullopt);
    EXPECT_EQ(a.optional_text("absent"), std::nullopt);
    EXPECT_EQ(a.optional_yes_no("multiple"), true);
    auto f = a.filters("filters");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].name, "PDF");
    // The extensions keep their order and their case; "pdf" and "PDF" are not merged.
    EXPECT_EQ(f[0].extensions, (std::vector<std::string>{"pdf", "PDF"}));
    // Absent filters give an empty list and not a failure.
    EXPECT_TRUE(OpArgs("dialog.open", "{}").filters("filters").empty());
    EXPECT_NE(failure([] { OpArgs("dialog.open", R"({"filters":[{"name":"x","extensions":[1]}]})").filters("filters"); })
                  .find("extensions must be an array of strings"),
              std::string::npos);
    // Optional means that the member may be missing, not that it may have another type: a 7 is
    // still refused.
    EXPECT_NE(failure([] { OpArgs("dialog.open", R"({"title":7})").optional_text("title"); })
                  .find("expected a string, found the integer 7"),
              std::string::npos);
}

// Whatever a handler throws is answered once and never leaves the boundary.
TEST(Guarded, AnswersAndLogsOneLine) {
    std::vector<std::string> lines;
    // The log hook is set for the whole program and refers to the local lines, so it has to be
    // taken back before this test returns.
    set_failure_log([&](const std::string& l) { lines.push_back(l); });
    std::vector<Answer> answers;
    auto run = [&](const std::function<void()>& fn) {
        // Each run has its own responder, destroyed when run returns, so an unanswered request has
        // produced its error before the answers are counted.
        Responder r([&](Answer a) { answers.push_back(std::move(a)); });
        EXPECT_NO_THROW(guarded("window.setTitle", r, fn));
    };

    run([] { throw std::runtime_error("type must be number,\nbut is null"); });
    run([] { OpArgs("window.setTitle", "{}").text("title"); });
    // Not a std::exception, so there is no text to pass on: the page gets the bare failure, and
    // the log says that the exception was unknown.
    run([] { throw 42; });
    run([] {});  // unanswered: the responder's own error
    set_failure_log(nullptr);

    // Four runs and four answers, so none was answered twice and none was left without one.
    ASSERT_EQ(answers.size(), 4u);
    for (const Answer& a : answers) EXPECT_EQ(a.kind, Answer::Kind::Error);
    // The answer keeps the line break of the exception's text, whereas the log line below has a
    // space in its place, so one failure stays one line.
    EXPECT_EQ(answers[0].body, json_string("window.setTitle failed: type must be number,\nbut is null"));
    EXPECT_EQ(answers[1].body,
              json_string("invalid args `title` for command `window.setTitle`: command window.setTitle missing "
                          "required key title"));
    EXPECT_EQ(answers[2].body, json_string("window.setTitle failed"));
    // A wrong argument is the page's answer, not a fault of ours: no log line.
    ASSERT_EQ(lines.size(), 2u);
    // program_invocation_short_name is glibc's name of the running program without its directory,
    // so the expected prefix follows whatever the test program is called.
    std::string prefix = std::string(program_invocation_short_name) + ": window.setTitle: ";
    EXPECT_EQ(lines[0], prefix + "type must be number, but is null");
    EXPECT_EQ(lines[1], prefix + "an unknown exception");
}

TEST(Guarded, AnAnswerGivenBeforeTheThrowStands) {
    // Swallows the line that the late exception may log, so it does not clutter the test's output.
    set_failure_log([](const std::string&) {});
    std::vector<Answer> answers;
    {
        // Lives in an inner scope so that its destructor has run before the answers are counted; a
        // second answer from guarded or from the destructor would show.
        Responder r([&](Answer a) { answers.push_back(std::move(a)); });
        guarded("process.exit", r, [&] {
            // The answer is given first and the exception follows. The error made from "late" must
            // then be discarded, leaving the JSON answer as the only one.
            r.json("null");
            throw std::runtime_error("late");
        });
    }
    set_failure_log(nullptr);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].kind, Answer::Kind::Json);
}

}  // namespace
}  // namespace shell
