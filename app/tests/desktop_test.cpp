// The desktop services as the page and other subsystems reach them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "command_harness.h"
#include "desktop.h"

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

TEST(StartFileDialog, StartsWhereTheLastFileWasPicked) {
    App app;
    fs::path folder = fs::temp_directory_path() / ("tomel-dialog-" + std::to_string(getpid()));
    fs::create_directories(folder);
    zirn::dialog_returned({(folder / "a.pdf").string(), "/elsewhere/b.pdf"});
    EXPECT_EQ(start_file_dialog(app).start_folder, folder.string());
    zirn::dialog_returned({});  // cancelled
    EXPECT_EQ(start_file_dialog(app).start_folder, folder.string());
    fs::remove_all(folder);
    // Gone: Documents or home, whichever the platform has; never the old folder.
    EXPECT_NE(start_file_dialog(app).start_folder, folder.string());
}
