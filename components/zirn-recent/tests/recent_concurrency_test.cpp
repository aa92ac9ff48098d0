// Several writers at once, as other processes and applications of the suite
// are: every line arrives whole, and none is lost to another writer.
#include <atomic>
#include <set>
#include <thread>

#include "recent_fixture.h"

using namespace recent_test;

namespace {

using ConcurrentWriters = SharedFolder;

// Records each path in turn; false on the first failure.
bool record_many(const std::vector<std::string>& paths) {
    for (const std::string& p : paths)
        if (zirn::record_recent("tomel", p, fs::path(p).filename().string()) != std::nullopt) return false;
    return true;
}

}  // namespace

TEST_F(ConcurrentWriters, TwoThreadsAndTwoProcessesLoseNoLine) {
    // 2 x 2 x 45 lines stays under the compaction threshold, so every line must remain.
    std::vector<std::string> a, b, c, d;
    for (int i = 0; i < 45; ++i) {
        a.push_back(doc("a" + std::to_string(i) + ".pdf"));
        b.push_back(doc("b" + std::to_string(i) + ".pdf"));
        c.push_back(doc("c" + std::to_string(i) + ".pdf"));
        d.push_back(doc("d" + std::to_string(i) + ".pdf"));
    }
    std::atomic<bool> ok_a{false}, ok_b{false};
    {
        std::thread ta([&] { ok_a = record_many(a); });
        std::thread tb([&] { ok_b = record_many(b); });
        ta.join();
        tb.join();
    }
    EXPECT_TRUE(ok_a && ok_b);

    pid_t pc = fork();
    if (pc == 0) _exit(record_many(c) ? 0 : 1);
    pid_t pd = fork();
    if (pd == 0) _exit(record_many(d) ? 0 : 1);
    for (pid_t p : {pc, pd}) {
        int status = 0;
        ASSERT_EQ(waitpid(p, &status, 0), p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::multiset<std::string> logged;
    for (const std::string& line : lines_of(log())) {
        auto entry = zirn::parse_recent_entry(line);
        ASSERT_TRUE(entry) << "torn line: " << line;
        logged.insert(entry->path);
    }
    std::multiset<std::string> wanted;
    for (auto* group : {&a, &b, &c, &d}) wanted.insert(group->begin(), group->end());
    EXPECT_EQ(logged, wanted);
}

TEST_F(ConcurrentWriters, ForgetsFromTwoProcessesAllArrive) {
    auto forget_many = [](const std::string& prefix) {
        for (int i = 0; i < 150; ++i)
            if (zirn::forget_recent(prefix + std::to_string(i)) != std::nullopt) return false;
        return true;
    };
    pid_t p1 = fork();
    if (p1 == 0) _exit(forget_many("/one/") ? 0 : 1);
    bool mine = forget_many("/two/");
    int status = 0;
    ASSERT_EQ(waitpid(p1, &status, 0), p1);
    EXPECT_TRUE(mine && WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::set<std::string> paths;
    for (const std::string& line : lines_of(hub())) {
        auto f = zirn::parse_forget_entry(line);
        ASSERT_TRUE(f) << "torn line: " << line;
        paths.insert(f->path);
    }
    EXPECT_EQ(paths.size(), 300u);
}

TEST_F(ConcurrentWriters, CompactionsNeverLeaveTheLogMissingOrTorn) {
    // Two threads here and one other process, each crossing the threshold many times.
    std::vector<std::string> one, two, theirs;
    for (int i = 0; i < 40; ++i) {
        one.push_back(doc("o" + std::to_string(i) + ".pdf"));
        two.push_back(doc("w" + std::to_string(i) + ".pdf"));
        theirs.push_back(doc("t" + std::to_string(i) + ".pdf"));
    }
    auto rounds = [](const std::vector<std::string>& paths) {
        std::vector<std::string> many;
        for (int r = 0; r < 8; ++r) many.insert(many.end(), paths.begin(), paths.end());
        return many;
    };
    ASSERT_TRUE(record_many({one[0]}));  // the log exists from here on

    pid_t child = fork();  // before any thread of ours starts
    if (child == 0) _exit(record_many(rounds(theirs)) ? 0 : 1);
    std::atomic<bool> done{false}, vanished{false}, ok_one{false}, ok_two{false};
    std::thread watcher([&] {
        while (!done)
            if (!fs::exists(log())) vanished = true;
    });
    std::thread t1([&] { ok_one = record_many(rounds(one)); });
    std::thread t2([&] { ok_two = record_many(rounds(two)); });
    t1.join();
    t2.join();
    int status = 0;
    waitpid(child, &status, 0);
    done = true;
    watcher.join();

    EXPECT_TRUE(ok_one && ok_two) << "a recording failed beside another writer's compaction";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(vanished) << "a reader found no log during a compaction";
    auto lines = lines_of(log());
    EXPECT_LE(lines.size(), 200u);
    for (const std::string& line : lines) EXPECT_TRUE(zirn::parse_recent_entry(line)) << "torn line: " << line;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}
