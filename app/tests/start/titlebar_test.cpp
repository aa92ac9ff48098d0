// The title bar's native half: the desktop's button layout as the page reads
// it, the mode the window is built in, and the commands following what the
// shell built.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shell/caption.h"
#include "command_harness.h"
#include "base/config.h"
#include "test_files.h"
#include "start/titlebar.h"

using namespace tomel;
using namespace tomel::testing;
namespace fs = std::filesystem;

TEST(CaptionButtons, KeepsTheWindowButtonsOfAGtkLayoutOnTheirSides) {
    struct Row {
        const char* gtk;
        const char* buttons;
    } rows[] = {
        {"menu:minimize,maximize,close", ":minimize,maximize,close"},
        {"appmenu:close", ":close"},
        {"close,minimize,maximize:", "close,minimize,maximize:"},
        {"close:maximize", "close:maximize"},
        {"icon,close:spacer,minimize,maximize", "close:minimize,maximize"},
        {"minimize,close", "minimize,close:"},  // no colon: GTK puts them all at the start
        {"close:close,minimize", "close:minimize"},
        {"maximize:minimize:close", "maximize:"},  // GTK splits once; "minimize:close" names nothing
        {" close:Minimize,", ":"},                 // names are exact, as GTK reads them
        {"", ":"},
        {":", ":"},
    };
    for (const Row& r : rows) EXPECT_EQ(shell::caption_buttons(r.gtk), r.buttons) << r.gtk;
}

namespace {

struct Titlebar : ::testing::Test {
    TempDir dir{"tomel-titlebar"};
    EnvSaved saved[2] = {EnvSaved("XDG_CONFIG_HOME"), EnvSaved("ZIRN_TOMEL_KEYRING")};
    Harness h;
    fs::path config = dir / "config";
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("ZIRN_TOMEL_KEYRING", "off", 1);
    }
    void TearDown() override {
        shell::set_caption_integrated(false);
        shell::set_caption_layout(":minimize,maximize,close");
    }
    void store(const std::string& file_text) {
        fs::create_directories(config / build_app_id());
        std::ofstream(config / build_app_id() / "settings.json") << file_text;
    }
};

}  // namespace

TEST_F(Titlebar, TheWindowIsBuiltInTheStoredModeElseIntegrated) {
    EXPECT_TRUE(titlebar_integrated_at_start(h.app)) << "no file";
    struct Row {
        const char* file;
        bool integrated;
    } rows[] = {
        {R"({"titlebar":"system"})", false},
        {R"({"titlebar":"integrated"})", true},
        {R"({"titlebar":"System"})", true},
        {R"({"titlebar":false})", true},
        {R"({"uiTheme":"dark"})", true},
        {"not json", true},
    };
    for (const Row& r : rows) {
        store(r.file);
        EXPECT_EQ(titlebar_integrated_at_start(h.app), r.integrated) << r.file;
    }
}

TEST_F(Titlebar, CommandsAnswerWhatTheShellBuilt) {
    const std::string refused =
        "\"This window opened with the system's title bar; the integrated one shows from the next start.\"";
    EXPECT_EQ(h.call("titlebar_install").body, refused);
    shell::set_caption_integrated(true);
    EXPECT_EQ(h.call("titlebar_install").body, "null");
    EXPECT_EQ(h.call("titlebar_install").body, "null") << "a second install, after a page reload";

    shell::set_caption_layout(shell::caption_buttons("close,minimize:maximize"));
    EXPECT_EQ(h.call("titlebar_appearance").body,
              R"({"platform":"linux","style":"system","layout":"close,minimize:maximize","icons":{},"cornerRadius":0})");

    // No snap layouts here: a reported button changes nothing the page can ask.
    EXPECT_EQ(h.call("titlebar_set_max_button", R"({"x":1000,"y":0,"width":46,"height":32})").body, "null");
    EXPECT_EQ(h.call("titlebar_max_hovered").body, "false");
}
