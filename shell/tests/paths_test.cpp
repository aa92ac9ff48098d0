// The page's path operations and the known folders.
#include <gtest/gtest.h>

#include <glib.h>

#include <stdexcept>

#include "paths.h"

namespace shell {
namespace {

TEST(Paths, LexicalOperations) {
    struct Case {
        std::string got, want;
    };
    // A suffix is not removed when it is the whole name, as with ".pdf". Going up past the root
    // stays at the root, so /a/./b/../../../c//d/ gives /c/d, while a relative path keeps the
    // surplus as ../b. In a join, an absolute part discards those before it and empty parts are
    // skipped.
    const Case cases[] = {
        {path_basename("/a/b/report.pdf"), "report.pdf"},
        {path_basename("/a/b/report.pdf", ".pdf"), "report"},
        {path_basename(".pdf", ".pdf"), ".pdf"},
        {path_basename("/a/b/"), "b"},
        {path_basename("/"), ""},
        {path_dirname("/a/b/c"), "/a/b"},
        {path_dirname("/a"), "/"},
        {path_dirname("a"), "."},
        {path_dirname("a/b//"), "a"},
        {path_extname("/a/report.tar.gz"), "gz"},
        {path_normalise("/a/./b/../../../c//d/"), "/c/d"},
        {path_normalise("a/../../b"), "../b"},
        {path_normalise(""), "."},
        {path_normalise("./"), "."},
        {path_join({"/a", "b", "../c"}), "/a/c"},
        {path_join({"a", "/b", "c"}), "/b/c"},
        {path_join({"", "a", ""}), "a"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
    EXPECT_TRUE(path_is_absolute("/x"));
    EXPECT_FALSE(path_is_absolute("x/y"));
    EXPECT_FALSE(path_is_absolute(""));
    // No dot, only a leading dot, and nothing after the dot: none of these is an extension, and
    // each throws instead of giving an empty text.
    for (const char* none : {"/a/b", "/a/.profile", "/a/b."}) EXPECT_THROW(path_extname(none), std::runtime_error) << none;

    gchar* cwd = g_get_current_dir();
    // A relative result is placed under the current directory, and x is cancelled by the ".."
    // after it.
    EXPECT_EQ(path_resolve({"x", "..", "y"}), std::string(cwd) + "/y");
    EXPECT_EQ(path_resolve({"/etc", "hosts"}), "/etc/hosts");
    // g_get_current_dir returns a newly allocated string, which the caller frees.
    g_free(cwd);
}

TEST(Paths, KnownFoldersFollowGLibAndTheIdentifier) {
    EXPECT_EQ(known_folder("appConfig", "org.example.App"), std::string(g_get_user_config_dir()) + "/org.example.App");
    EXPECT_EQ(known_folder("appData", "org.example.App"), std::string(g_get_user_data_dir()) + "/org.example.App");
    EXPECT_EQ(known_folder("appCache", "org.example.App"), std::string(g_get_user_cache_dir()) + "/org.example.App");
    // Home and temp do not depend on the identifier.
    EXPECT_EQ(known_folder("home", "x"), g_get_home_dir());
    EXPECT_EQ(known_folder("temp", "x"), g_get_tmp_dir());
    for (std::string_view name : known_folder_names()) {
        // Every listed name either resolves to an absolute path or says the system has none.
        try {
            EXPECT_TRUE(path_is_absolute(known_folder(name, "x"))) << name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "this system names no " + std::string(name) + " folder");
        }
    }
    try {
        known_folder("appSecrets", "x");
        // Reached only if nothing was thrown. Catching by hand allows the message to be compared
        // as well.
        ADD_FAILURE() << "an unknown folder name resolved";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "\"appSecrets\" is not a folder this system knows");
    }
}

}  // namespace
}  // namespace shell
