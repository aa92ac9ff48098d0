#include "zirn/file_stamp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "watch_helpers.h"

using namespace watch_test;
using zirn::FileChangeKind;
using zirn::StampKind;

TEST(FileStamp, ReadsLengthAndMillisecondsOrTellsMissingFromFailed) {
    TempDir dir;
    write_file(dir / "doc.pdf", "12345");
    set_mtime(dir / "doc.pdf", 1234567890, 987654321);
    write_file(dir / "old.pdf", "ab");
    set_mtime(dir / "old.pdf", -5, 500000000);

    struct Row {
        std::string path;
        StampKind kind;
        zirn::FileStamp stamp;
        int error;
    } rows[] = {
        {dir / "doc.pdf", StampKind::present, {5, 1234567890987}, 0},
        {dir / "old.pdf", StampKind::present, {2, 0}, 0},  // before 1970
        {dir / "gone.pdf", StampKind::missing, {}, ENOENT},
        {dir / "doc.pdf/inner", StampKind::failed, {}, ENOTDIR},
    };
    for (const Row& r : rows) {
        zirn::StampRead s = zirn::file_stamp(r.path);
        EXPECT_EQ(s.kind, r.kind) << r.path;
        if (r.kind == StampKind::present) {
            EXPECT_EQ(s.stamp, r.stamp) << r.path;
        } else {
            EXPECT_EQ(s.error.code, r.error) << r.path;
        }
    }
}

TEST(FileStamp, FollowsLinks) {
    TempDir dir;
    write_file(dir / "real.pdf", "contents");
    std::filesystem::create_symlink(dir / "real.pdf", dir / "link.pdf");
    EXPECT_EQ(zirn::file_stamp(dir / "link.pdf").stamp.length, 8u);
}

TEST(HashFile, DigestsTheWholeFileAcrossBufferBoundaries) {
    TempDir dir;
    std::string big(3 * (1 << 20) + 7, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 % 251);
    for (const std::string& bytes : {std::string(), std::string("abc"), std::string(1 << 20, 'x'), big}) {
        write_file(dir / "f", bytes);
        zirn::FileRead<zirn::Sha256> h = zirn::hash_file(dir / "f");
        ASSERT_TRUE(h) << bytes.size();
        EXPECT_EQ(*h.value, sha256_of(bytes)) << bytes.size();
    }
}

TEST(HashFile, FailsOnAMissingFileAndOnAFolder) {
    TempDir dir;
    zirn::FileRead<zirn::Sha256> missing = zirn::hash_file(dir / "gone");
    EXPECT_FALSE(missing);
    EXPECT_TRUE(missing.error.not_found());
    EXPECT_EQ(missing.error.text(), "No such file or directory (os error 2)");

    zirn::FileRead<zirn::Sha256> folder = zirn::hash_file(dir.path());
    EXPECT_FALSE(folder);
    EXPECT_FALSE(folder.error.not_found());
}

TEST(StampAndFingerprint, PairsTheStampWithTheDigest) {
    TempDir dir;
    write_file(dir / "doc.pdf", "%PDF-1.7");
    set_mtime(dir / "doc.pdf", 1700000000, 1000000);
    zirn::FileRead<zirn::WatchState> s = zirn::stamp_and_fingerprint(dir / "doc.pdf");
    ASSERT_TRUE(s);
    EXPECT_EQ(s.value->stamp, (zirn::FileStamp{8, 1700000000001}));
    EXPECT_EQ(s.value->sha256, sha256_of("%PDF-1.7"));

    zirn::FileRead<zirn::WatchState> gone = zirn::stamp_and_fingerprint(dir / "gone.pdf");
    EXPECT_FALSE(gone);
    EXPECT_TRUE(gone.error.not_found());
}

TEST(FileChangeKind, HasItsTexts) {
    EXPECT_STREQ(zirn::file_change_text(FileChangeKind::same), "same");
    EXPECT_STREQ(zirn::file_change_text(FileChangeKind::changed), "changed");
    EXPECT_STREQ(zirn::file_change_text(FileChangeKind::removed), "removed");
}

namespace {

const zirn::SettleTimings kQuick{std::chrono::milliseconds(20), std::chrono::milliseconds(2000)};

}  // namespace

// Each row changes the file after its state was stored, then compares.
TEST(SettleAndCompare, ComparesTheSettledFileWithTheStoredState) {
    struct Row {
        const char* what;
        std::function<void(const std::string&)> change;
        FileChangeKind kind;
        bool new_state;
        std::string contents_after;  // when a new state is expected
    } rows[] = {
        {"untouched", [](const std::string&) {}, FileChangeKind::same, false, ""},
        {"deleted", [](const std::string& p) { std::filesystem::remove(p); }, FileChangeKind::removed, false, ""},
        {"touched: same bytes, new time",
         [](const std::string& p) {
             write_file(p, "original");
             set_mtime(p, 1800000000);
         },
         FileChangeKind::same, true, "original"},
        {"rewritten", [](const std::string& p) { write_file(p, "rewritten!"); }, FileChangeKind::changed, true,
         "rewritten!"},
        {"replaced atomically", [](const std::string& p) { replace_file(p, "other"); }, FileChangeKind::changed, true,
         "other"},
        {"same length and time, other bytes: not noticed",
         [](const std::string& p) {
             write_file(p, "ORIGINAL");
             set_mtime(p, 1700000000);
         },
         FileChangeKind::same, false, ""},
    };
    for (const Row& r : rows) {
        TempDir dir;
        std::string path = dir / "doc.pdf";
        write_file(path, "original");
        set_mtime(path, 1700000000);
        zirn::WatchState stored = *zirn::stamp_and_fingerprint(path).value;
        r.change(path);
        zirn::Comparison c = zirn::settle_and_compare(path, stored, kQuick);
        EXPECT_EQ(c.kind, r.kind) << r.what;
        ASSERT_EQ(c.state.has_value(), r.new_state) << r.what;
        if (r.new_state) {
            EXPECT_EQ(c.state->sha256, sha256_of(r.contents_after)) << r.what;
            EXPECT_EQ(c.state->stamp, zirn::file_stamp(path).stamp) << r.what;
        }
    }
}

TEST(SettleAndCompare, AnUnreadableStampCountsAsSame) {
    TempDir dir;
    write_file(dir / "doc.pdf", "x");
    zirn::WatchState stored = *zirn::stamp_and_fingerprint(dir / "doc.pdf").value;
    zirn::Comparison c = zirn::settle_and_compare(dir / "doc.pdf/inner", stored, kQuick);
    EXPECT_EQ(c.kind, FileChangeKind::same);
    EXPECT_FALSE(c.state);
}

// A file deleted and written again within the wait is compared as it ends up.
TEST(SettleAndCompare, AFileThatComesBackWithinTheWaitIsNotRemoved) {
    TempDir dir;
    std::string path = dir / "doc.pdf";
    write_file(path, "original");
    set_mtime(path, 1700000000);
    zirn::WatchState stored = *zirn::stamp_and_fingerprint(path).value;
    std::filesystem::remove(path);
    std::thread back([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        write_file(path, "original");
        set_mtime(path, 1700000000);
    });
    zirn::Comparison c = zirn::settle_and_compare(path, stored, {std::chrono::milliseconds(1000), std::chrono::seconds(10)});
    back.join();
    EXPECT_EQ(c.kind, FileChangeKind::same);
}

// Another program still appending: the comparison waits until it stops.
TEST(SettleAndCompare, WaitsForAWriterToFinish) {
    TempDir dir;
    std::string path = dir / "doc.pdf";
    write_file(path, "start");
    zirn::WatchState stored = *zirn::stamp_and_fingerprint(path).value;
    std::string final_contents = "start";
    std::thread writer([&] {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        for (int i = 0; i < 100; ++i) {
            out << char('a' + i % 26) << std::flush;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (int i = 0; i < 100; ++i) final_contents += char('a' + i % 26);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    zirn::Comparison c = zirn::settle_and_compare(path, stored);
    writer.join();
    EXPECT_EQ(c.kind, FileChangeKind::changed);
    ASSERT_TRUE(c.state);
    EXPECT_EQ(c.state->sha256, sha256_of(final_contents));
}

// A writer that never stops holds the comparison only up to the limit.
TEST(SettleAndCompare, GivesUpWaitingAfterTheLimit) {
    TempDir dir;
    std::string path = dir / "doc.pdf";
    write_file(path, "start");
    zirn::WatchState stored = *zirn::stamp_and_fingerprint(path).value;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        while (!stop) {
            out << 'z' << std::flush;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    zirn::Comparison c = zirn::settle_and_compare(path, stored, {std::chrono::milliseconds(20), std::chrono::milliseconds(200)});
    stop = true;
    writer.join();
    EXPECT_EQ(c.kind, FileChangeKind::changed);
}
