#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "watch_helpers.h"
#include "zirn/folder_notifier.h"

using namespace watch_test;
using zirn::AccessKind;
using zirn::AccessMode;
using zirn::EventKind;

namespace {

struct Seen {
    EventKind kind;
    AccessKind access;
    AccessMode mode;
    std::string path;
    bool operator==(const Seen&) const = default;
};

class EventLog {
public:
    zirn::NotifierHandler handler() {
        return [this](const zirn::NotifierMessage& m) {
            const auto* e = std::get_if<zirn::FolderEvent>(&m);
            if (!e) return;
            std::lock_guard<std::mutex> hold(mu_);
            for (const auto& p : e->paths) seen_.push_back({e->kind, e->access, e->mode, p});
            cv_.notify_all();
        };
    }

    bool wait_for(const Seen& wanted) {
        std::unique_lock<std::mutex> hold(mu_);
        return cv_.wait_for(hold, std::chrono::seconds(10),
                            [&] { return std::find(seen_.begin(), seen_.end(), wanted) != seen_.end(); });
    }

    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> hold(mu_);
        return seen_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
};

Seen event(EventKind kind, const std::string& path) { return {kind, AccessKind::any, AccessMode::any, path}; }

}  // namespace

TEST(InotifyNotifier, TellsWhatHappenedToTheFolderEntries) {
    TempDir dir;
    write_file(dir / "old.pdf", "x");
    write_file(dir / "gone.pdf", "x");
    EventLog log;
    auto notifier = zirn::create_inotify_notifier(log.handler());
    ASSERT_TRUE(notifier);
    ASSERT_TRUE(notifier->watch(dir.path()));

    struct Row {
        const char* what;
        std::function<void()> act;
        Seen expected;
    } rows[] = {
        {"create", [&] { write_file(dir / "new.pdf", "a"); }, event(EventKind::create, dir / "new.pdf")},
        {"write", [&] { write_file(dir / "new.pdf", "ab"); }, event(EventKind::modify, dir / "new.pdf")},
        {"close after writing", [&] { write_file(dir / "new.pdf", "abc"); },
         {EventKind::access, AccessKind::close, AccessMode::write, dir / "new.pdf"}},
        {"time set", [&] { set_mtime(dir / "new.pdf", 1700000000); }, event(EventKind::modify, dir / "new.pdf")},
        {"rename: old name", [&] { fs::rename(dir / "old.pdf", dir / "renamed.pdf"); },
         event(EventKind::modify, dir / "old.pdf")},
        {"rename: new name", [] {}, event(EventKind::modify, dir / "renamed.pdf")},
        {"delete", [&] { fs::remove(dir / "gone.pdf"); }, event(EventKind::remove, dir / "gone.pdf")},
    };
    for (const Row& r : rows) {
        r.act();
        EXPECT_TRUE(log.wait_for(r.expected)) << r.what;
    }
}

TEST(InotifyNotifier, RefusesWhatIsNotAFolder) {
    TempDir dir;
    write_file(dir / "file.pdf", "x");
    EventLog log;
    auto notifier = zirn::create_inotify_notifier(log.handler());
    ASSERT_TRUE(notifier);
    EXPECT_FALSE(notifier->watch(dir / "missing"));
    EXPECT_FALSE(notifier->watch(dir / "file.pdf"));
}

TEST(InotifyNotifier, AnUnwatchedFolderIsSilentWhileOthersGoOn) {
    TempDir a, b;
    EventLog log;
    auto notifier = zirn::create_inotify_notifier(log.handler());
    ASSERT_TRUE(notifier);
    ASSERT_TRUE(notifier->watch(a.path()));
    ASSERT_TRUE(notifier->watch(b.path()));
    notifier->unwatch(a.path());
    write_file(a / "quiet.pdf", "x");
    write_file(b / "control.pdf", "x");
    ASSERT_TRUE(log.wait_for(event(EventKind::create, b / "control.pdf")));
    for (const Seen& s : log.seen()) EXPECT_NE(s.path, a / "quiet.pdf");
}
