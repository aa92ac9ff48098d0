// The Markdown commands through the dispatcher: the document is looked up by
// id first, pictures come back as bytes, links open as new ids.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "command_harness.h"
#include "files/files.h"
#include "test_files.h"

using namespace tomel;
using namespace tomel::testing;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as given. The temporary stream closes at the end of the statement,
// so the file is complete before the next line runs. The parent folder must already exist.
void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(MarkdownCommands, RenderPictureAndLinkedFile) {
    TempDir temp("tomel-mdcmd");
    const fs::path dir = temp.path();
    fs::create_directories(dir / "img");
    write(dir / "notes.md", "# Notes\n\n![x](img/dot.png)\n\n[next](other.md)\n");
    write(dir / "other.md", "# Other\n");
    // The length 15 takes in the literal's closing zero byte: 8 signature bytes, 6 for "-fake-"
    // and 1 zero. A picture cut at a zero byte on its way through the dispatcher would fail the
    // comparison below.
    const std::string png("\x89PNG\r\n\x1a\n-fake-", 15);
    write(dir / "img" / "dot.png", png);

    Harness h;
    // This registers the note in the Files held by the harness's own app state, the state its
    // commands work on. The id would mean nothing to them if another Files had issued it.
    Choice c = open_launch_paths(*h.app.state.find<Files>(), {(dir / "notes.md").string()});
    ASSERT_EQ(c.opened.size(), 1u);
    const std::string id = c.opened[0].id;

    shell::Answer rendered = h.call("markdown_render", nlohmann::json{{"id", id}}.dump());
    ASSERT_EQ(rendered.kind, shell::Answer::Kind::Json) << rendered.body;
    auto j = nlohmann::json::parse(rendered.body);
    EXPECT_NE(j["html"].get<std::string>().find("Notes"), std::string::npos);

    shell::Answer picture = h.call("markdown_picture", nlohmann::json{{"id", id}, {"path", "img/dot.png"}}.dump());
    ASSERT_EQ(picture.kind, shell::Answer::Kind::Bytes) << picture.body;
    EXPECT_EQ(picture.body, png);

    shell::Answer escape = h.call("markdown_picture", nlohmann::json{{"id", id}, {"path", "../../etc/passwd"}}.dump());
    EXPECT_EQ(escape.kind, shell::Answer::Kind::Error);

    shell::Answer linked = h.call("markdown_open_linked", nlohmann::json{{"id", id}, {"path", "other.md"}}.dump());
    ASSERT_EQ(linked.kind, shell::Answer::Kind::Json) << linked.body;
    auto chosen = nlohmann::json::parse(linked.body);
    EXPECT_EQ(chosen["name"], "other.md");
    // The linked file gets an id of its own, so the note's id goes on naming the note.
    EXPECT_NE(chosen["id"], id);

    // An id this window never issued is refused before anything is read.
    shell::Answer unknown = h.call("markdown_render", R"({"id":"00000000000000000000000000000000"})");
    EXPECT_EQ(error_of(unknown), err("that file was not chosen in this window"));
}
