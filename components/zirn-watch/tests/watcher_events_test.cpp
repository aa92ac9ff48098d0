// The running watcher: real inotify notices, the debounce, the poll thread,
// and what reaches the callback. "Nothing told" is asserted only after a
// positive control has been told.
#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "watch_helpers.h"
#include "zirn/watcher.h"

using namespace watch_test;
using zirn::FileChangeKind;

namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

zirn::WriteOutcome replacing_writer(const std::string& path, std::string_view bytes) {
    replace_file(path, std::string(bytes));
    zirn::StampRead s = zirn::file_stamp(path);
    return {zirn::WrittenFile{s.stamp.length, s.stamp.modified}, ""};
}

// The real notifier, counting the folder watches asked of it and refusing one folder.
struct NotifierSeam {
    std::map<std::string, int> watches, unwatches;
    std::string refused;
    bool make = true;

    zirn::NotifierFactory factory() {
        return [this](zirn::NotifierHandler handler) -> std::unique_ptr<zirn::FolderNotifier> {
            if (!make) return nullptr;
            return std::make_unique<Counting>(*this, zirn::create_inotify_notifier(std::move(handler)));
        };
    }

    struct Counting : zirn::FolderNotifier {
        Counting(NotifierSeam& s, std::unique_ptr<zirn::FolderNotifier> r) : seam(s), real(std::move(r)) {}
        bool watch(const std::string& folder) override {
            ++seam.watches[folder];
            return folder != seam.refused && real->watch(folder);
        }
        void unwatch(const std::string& folder) override {
            ++seam.unwatches[folder];
            real->unwatch(folder);
        }
        NotifierSeam& seam;
        std::unique_ptr<zirn::FolderNotifier> real;
    };
};

struct RunningWatcher : ::testing::Test {
    TempDir dir;
    Recorder recorder;
    NotifierSeam seam;
    std::unique_ptr<zirn::Watcher> watcher;

    void start() {
        zirn::WatcherOptions o = fast_options();
        o.make_notifier = seam.factory();
        watcher = zirn::start_watcher(recorder.callback(), o);
    }

    std::string open_document(const std::string& id, const std::string& path, const std::string& bytes = "original") {
        if (!watcher) start();
        write_file(path, bytes);
        set_mtime(path, 1700000000);
        EXPECT_EQ(zirn::watch_document(*watcher, id, path), std::nullopt);
        return path;
    }

    // Waits for the next report and then for anything that might follow it.
    std::vector<Report> reports_after(size_t n) {
        EXPECT_TRUE(recorder.wait_for(n));
        let_checks_run();
        return recorder.reports();
    }
};

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

}  // namespace

TEST_F(RunningWatcher, RunsItsTwoNamedThreads) {
    start();
    std::vector<std::string> names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "zirn-watch"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "zirn-watch-poll"), names.end());
}

// Each outside action is told exactly once, however many notices it makes.
TEST(OutsideChanges, AreToldOncePerSettledChange) {
    using Act = std::function<void(const TempDir&, const std::string&)>;
    struct Row {
        const char* what;
        Act act;
        FileChangeKind told;
    } rows[] = {
        {"rewritten", [](const TempDir&, const std::string& p) { write_file(p, "rewritten"); }, FileChangeKind::changed},
        {"replaced atomically", [](const TempDir&, const std::string& p) { replace_file(p, "replaced"); },
         FileChangeKind::changed},
        {"appended in a burst",
         [](const TempDir&, const std::string& p) {
             std::ofstream out(p, std::ios::binary | std::ios::app);
             for (int i = 0; i < 20; ++i) {
                 out << "more" << std::flush;
                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
             }
         },
         FileChangeKind::changed},
        {"other bytes of the same length, new time",
         [](const TempDir&, const std::string& p) {
             write_file(p, "ORIGINAL");
             set_mtime(p, 1800000000);
         },
         FileChangeKind::changed},
        {"deleted", [](const TempDir&, const std::string& p) { fs::remove(p); }, FileChangeKind::removed},
        {"renamed", [](const TempDir& d, const std::string& p) { fs::rename(p, d / "renamed.pdf"); },
         FileChangeKind::removed},
        {"moved to another folder",
         [](const TempDir& d, const std::string& p) {
             fs::create_directory(d / "elsewhere");
             fs::rename(p, d / "elsewhere/doc.pdf");
         },
         FileChangeKind::removed},
    };
    for (const Row& r : rows) {
        TempDir dir;
        Recorder recorder;
        auto watcher = zirn::start_watcher(recorder.callback(), fast_options());
        std::string path = dir / "doc.pdf";
        write_file(path, "original");
        set_mtime(path, 1700000000);
        ASSERT_EQ(zirn::watch_document(*watcher, kId, path), std::nullopt);
        r.act(dir, path);
        EXPECT_TRUE(recorder.wait_for(1)) << r.what;
        let_checks_run();
        EXPECT_EQ(recorder.reports(), std::vector<Report>{Report(kId, r.told)}) << r.what;
    }
}

// Pauses in the burst are longer than the settle step but shorter than the
// quiet time, so only the debounce keeps the passing versions from being told.
TEST(NoticeBursts, AreCheckedOnceAfterTheyGoQuiet) {
    TempDir dir;
    Recorder recorder;
    zirn::WatcherOptions o = fast_options();
    o.quiet = std::chrono::milliseconds(500);
    auto watcher = zirn::start_watcher(recorder.callback(), o);
    std::string path = dir / "doc.pdf";
    write_file(path, "original");
    ASSERT_EQ(zirn::watch_document(*watcher, kId, path), std::nullopt);
    for (int i = 1; i <= 5; ++i) {
        write_file(path, "version " + std::to_string(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(recorder.wait_for(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(recorder.reports(), std::vector<Report>{Report(kId, FileChangeKind::changed)});
    EXPECT_EQ(zirn::watch_status(*watcher, kId), FileChangeKind::changed);
}

TEST_F(RunningWatcher, OurOwnSaveIsNotTold) {
    std::string path = open_document(kId, dir / "doc.pdf");
    ASSERT_TRUE(zirn::write_watched_file(*watcher, kId, path, "saved by us", replacing_writer));
    let_checks_run();
    write_file(path, "then changed outside");
    EXPECT_EQ(reports_after(1), std::vector<Report>{Report(kId, FileChangeKind::changed)});
}

TEST_F(RunningWatcher, TheSameContentsWrittenAgainAreNotToldButRecorded) {
    std::string path = open_document(kId, dir / "doc.pdf");
    write_file(path, "original");
    set_mtime(path, 1800000000);
    zirn::FileStamp touched{8, 1800000000000};
    for (int i = 0; i < 1000 && zirn::stored_watch_state(*watcher, kId)->stamp != touched; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(zirn::stored_watch_state(*watcher, kId)->stamp, touched);
    write_file(path, "then changed outside");
    EXPECT_EQ(reports_after(1), std::vector<Report>{Report(kId, FileChangeKind::changed)});
}

TEST_F(RunningWatcher, TwoDifferentChangesAreToldTwiceTheSameChangeOnce) {
    std::string path = open_document(kId, dir / "doc.pdf");
    write_file(path, "two");
    ASSERT_TRUE(recorder.wait_for(1));
    write_file(path, "three");
    ASSERT_TRUE(recorder.wait_for(2));
    write_file(path, "three");  // the same change once more
    let_checks_run();
    EXPECT_EQ(recorder.reports(), (std::vector<Report>{{kId, FileChangeKind::changed}, {kId, FileChangeKind::changed}}));
}

TEST_F(RunningWatcher, AFileThatComesBackAfterItsRemovalIsToldAsChanged) {
    std::string path = open_document(kId, dir / "doc.pdf");
    fs::remove(path);
    ASSERT_TRUE(recorder.wait_for(1));
    write_file(path, "back, but different");
    EXPECT_EQ(reports_after(2), (std::vector<Report>{{kId, FileChangeKind::removed}, {kId, FileChangeKind::changed}}));
}

TEST_F(RunningWatcher, OneFileOpenTwiceIsToldToBothIds) {
    std::string path = open_document(kId, dir / "doc.pdf");
    ASSERT_EQ(zirn::watch_document(*watcher, kOther, path), std::nullopt);
    write_file(path, "changed");
    std::vector<Report> reports = reports_after(2);
    std::sort(reports.begin(), reports.end());
    EXPECT_EQ(reports, (std::vector<Report>{{kId, FileChangeKind::changed}, {kOther, FileChangeKind::changed}}));
}

TEST_F(RunningWatcher, DocumentsInOneFolderShareItsWatch) {
    std::string a = open_document(kId, dir / "a.pdf");
    std::string b = open_document(kOther, dir / "b.pdf");
    EXPECT_EQ(seam.watches[dir.path()], 1);

    zirn::unwatch_document(*watcher, kId);
    EXPECT_EQ(seam.unwatches[dir.path()], 0);
    write_file(a, "closed, so not told");
    write_file(b, "still watched");
    EXPECT_EQ(reports_after(1), std::vector<Report>{Report(kOther, FileChangeKind::changed)});

    zirn::unwatch_document(*watcher, kOther);
    EXPECT_EQ(seam.unwatches[dir.path()], 1);
}

TEST_F(RunningWatcher, AFolderThatCannotBeWatchedIsPolled) {
    fs::create_directory(dir / "refused");
    seam.refused = dir / "refused";
    std::string polled = open_document(kId, dir / "refused/doc.pdf");
    std::string second = open_document(kOther, dir / "refused/other.pdf");
    EXPECT_EQ(seam.watches[seam.refused], 2);  // each document tries the folder watch again

    write_file(polled, "changed");
    EXPECT_TRUE(recorder.wait_for(1));
    fs::remove(second);
    std::vector<Report> reports = reports_after(2);
    EXPECT_EQ(reports, (std::vector<Report>{{kId, FileChangeKind::changed}, {kOther, FileChangeKind::removed}}));

    zirn::unwatch_document(*watcher, kId);
    EXPECT_EQ(seam.unwatches[seam.refused], 0);  // never counted, never unwatched
}

TEST_F(RunningWatcher, WithoutANotifierEveryDocumentIsPolled) {
    seam.make = false;
    std::string path = open_document(kId, dir / "doc.pdf");
    write_file(path, "changed");
    EXPECT_EQ(reports_after(1), std::vector<Report>{Report(kId, FileChangeKind::changed)});
    fs::remove(path);
    EXPECT_EQ(reports_after(2), (std::vector<Report>{{kId, FileChangeKind::changed}, {kId, FileChangeKind::removed}}));
}
