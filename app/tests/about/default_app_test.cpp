// The default PDF application through GIO, against XDG folders of the test's
// own. GLib reads those folders once per process, so each probe runs in a
// fresh copy of this test program with the folders in its environment.
#include <gtest/gtest.h>

#include <glib.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "about/default_app.h"
#include "test_files.h"

namespace tomel {
namespace {

namespace fs = std::filesystem;
using testing::EnvSaved;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Carries the step to the child. When it is not set, as in an ordinary run of the whole program,
// the probe skips itself.
constexpr const char* kProbeVar = "TOMEL_DEFAULT_APP_PROBE";

// In the child: answers the asked step on stdout, on one marked line.
TEST(DefaultAppChild, Probe) {
    const char* step = std::getenv(kProbeVar);
    if (!step) GTEST_SKIP() << "runs only as another test's child";
    std::string out;
    // Only "make" changes anything; any other step just reports the status. A refusal is answered
    // as an object with an "error" key, so the parent can parse either result.
    if (std::string(step) == "make") {
        Expected<DefaultAppStatus> s = make_default_app(own_desktop_id());
        out = s ? default_app_status_json(*s) : nlohmann::json{{"error", s.error()}}.dump();
    } else {
        out = default_app_status_json(default_app_status(own_desktop_id()));
    }
    // The line break in front puts the marker at the start of a line whatever the test framework
    // printed before; probe searches for both together.
    std::printf("\nPROBE:%s\n", out.c_str());
}

// A small desktop in a temporary folder. Another viewer is the default from the start, so a test
// can tell a real change from a list that was never written.
struct Desktop {
    TempDir root{"tomel-default-app"};
    std::string data() const { return root.path() + "/data"; }
    std::string config() const { return root.path() + "/config"; }

    Desktop() {
        fs::create_directories(data() + "/applications");
        fs::create_directories(config());
        // Stays empty and stands in for the system-wide folders, so applications installed on the
        // machine cannot change the result.
        fs::create_directories(root.path() + "/sys");
        entry("other-viewer.desktop", "Other Viewer");
        write_file(config() + "/mimeapps.list", "[Default Applications]\napplication/pdf=other-viewer.desktop\n");
    }
    // The MimeType line is what offers the entry for PDF files, and the command is the harmless
    // "true".
    void entry(const std::string& id, const std::string& name) const {
        write_file(data() + "/applications/" + id,
                   "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true %F\nMimeType=application/pdf;\n");
    }
    // This is the child's whole environment, not an addition to the parent's. PATH is passed on so
    // that tools such as xdg-mime can find their own helpers.
    std::vector<std::string> env() const {
        std::vector<std::string> e = {"HOME=" + root.path(), "XDG_DATA_HOME=" + data(), "XDG_CONFIG_HOME=" + config(),
                                      "XDG_DATA_DIRS=" + root.path() + "/sys", "XDG_CONFIG_DIRS=" + root.path() + "/sys"};
        if (const char* path = std::getenv("PATH")) e.push_back(std::string("PATH=") + path);
        return e;
    }
    // Runs argv with this desktop's environment; answers its standard output.
    std::string run(std::vector<std::string> argv, const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> e = env();
        e.insert(e.end(), extra.begin(), extra.end());
        // These arrays hold pointers into argv and e, so neither may change until the child has
        // ended. Both need a null at the end.
        std::vector<char*> a, v;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : e) v.push_back(s.data());
        v.push_back(nullptr);
        gchar* out = nullptr;
        gint status = 0;
        GError* error = nullptr;
        bool ok = g_spawn_sync(nullptr, a.data(), v.data(), G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr, &status,
                               &error);
        std::string text = out ? out : "";
        g_free(out);
        // The error is set only when the start failed. A child that ran and failed still returns
        // its output, since its exit status is not looked at.
        if (!ok) {
            std::string why = error->message;
            g_error_free(error);
            return "(could not start: " + why + ")";
        }
        return text;
    }
    nlohmann::json probe(const std::string& step) const {
        // The link leads to the running test program itself, and the filter limits the child to
        // the one probe.
        std::string out = run({"/proc/self/exe", "--gtest_filter=DefaultAppChild.Probe"}, {std::string(kProbeVar) + "=" + step});
        size_t at = out.find("\nPROBE:");
        // Hands the child's full output back as JSON, so the failing comparison shows what went
        // wrong.
        if (at == std::string::npos) return {{"no answer", out}};
        // The search starts one further on to pass the marker's own line break. The marker is 7
        // characters long: found at 100 with the line ending at 150, the JSON is the 43 characters
        // from 107. The answer must therefore stay on one line.
        size_t end = out.find('\n', at + 1);
        return nlohmann::json::parse(out.substr(at + 7, end - at - 7));
    }
};

TEST(DefaultApp, InstalledEntryIsOfferedAndMadeTheDefault) {
    Desktop d;
    d.entry(own_desktop_id(), "Tomel");
    EXPECT_EQ(d.probe("status"), nlohmann::json::parse(R"({"platform":"linux","current":"other-viewer.desktop",
        "isDefault":false,"entry":")" + own_desktop_id() + R"(","action":"set"})"));

    nlohmann::json made = d.probe("make");
    EXPECT_EQ(made["current"], own_desktop_id()) << made;
    EXPECT_EQ(made["isDefault"], true) << made;
    // GIO wrote the user's own list, which other desktop tools read too.
    EXPECT_NE(read_file(d.config() + "/mimeapps.list").find("application/pdf=" + own_desktop_id()), std::string::npos);
    // A new process asks again, so the answer comes from the files and not from the memory of the
    // one that made the change.
    EXPECT_EQ(d.probe("status")["isDefault"], true);
    // Only the cross-check with the outside tool is skipped; the expectations above have already
    // run.
    if (!g_find_program_in_path("xdg-mime")) GTEST_SKIP() << "xdg-mime (xdg-utils) is not installed";
    EXPECT_EQ(d.run({"xdg-mime", "query", "default", "application/pdf"}), own_desktop_id() + "\n");
}

TEST(DefaultApp, WithoutAnInstalledEntryNothingCanBeSet) {
    Desktop d;
    EXPECT_EQ(d.probe("status"), nlohmann::json::parse(R"({"platform":"linux","current":"other-viewer.desktop",
        "isDefault":false,"entry":null,"action":"open-settings"})"));
    EXPECT_EQ(d.probe("make"),
              nlohmann::json({{"error", "Tomel is not installed as an application yet, so it cannot be made the default."}}));
    // The refused attempt must leave the user's list as it was.
    EXPECT_NE(read_file(d.config() + "/mimeapps.list").find("application/pdf=other-viewer.desktop"), std::string::npos);
}

TEST(PackageManaged, VariableAndMarkers) {
    EnvSaved saved("KESTRUNE_PACKAGE_MANAGED");
    TempDir root("tomel-managed");
    struct Case {
        const char* value;
        bool managed;
    };
    // White space around the value is ignored, but what remains must be exactly "1". The last
    // value is split in two because "\xff1" would be read as a single, too large escape.
    const Case cases[] = {{"1", true}, {" 1 ", true}, {"\t1\n", true}, {"true", false}, {"yes", false},
                          {"01", false}, {"", false},  {"\xff" "1", false}};
    for (const Case& c : cases) {
        setenv("KESTRUNE_PACKAGE_MANAGED", c.value, 1);
        EXPECT_EQ(is_package_managed(root.path()), c.managed) << "[" << c.value << "]";
    }
    // With the variable gone, only the marker paths under the given root can decide.
    unsetenv("KESTRUNE_PACKAGE_MANAGED");
    EXPECT_FALSE(is_package_managed(root.path()));
    fs::create_directories(root.path() + "/etc/kestrune/package-managed");  // a folder counts
    EXPECT_TRUE(is_package_managed(root.path()));
    // The first marker is removed so that the second is tested alone.
    fs::remove_all(root.path() + "/etc");
    fs::create_directories(root.path() + "/usr/share/kestrune");
    write_file(root.path() + "/usr/share/kestrune/package-managed", "");
    EXPECT_TRUE(is_package_managed(root.path()));
}

}  // namespace
}  // namespace tomel
