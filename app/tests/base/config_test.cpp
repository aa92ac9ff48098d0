// The built-in configuration and the window's shell permissions.
#include <gtest/gtest.h>

#include "base/config.h"
#include "base/permissions.h"

using namespace tomel;

TEST(Config, PolicyTextInOrderWithHashesOnlyInScriptSrc) {
    Context c = build_context(AssetTable::embedded(), {"a", "b", "c", "d"});
    // Compared as one string, so the order of directives and of the sources inside them is fixed
    // too. The hash goes after the last source of script-src and nowhere else; a new source in the
    // configuration has to be added here as well.
    EXPECT_EQ(policy_text(c.policy, c.frozen_directives, {"'sha256-x'"}),
              "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-x'; worker-src 'self'; "
              "style-src 'self' 'unsafe-inline' blob:; img-src 'self' data: blob:; font-src 'self' data: blob:; "
              "media-src 'self' blob:; connect-src 'self' tomel://app; frame-src blob:; object-src 'none'");
    // A frozen directive never grows, even if it were the script directive.
    EXPECT_EQ(policy_text({{"script-src", {"'self'"}}}, {"script-src"}, {"'sha256-x'"}), "script-src 'self'");
    // This variant works on policy text that is already rendered: the hashes go in before the
    // semicolon that ends script-src, and the directives on both sides stay untouched.
    EXPECT_EQ(policy_with_hashes("default-src 'self'; script-src 'self'; style-src 'self'", {"'h1'", "'h2'"}),
              "default-src 'self'; script-src 'self' 'h1' 'h2'; style-src 'self'");
}

TEST(Config, WindowIdentityAndUpdater) {
    Context c = build_context(AssetTable::embedded(), {"a", "b", "c", "d"});
    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.title, "Tomel");
    EXPECT_EQ(c.window.width, 1360);
    EXPECT_EQ(c.window.height, 860);
    EXPECT_EQ(c.window.min_width, 720);
    EXPECT_EQ(c.window.min_height, 480);
    EXPECT_EQ(c.identity.product, "ZirnTomel");
    EXPECT_EQ(c.package_version.major, 0u);
    EXPECT_EQ(c.package_version.minor, 8u);
    EXPECT_FALSE(c.identity.identifier.empty());
    EXPECT_EQ(c.page_scripts.size(), 4u);
    // The double-brace placeholders must come out of json() unchanged, as it does not fill them
    // in. Only the endpoint and the key are given here; the passive install mode is added by
    // json() itself.
    UpdaterSettings u{{"https://updates.example/updates/tomel/{{target}}/{{arch}}/{{current_version}}"}, "KEY"};
    EXPECT_EQ(u.json(),
              "{\"updater\":{\"endpoints\":[\"https://updates.example/updates/tomel/{{target}}/{{arch}}/"
              "{{current_version}}\"],\"pubkey\":\"KEY\",\"windows\":{\"installMode\":\"passive\"}}}");
}

TEST(Config, VersionText) {
    EXPECT_NO_THROW(parse_version("0.8.0"));
    // Too few parts, too many, letters, an empty middle part, and a hyphen with nothing after it.
    // Each has to throw; none is filled up with zeros.
    for (const char* bad : {"", "0.8", "0.8.0.1", "a.b.c", "0..8", "0.8.0-"}) EXPECT_ANY_THROW(parse_version(bad)) << bad;
}

// check answers with an empty string for a granted operation and with the reason for a refused
// one, so "" means allowed here.
TEST(Permissions, WindowOperationsThePageUsesAreGranted) {
    shell::PermissionAuthority auth = build_permissions();
    for (const char* op : {"window.minimise", "window.toggleMaximise", "window.close", "window.destroy",
                           "window.startDragging", "window.startResizeDragging", "window.setTitle",
                           "window.setBackgroundColour", "window.setFullscreen", "window.isFullscreen",
                           "window.isMaximised", "webview.setZoom", "webview.print", "process.restart", "process.exit",
                           "updater.check", "updater.downloadAndInstall", "dialog.message", "event.listen"})
        EXPECT_EQ(auth.check(op, "main", true), "") << op;
}

TEST(Permissions, EverythingElseIsRefused) {
    shell::PermissionAuthority auth = build_permissions();
    // Names are matched exactly: the last entry is a granted operation with a space at its end,
    // and it is refused. Being able to toggle maximise does not bring maximise or unmaximise with
    // it.
    for (const char* op : {"window.maximise", "window.unmaximise", "window.setSize", "window.setPosition",
                           "window.hide", "window.show", "fs.readFile", "shell.open", "window.minimise "})
        EXPECT_NE(auth.check(op, "main", true).find("not allowed"), std::string::npos) << op;
    // Another window, or a page not served from the application's own assets, gets nothing.
    EXPECT_NE(auth.check("window.minimise", "second", true), "");
    // The same operation and window pass in the test above with true as the last argument, so the
    // refusal comes from the page's origin alone.
    EXPECT_NE(auth.check("window.minimise", "main", false), "");
}

TEST(Permissions, TheGrantedOperationsOfEachArea) {
    shell::PermissionAuthority auth = build_permissions();
    std::map<std::string, int> per_area;
    // The area is the text before the first dot, so window.setTitle counts under window. Granting
    // or withdrawing an operation changes a count, and the table below has to change with it.
    for (auto& [op, grants] : auth.allowed) per_area[op.substr(0, op.find('.'))]++;
    std::map<std::string, int> expected = {{"app", 8},   {"dialog", 3}, {"event", 4},     {"image", 5},
                                           {"menu", 22}, {"path", 8},   {"process", 2},   {"resources", 1},
                                           {"tray", 12}, {"updater", 5}, {"webview", 6}, {"window", 37}};
    EXPECT_EQ(per_area, expected);
}
