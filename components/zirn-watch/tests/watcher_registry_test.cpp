// The registry and the check of one document, run directly on the test's
// thread: the watcher here has no notifier and polls once an hour, so
// nothing checks in the background.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "watch_helpers.h"
#include "zirn/watcher.h"

using namespace watch_test;
using zirn::FileChangeKind;

namespace {

// Has 32 characters, of which the table test keeps the first 30 and adds two digits to make an id
// for each case.
const std::string kId = "0123456789abcdef0123456789abcdef";

zirn::WatcherOptions quiet_options() {
    zirn::WatcherOptions o = fast_options();
    o.poll_interval = std::chrono::hours(1);
    // The factory gives back an empty pointer, so the watcher has to start without a notifier; the
    // hour between polls is far longer than a test runs, which leaves check_document as the one
    // thing that can add a report.
    o.make_notifier = [](zirn::NotifierHandler) { return std::unique_ptr<zirn::FolderNotifier>(); };
    return o;
}

// Another program's rewrite, or ours through write_watched_file.
zirn::WriteOutcome replacing_writer(const std::string& path, std::string_view bytes) {
    replace_file(path, std::string(bytes));
    // Read straight after the replacement, so the outcome describes the bytes just written even if
    // the caller replaces the file again before returning it.
    zirn::StampRead s = zirn::file_stamp(path);
    return {zirn::WrittenFile{s.stamp.length, s.stamp.modified}, ""};
}

// The order of the members matters: the watcher is built from the recorder's callback, so the
// recorder must come first. Destruction runs the other way, so the watcher is gone before the
// recorder and the folder it refers to.
struct QuietWatcher : ::testing::Test {
    TempDir dir;
    Recorder recorder;
    std::unique_ptr<zirn::Watcher> watcher = zirn::start_watcher(recorder.callback(), quiet_options());
    std::string path = dir / "doc.pdf";

    // Leaves the file holding "original" with a fixed time in November 2023, and watched under the
    // id. The time is set before watching, so it belongs to the state later checks compare with. A
    // failed ASSERT here leaves only this helper, and the calling test goes on.
    void open_document(const std::string& id = kId) {
        write_file(path, "original");
        set_mtime(path, 1700000000);
        ASSERT_EQ(zirn::watch_document(*watcher, id, path), std::nullopt);
    }
};

}  // namespace

// Each case is a run of outside actions, each followed by a check.
TEST_F(QuietWatcher, TellsEachChangeOnceAndEachRemovalOnce) {
    using Act = std::function<void(const std::string&)>;
    const Act nothing = [](const std::string&) {};
    const Act remove = [](const std::string& p) { fs::remove(p); };
    // Captures the pointer, not the text, which is enough because each caller passes a string
    // literal that outlives the act.
    auto put = [](const char* bytes) { return Act([bytes](const std::string& p) { write_file(p, bytes); }); };
    const std::optional<FileChangeKind> clean;
    const std::optional<FileChangeKind> changed = FileChangeKind::changed, removed = FileChangeKind::removed;
    // One outside action and what must follow it: the answer of check_document, whether exactly
    // one report was added, and what watch_status says afterwards. An empty status means there is
    // no difference to show, so an outcome of same goes with clean.
    struct Step {
        Act act;
        FileChangeKind outcome;
        bool told;
        std::optional<FileChangeKind> status;
    };
    // The cases separate the outcome from the telling: an unchanged difference is found at each
    // check but reported once. Writing "two", "three", "two" gives three reports, because a change
    // is compared with the last one told and not with all earlier ones. Going back to "original"
    // clears the status without a report.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a change is told once",
         {{put("two"), FileChangeKind::changed, true, changed}, {nothing, FileChangeKind::changed, false, changed}}},
        {"a further, different change is told again",
         {{put("two"), FileChangeKind::changed, true, changed},
          {put("three"), FileChangeKind::changed, true, changed},
          {put("two"), FileChangeKind::changed, true, changed}}},
        {"the same change written twice is told once",
         {{put("two"), FileChangeKind::changed, true, changed}, {put("two"), FileChangeKind::changed, false, changed}}},
        {"a change undone is clean again",
         {{put("two"), FileChangeKind::changed, true, changed}, {put("original"), FileChangeKind::same, false, clean}}},
        {"a removal is told once",
         {{remove, FileChangeKind::removed, true, removed}, {nothing, FileChangeKind::removed, false, removed}}},
        {"removed, then back changed",
         {{remove, FileChangeKind::removed, true, removed}, {put("new"), FileChangeKind::changed, true, changed}}},
        {"removed, then back as it was",
         {{remove, FileChangeKind::removed, true, removed}, {put("original"), FileChangeKind::same, false, clean}}},
        {"changed, then removed", {{put("two"), FileChangeKind::changed, true, changed}, {remove, FileChangeKind::removed, true, removed}}},
        {"touched only", {{put("original"), FileChangeKind::same, false, clean}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Nine cases give the endings 10 to 18, so the ids stay 32 characters long and differ from
        // case to case; the scheme holds for up to 90 cases.
        std::string id = kId.substr(0, 30) + std::to_string(10 + n++);
        // Puts "original" back in place, which the next case needs because the one before may have
        // changed or removed the file.
        open_document(id);
        // The recorder is shared by the cases and is not emptied between them, so each case counts
        // from what is already there.
        size_t told = recorder.reports().size();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            s.act(path);
            EXPECT_EQ(zirn::check_document(*watcher, id), s.outcome) << c.name << ", step " << i;
            std::vector<Report> reports = recorder.reports();
            // An ASSERT and not an EXPECT, because back() below must not run on an empty list. It
            // also catches a report too many, as the count has to match exactly.
            ASSERT_EQ(reports.size(), told + (s.told ? 1 : 0)) << c.name << ", step " << i;
            if (s.told) {
                EXPECT_EQ(reports.back(), Report(id, s.outcome)) << c.name << ", step " << i;
            }
            told = reports.size();
            EXPECT_EQ(zirn::watch_status(*watcher, id), s.status) << c.name << ", step " << i;
        }
        zirn::unwatch_document(*watcher, id);
    }
}

TEST_F(QuietWatcher, ACheckThatFindsTheSameContentsRecordsTheNewStamp) {
    open_document();
    write_file(path, "original");
    // Set after the write, which would otherwise put its own time on the file. The contents are as
    // before and only the time differs, so the check has to compare more than the stamp to answer
    // same.
    set_mtime(path, 1800000000);
    EXPECT_EQ(zirn::check_document(*watcher, kId), FileChangeKind::same);
    // The stamp counts bytes and milliseconds: "original" is 8 bytes, and 1800000000 seconds
    // become 1800000000000.
    EXPECT_EQ(zirn::stored_watch_state(*watcher, kId)->stamp, (zirn::FileStamp{8, 1800000000000}));
}

TEST_F(QuietWatcher, AFileThatCannotBeReadIsNotWatched) {
    // An empty result means success, so failure comes back as the text of the error. The failed
    // call must leave no entry behind, hence no lock and no state for the id below.
    EXPECT_EQ(zirn::watch_document(*watcher, kId, dir / "missing.pdf"), "No such file or directory (os error 2)");
    EXPECT_EQ(zirn::document_save_lock(*watcher, kId), nullptr);
    EXPECT_EQ(zirn::stored_watch_state(*watcher, kId), std::nullopt);
    // An id that is not watched also answers same, so that answer alone does not prove that a file
    // was compared.
    EXPECT_EQ(zirn::check_document(*watcher, kId), FileChangeKind::same);
}

TEST_F(QuietWatcher, WatchingAnIdAgainStartsFromTheFileAsItIsNow) {
    open_document();
    write_file(path, "two");
    ASSERT_EQ(zirn::check_document(*watcher, kId), FileChangeKind::changed);
    // Called without unwatching first: the new entry takes the place of the old one, together with
    // its reported change. From here on "two" is the accepted text, and the check that said
    // changed a moment ago says same.
    ASSERT_EQ(zirn::watch_document(*watcher, kId, path), std::nullopt);
    EXPECT_EQ(zirn::watch_status(*watcher, kId), std::nullopt);
    EXPECT_EQ(zirn::stored_watch_state(*watcher, kId)->sha256, sha256_of("two"));
    EXPECT_EQ(zirn::check_document(*watcher, kId), FileChangeKind::same);
}

TEST_F(QuietWatcher, AnIdNoLongerWatchedIsLeftAlone) {
    open_document();
    zirn::unwatch_document(*watcher, kId);
    // The second call shows that unwatching an unknown id does nothing.
    zirn::unwatch_document(*watcher, kId);
    // The file now differs from what was watched, so a check that still looked at it would answer
    // changed and add a report.
    write_file(path, "two");
    EXPECT_EQ(zirn::check_document(*watcher, kId), FileChangeKind::same);
    EXPECT_EQ(zirn::watch_status(*watcher, kId), std::nullopt);
    EXPECT_TRUE(recorder.reports().empty());
}

TEST_F(QuietWatcher, OurOwnWriteHoldsTheSaveLockAndIsAccepted) {
    open_document();
    std::shared_ptr<std::mutex> lock = zirn::document_save_lock(*watcher, kId);
    ASSERT_TRUE(lock);
    bool locked_while_writing = false;
    zirn::WriteOutcome out = zirn::write_watched_file(*watcher, kId, path, "saved by us",
                                                      [&](const std::string& p, std::string_view bytes) {
                                                          locked_while_writing = !lock->try_lock();
                                                          if (!locked_while_writing) lock->unlock();
                                                          return replacing_writer(p, bytes);
                                                      });
    ASSERT_TRUE(out);
    EXPECT_TRUE(locked_while_writing);
    // The size is the one replacing_writer read from the new file: "saved by us" is 11 bytes.
    EXPECT_EQ(out.file->size, 11u);
    EXPECT_EQ(zirn::stored_watch_state(*watcher, kId)->sha256, sha256_of("saved by us"));
    EXPECT_EQ(zirn::check_document(*watcher, kId), FileChangeKind::same);
    EXPECT_TRUE(recorder.reports().empty());
}

// What this process wrote is what it accepts: a file that another program
// put in place right after our write is a change, not ours.
TEST_F(QuietWatcher, OurWriteIsAcceptedAsWrittenNotAsReadBack) {
    open_document();
    zirn::WriteOutcome out = zirn::write_watched_file(*watcher, kId, path, "saved by us",
                                                      [](const std::string& p, std::string_view bytes) {
                                                          // The outcome is taken before the second
                                                          // replacement, so its stamp belongs to our bytes
                                                          // while the path already holds the other program's.
                                                          zirn::WriteOutcome ours = replacing_writer(p, bytes);
                                                          replace_file(p, "another window's save");
                                                          return ours;
                                                      });
    ASSERT_TRUE(out);
    // The hash comes from the bytes handed to the write. Had it been taken by reading the path
    // again, it would be that of "another window's save", and the check below would miss the
    // change.
    EXPECT_EQ(zirn::stored_watch_state(*watcher, kId)->sha256, sha256_of("saved by us"));
    EXPECT_EQ(zirn::check_document(*watcher, kId), FileChangeKind::changed);
    ASSERT_EQ(recorder.reports().size(), 1u);
}

// A write over a file that several documents watch, and one nobody watches.
TEST_F(QuietWatcher, AWriteOverAWatchedPathIsEveryWatchersOwn) {
    open_document();
    const std::string other = "fedcba9876543210fedcba9876543210";
    ASSERT_EQ(zirn::watch_document(*watcher, other, path), std::nullopt);
    zirn::PathWriteOutcome out = zirn::write_watched_path(*watcher, path, "copied over", replacing_writer);
    ASSERT_TRUE(out.outcome);
    // The vectors are compared in order; kId comes first both in order of watching and in order of
    // the text.
    EXPECT_EQ(out.ids, (std::vector<std::string>{kId, other}));
    // Each id has a state of its own, so the write must be accepted for both; an entry left with
    // "original" would answer changed here.
    for (const std::string& id : {kId, other}) EXPECT_EQ(zirn::check_document(*watcher, id), FileChangeKind::same);
    EXPECT_TRUE(recorder.reports().empty());

    // With no watcher on the path the write still goes through, and the list of ids is simply
    // empty.
    zirn::PathWriteOutcome elsewhere =
        zirn::write_watched_path(*watcher, dir / "unwatched.pdf", "x", replacing_writer);
    EXPECT_TRUE(elsewhere.outcome);
    EXPECT_TRUE(elsewhere.ids.empty());
}

TEST_F(QuietWatcher, OurWriteAfterARemovalWritesTheFileAnew) {
    open_document();
    fs::remove(path);
    ASSERT_EQ(zirn::check_document(*watcher, kId), FileChangeKind::removed);
    // The writer needs no existing file, and a successful write replaces the removed status with
    // the new contents as the accepted ones.
    ASSERT_TRUE(zirn::write_watched_file(*watcher, kId, path, "again", replacing_writer));
    EXPECT_EQ(zirn::watch_status(*watcher, kId), std::nullopt);
    EXPECT_EQ(zirn::check_document(*watcher, kId), FileChangeKind::same);
    // The one report is the removal; our own write adds none.
    EXPECT_EQ(recorder.reports().size(), 1u);
}

TEST_F(QuietWatcher, AFailedWriteChangesNothing) {
    open_document();
    write_file(path, "outside");
    // A change is reported first so that there is a status to lose: a failed write must leave both
    // it and the stored state as they were.
    ASSERT_EQ(zirn::check_document(*watcher, kId), FileChangeKind::changed);
    zirn::WatchState before = *zirn::stored_watch_state(*watcher, kId);
    zirn::WriteOutcome out = zirn::write_watched_file(
        *watcher, kId, path, "ours", [](const std::string&, std::string_view) { return zirn::WriteOutcome{std::nullopt, "The disk is full."}; });
    EXPECT_FALSE(out);
    EXPECT_EQ(out.error, "The disk is full.");
    EXPECT_EQ(zirn::watch_status(*watcher, kId), FileChangeKind::changed);
    EXPECT_EQ(zirn::stored_watch_state(*watcher, kId), before);
}

TEST_F(QuietWatcher, AnUnwatchedDocumentIsWrittenWithoutAcknowledgement) {
    write_file(path, "original");
    bool wrote = false;
    zirn::WriteOutcome out = zirn::write_watched_file(*watcher, kId, path, "new",
                                                      [&](const std::string& p, std::string_view b) {
                                                          wrote = true;
                                                          return replacing_writer(p, b);
                                                      });
    EXPECT_TRUE(out);
    EXPECT_TRUE(wrote);
    // Writing does not start a watch: the id is as unknown afterwards as before.
    EXPECT_EQ(zirn::stored_watch_state(*watcher, kId), std::nullopt);
}

TEST_F(QuietWatcher, KeepingAcceptsTheFileAsItIsNow) {
    open_document();
    write_file(path, "outside");
    ASSERT_EQ(zirn::check_document(*watcher, kId), FileChangeKind::changed);
    zirn::keep_current_version(*watcher, kId);
    EXPECT_EQ(zirn::watch_status(*watcher, kId), std::nullopt);
    // Keeping moves the accepted contents from "original" to "outside", which is why the next
    // check finds nothing and the single report stays the only one.
    EXPECT_EQ(zirn::stored_watch_state(*watcher, kId)->sha256, sha256_of("outside"));
    EXPECT_EQ(zirn::check_document(*watcher, kId), FileChangeKind::same);
    EXPECT_EQ(recorder.reports().size(), 1u);
}

TEST_F(QuietWatcher, AcknowledgingAMissingFileKeepsTheOldStateButClearsTheReport) {
    open_document();
    zirn::WatchState before = *zirn::stored_watch_state(*watcher, kId);
    fs::remove(path);
    ASSERT_EQ(zirn::check_document(*watcher, kId), FileChangeKind::removed);
    // There is no file to take a new state from, so the old one stays and only the status goes.
    zirn::acknowledge_write(*watcher, kId);
    EXPECT_EQ(zirn::watch_status(*watcher, kId), std::nullopt);
    EXPECT_EQ(zirn::stored_watch_state(*watcher, kId), before);
}

TEST_F(QuietWatcher, MatchesNotifierPathsByNameAndFolder) {
    fs::create_directory(dir / "sub");
    fs::create_directory_symlink(dir / "sub", dir / "link");
    std::string doc = dir / "sub/doc.pdf";
    write_file(doc, "x");
    // Given through the link: kept under its canonical path.
    ASSERT_EQ(zirn::watch_document(*watcher, "a", dir / "link/doc.pdf"), std::nullopt);
    // The same file by its real path, so both ids must end up under one canonical path for the
    // rows below to find them together.
    ASSERT_EQ(zirn::watch_document(*watcher, "b", doc), std::nullopt);
    const std::vector<std::string> both = {"a", "b"}, none;
    struct Row {
        std::string event_path;
        std::vector<std::string> ids;
    } rows[] = {
        {doc, both},
        {dir / "sub//doc.pdf", both},           // component by component
        {dir / "link/doc.pdf", both},           // the folder resolves to the watched one
        {dir / "sub/../sub/doc.pdf", both},
        {dir / "sub/DOC.pdf", none},            // names byte for byte
        {dir / "sub/doc.pdf.tomel-part", none},
        {dir / "doc.pdf", none},
        {dir / "gone/doc.pdf", none},           // a folder that cannot be resolved
        {"doc.pdf", none},
    };
    for (const Row& r : rows) {
        std::vector<std::string> ids = zirn::ids_for_event_path(*watcher, r.event_path);
        // The order of the ids is not part of what is tested, so they are sorted to match the
        // order in the rows.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, r.ids) << r.event_path;
    }
}
