#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "zirn/dialog_folder.h"

namespace fs = std::filesystem;

namespace {

struct Folders : ::testing::Test {
    fs::path root;
    void SetUp() override {
        root = fs::temp_directory_path() / ("dialog-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        for (const char* d : {"docs", "home", "a", "b", "c"}) fs::create_directories(root / d);
    }
    void TearDown() override { fs::remove_all(root); }
    std::string at(const char* leaf) const { return (root / leaf).string(); }
    std::optional<std::string> start() const { return zirn::dialog_start_folder_with(at("docs"), at("home")); }
};

}  // namespace

TEST_F(Folders, TheFirstExistingDirectoryWinsAndFilesDoNot) {
    std::FILE* f = std::fopen(at("plain").c_str(), "w");
    std::fclose(f);
    fs::create_directory_symlink(root / "b", root / "link");
    EXPECT_EQ(zirn::pick_dialog_folder({std::nullopt, at("gone"), at("plain"), at("b"), at("c")}), at("b"));
    EXPECT_EQ(zirn::pick_dialog_folder({at("link"), at("c")}), at("link"));
    EXPECT_EQ(zirn::pick_dialog_folder({std::nullopt, at("gone")}), std::nullopt);
}

TEST_F(Folders, TheLastPickedFolderLeadsUntilItIsGone) {
    zirn::dialog_returned({at("a") + "/one.pdf"});
    EXPECT_EQ(start(), at("a"));
    // Of several files picked at once, the first counts.
    zirn::dialog_returned({at("b") + "/x.pdf", at("c") + "/y.pdf", at("a") + "/z.pdf"});
    EXPECT_EQ(start(), at("b"));
    // A cancelled dialog leaves it.
    zirn::dialog_returned({});
    EXPECT_EQ(start(), at("b"));
    fs::remove_all(root / "b");
    EXPECT_EQ(start(), at("docs"));
    EXPECT_EQ(zirn::dialog_start_folder_with(std::nullopt, at("home")), at("home"));
    EXPECT_EQ(zirn::dialog_start_folder_with(at("nothing"), at("nowhere")), std::nullopt);
}

TEST_F(Folders, APathWithoutAFolderIsNotRemembered) {
    zirn::remember_dialog_folder(at("c") + "/doc.pdf");
    zirn::remember_dialog_folder("doc.pdf");
    EXPECT_EQ(zirn::last_dialog_folder(), at("c"));
    zirn::remember_dialog_folder("/doc.pdf");
    EXPECT_EQ(zirn::last_dialog_folder(), "/");
}
