#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "zirn/browser.h"

namespace fs = std::filesystem;
extern char** environ;

TEST(OpenWebAddress, OnlySecureAndLoopbackAddressesThatParse) {
    struct Row {
        const char* text;
        const char* opened;  // nullptr: refused
    } rows[] = {
        {"  https://accounts.example/sign-in?x=1 \n", "https://accounts.example/sign-in?x=1"},
        {"https://", "https://"},
        {"http://127.0.0.1:", "http://127.0.0.1:"},
        {"http://127.0.0.1:49152/callback?code=a", "http://127.0.0.1:49152/callback?code=a"},
        {"HTTPS://accounts.example/", nullptr},
        {"http://localhost:8080/", nullptr},
        {"http://127.0.0.1/", nullptr},
        {"http://example.org/", nullptr},
        {"mailto:someone@example.org", nullptr},
        {"file:///etc/passwd", nullptr},
        // The loopback prefix followed by user information names another host.
        {"http://127.0.0.1:1@elsewhere.example/", nullptr},
        {"https://user:secret@accounts.example/", nullptr},
        {"http://127.0.0.1:port/", nullptr},
        {"https://a b.example/", nullptr},
        {"https://example.org/\x01", nullptr},
        {"https://example.org/%zz", nullptr},
    };
    for (const Row& r : rows) {
        std::optional<std::string> got = zirn::openable_web_address(r.text);
        if (r.opened)
            EXPECT_EQ(got, std::string(r.opened)) << r.text;
        else
            EXPECT_EQ(got, std::nullopt) << r.text;
    }
}

TEST(OpenWebAddress, TheLauncherGetsTheTrimmedAddressAndItsFailureIsWrapped) {
    std::vector<std::string> launched;
    auto ok = [&](const std::string& uri) -> std::optional<std::string> {
        launched.push_back(uri);
        return std::nullopt;
    };
    EXPECT_EQ(zirn::open_web_address(" https://a.example/ ", ok), std::nullopt);
    EXPECT_EQ(zirn::open_web_address("http://localhost:1/", ok), std::string(zirn::kNotSecureAddress));
    ASSERT_EQ(launched, std::vector<std::string>{"https://a.example/"});

    auto broken = [](const std::string&) -> std::optional<std::string> { return "no handler for https"; };
    EXPECT_EQ(zirn::open_web_address("https://a.example/", broken), "Could not open the browser: no handler for https");
}

namespace {

std::string run_helper(const fs::path& root, const std::string& uri, int& status) {
    std::vector<std::string> env = {"HOME=" + (root / "home").string(), "XDG_DATA_HOME=" + (root / "data").string(),
                                    "XDG_DATA_DIRS=" + (root / "data").string(),
                                    "XDG_CONFIG_HOME=" + (root / "config").string(),
                                    "XDG_CONFIG_DIRS=" + (root / "config").string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string helper = ZIRN_OPEN_URI_HELPER;
    char* argv[] = {helper.data(), const_cast<char*>(uri.c_str()), nullptr};
    fs::path out = root / "helper.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    waitpid(pid, &status, 0);
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// The real GIO route, with a stand-in browser as the desktop's https handler.
TEST(OpenWebAddress, TheDesktopsDefaultHandlerReceivesTheAddressAsOneArgument) {
    fs::path root = fs::temp_directory_path() / ("browser-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "data/applications");
    fs::create_directories(root / "config");
    fs::create_directories(root / "home");
    fs::path seen = root / "seen.txt";
    fs::path script = root / "fake-browser";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << seen.string() << ".tmp' && mv '"
                          << seen.string() << ".tmp' '" << seen.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(root / "data/applications/fake-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;\n";
    std::ofstream(root / "config/mimeapps.list") << "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n";

    // Characters a shell would act on travel untouched.
    std::string uri = "https://accounts.example/a;b?c=$(touch%20x)&d='e'";
    int status = 0;
    std::string printed = run_helper(root, uri, status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;
    for (int i = 0; i < 200 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(seen);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "1|" + uri);

    // No handler at all: the system's reason, after the fixed words.
    fs::remove(root / "config/mimeapps.list");
    fs::remove(root / "data/applications/fake-browser.desktop");
    printed = run_helper(root, "https://accounts.example/", status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_EQ(printed.rfind("Could not open the browser: ", 0), 0u) << printed;
    fs::remove_all(root);
}
