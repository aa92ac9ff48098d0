// The desktop services as the page and other subsystems reach them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "command_harness.h"
#include "base/desktop.h"
#include "test_files.h"

using namespace tomel;
using namespace tomel::testing;
namespace fs = std::filesystem;

TEST(OpenInBrowser, RefusedAddressesStartNothing) {
    Harness h;
    for (const char* url : {"http://127.0.0.1:1@elsewhere.example/", "HTTPS://a.example/", "http://localhost:80/",
                            "http://127.0.0.1/", "mailto:a@b.example", "javascript:alert(1)", " "}) {
        Sent s = h.send("open_in_browser", nlohmann::json{{"url", url}}.dump());
        EXPECT_TRUE(s.answered_before_return) << url;
        EXPECT_EQ(error_of(s.wait().answer), err("Only a secure web address can be opened")) << url;
    }
}

TEST(SoftwareAgent, TheNameWrittenIntoDocuments) { EXPECT_EQ(tomel_software_agent(), "Kestrune Tomel 0.8.0"); }

namespace {

// Answers each dialog with the next scripted choice and keeps what it was shown.
struct ScriptedDialogs : shell::Dialogs {
    std::vector<std::vector<shell::Place>> answers;
    std::vector<std::string> started_in;
    std::optional<std::vector<shell::Place>> open(const shell::OpenDialog& d) override {
        started_in.push_back(d.folder);
        auto a = answers.front();
        answers.erase(answers.begin());
        return a;
    }
    std::optional<shell::Place> save(const shell::SaveDialog& d) override {
        started_in.push_back(d.folder);
        auto a = answers.front();
        answers.erase(answers.begin());
        return a.empty() ? shell::Place() : a.front();
    }
};

}  // namespace

TEST(StartFileDialog, EveryDialogStartsWhereTheLastFileWasChosen) {
    TempDir temp("tomel-dialog");
    const fs::path root = temp.path();
    fs::create_directories(root / "certs");
    fs::create_directories(root / "docs");
    ScriptedDialogs dialogs;
    App app;
    app.dialogs = &dialogs;
    dialogs.answers = {
        {(root / "certs/me.p12").string()},                                  // a certificate picked
        {(root / "docs/a.pdf").string(), (root / "certs/b.pdf").string()},    // several documents
        {},                                                                  // a cancelled save
        {"content://provider/doc"},                                          // no local path
        {(root / "docs/copy.pdf").string()},
    };
    show_open_dialog(app, start_open_dialog(app));
    show_open_dialog(app, start_open_dialog(app));
    show_save_dialog(app, start_save_dialog(app));
    show_open_dialog(app, start_open_dialog(app));
    fs::remove_all(root / "docs");
    shell::SaveDialog after_removal = start_save_dialog(app);
    EXPECT_EQ(dialogs.started_in[1], (root / "certs").string());  // a certificate's folder serves documents too
    EXPECT_EQ(dialogs.started_in[2], (root / "docs").string());   // the first of several
    EXPECT_EQ(dialogs.started_in[3], (root / "docs").string());   // the cancel kept it; the address taught nothing
    EXPECT_NE(after_removal.folder, (root / "docs").string());     // gone: Documents or home instead
    App without_dialogs;
    EXPECT_EQ(show_open_dialog(without_dialogs, shell::OpenDialog{}), std::nullopt);
}
