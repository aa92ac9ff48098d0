// sync.json: its exact form, the strict reader, and that concurrent changes
// and a writer killed mid-write never leave a damaged or half-changed file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "seed_state.h"
#include "sync/state.h"
#include "test_files.h"

using namespace tomel;
using namespace tomel::testing;

namespace {

// Each test has its own data folder. The members are destroyed in reverse order, so the saved
// variables are dealt with before the folder they point into goes.
struct SyncFile : ::testing::Test {
    TempDir dir;
    EnvSaved saved[2] = {EnvSaved("XDG_DATA_HOME"), EnvSaved("HOME")};
    void SetUp() override {
        // Both variables are set, so the path stays inside the test folder whether it is built
        // from the data folder or from the home folder.
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        setenv("HOME", (dir / "home").c_str(), 1);
    }
    std::string path() { return *sync_state_path(); }
    // Puts any bytes in place of the file without going through the writer. The seeding before it
    // is a real change, so a damaged file already there is set aside first and leaves a ".damaged"
    // copy behind.
    void write_raw(const std::string& text) {
        ASSERT_EQ(seed_sync_state(State{}), std::nullopt);  // makes the folder
        // The stream is a temporary and closes at the end of the statement, so the text is on disk
        // before anything reads it.
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << text;
    }
    // Gives the exact bytes, and an empty string if there is no file. Tests use it where
    // `load_sync_state` would hide damage behind an empty state.
    std::string raw() {
        std::ifstream in(path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// The known ids are given out of order to show that the file lists them sorted. `record` and `old`
// hold JSON as plain text, so their quotes appear escaped in the file.
State full() {
    State s;
    s.vault_id = "v-2";
    s.known = {"b", "a"};
    s.last_run = "2026-12-16T07:00:00Z";
    s.record = R"({"v":1})";
    s.old = {{"v-1", R"({"v":1,"x":2})"}};
    return s;
}

}  // namespace

TEST(SyncStateText, MembersInTheirOrderAndOnlyWhatIsThere) {
    // A missing vault id is written as null, while an absent record and an empty `old` are left
    // out altogether.
    EXPECT_EQ(sync_state_json(State{}), "{\n  \"vaultId\": null,\n  \"known\": [],\n  \"lastRun\": \"\"\n}");
    EXPECT_EQ(sync_state_json(full()),
              "{\n  \"vaultId\": \"v-2\",\n  \"known\": [\n    \"a\",\n    \"b\"\n  ],\n  \"lastRun\": "
              "\"2026-12-16T07:00:00Z\",\n  \"record\": \"{\\\"v\\\":1}\",\n  \"old\": {\n    \"v-1\": "
              "\"{\\\"v\\\":1,\\\"x\\\":2}\"\n  }\n}");
    EXPECT_EQ(parse_sync_state(sync_state_json(full())), full());
}

// Unknown members are passed over, but a wrong type, a repeated key or text after the end makes
// the whole file unreadable. Null is accepted for `vaultId` and `record`, yet not for `lastRun`.
TEST(SyncStateText, TheReaderIsStrict) {
    struct Case {
        const char* text;
        bool readable;
    };
    const Case cases[] = {
        {"{}", true},
        {R"({"vaultId":null,"record":null,"other":[1,{"a":1}]})", true},
        {R"({"vaultId":"a","vaultId":"b"})", false},          // a repeated member
        {R"({"old":{"v":"x","v":"y"}})", false},             // ... at any depth
        {R"({"other":{"k":1,"k":2}})", false},               // ... even in a member not read
        {R"({"other":[{"k":1},{"k":2}]})", true},            // equal keys of two objects are no repeat
        {R"({"vaultId":5})", false},
        {R"({"known":["a",1]})", false},
        {R"({"known":"a"})", false},
        {R"({"lastRun":null})", false},
        {R"({"old":{"v":1}})", false},
        {R"({"vaultId":"\ud800"})", false},                  // a lone surrogate
        {"[]", false},
        {R"({"vaultId":"a"} x)", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_sync_state(c.text).has_value(), c.readable) << c.text;
}

TEST_F(SyncFile, MissingOrCorruptedFilesReadAsSyncOff) {
    EXPECT_EQ(load_sync_state(), State{});
    EXPECT_EQ(current_vault_id(), std::nullopt);
    // A text cut short, a file of zero bytes and a repeated member. The second needs its length
    // given, because a string made from the literal alone would end at the first zero and be
    // empty.
    for (std::string bad : {std::string("{\"vaultId\":\"v-1\",\"known\":[\"a\""), std::string("\0\0\0", 3),
                            std::string(R"({"vaultId":"v-1","vaultId":"v-2"})")}) {
        write_raw(bad);
        EXPECT_EQ(load_sync_state(), State{}) << bad;
        EXPECT_EQ(current_vault_id(), std::nullopt);
    }
    // And a corrupted file is replaced whole by the next change.
    ASSERT_EQ(seed_sync_state(full()), std::nullopt);
    EXPECT_EQ(load_sync_state(), full());
    EXPECT_EQ(current_vault_id(), "v-2");
    EXPECT_EQ(raw(), sync_state_json(full()));
}

// What a damaged file holds (the records of earlier vaults) may still be
// needed: it is kept aside, never written over, and named for the view.
TEST_F(SyncFile, ADamagedFileIsKeptAsideBeforeAnyChange) {
    EXPECT_EQ(damaged_sync_state(), "");
    // The first is a whole state with one character too many, so its records could still be
    // recovered by hand; the second breaks off early. They differ so that each copy can be told
    // apart.
    const std::string first = sync_state_json(full()) + "x", second = "{\"old\":";
    write_raw(first);
    EXPECT_EQ(damaged_sync_state(), "sync.json");
    // Returning false means that nothing is to be written, so the damaged file stays where it is.
    EXPECT_EQ(change_sync_state([](State&) { return false; }), std::nullopt);
    EXPECT_EQ(raw(), first) << "a change that writes nothing keeps nothing aside";
    EXPECT_FALSE(std::filesystem::exists(path() + ".damaged"));
    ASSERT_EQ(change_sync_state([](State& s) {
                  // The change starts from an empty state and not from whatever could be read out
                  // of the damaged text.
                  EXPECT_EQ(s, State{});
                  s.vault_id = "v-3";
                  return true;
              }),
              std::nullopt);
    EXPECT_EQ(load_sync_state().vault_id, "v-3");
    EXPECT_EQ(read_file(path() + ".damaged"), first);
    EXPECT_EQ(damaged_sync_state(), "sync.json.damaged");
    // The copy holds vault records too, so only the owner may read and write it (0600).
    EXPECT_EQ(std::filesystem::status(path() + ".damaged").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    std::ofstream(path(), std::ios::binary | std::ios::trunc) << second;
    ASSERT_EQ(seed_sync_state(State{}), std::nullopt);
    EXPECT_EQ(read_file(path() + ".damaged"), first) << "an earlier copy is never replaced";
    EXPECT_EQ(read_file(path() + ".damaged-2"), second);
    // While the file itself is damaged its own name is given; once it has been replaced, the name
    // of the latest copy is. The first copy has no number and the second gets "-2".
    EXPECT_EQ(damaged_sync_state(), "sync.json.damaged-2");
}

TEST_F(SyncFile, AFileNestedDeeperThanAnyWeWriteIsDamaged) {
    // Valid JSON whose depth would overflow the stack wherever a value is copied or written out,
    // under a member the reader would otherwise pass over.
    const std::string deep = "{\"later\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    write_raw(deep);
    EXPECT_EQ(parse_sync_state(deep), std::nullopt);
    EXPECT_EQ(damaged_sync_state(), "sync.json");
    EXPECT_EQ(load_sync_state(), State{});
    ASSERT_EQ(change_sync_state([](State& s) {
                  s.vault_id = "v-4";
                  return true;
              }),
              std::nullopt);
    // The text is set aside as bytes, without being parsed and written out again.
    EXPECT_EQ(read_file(path() + ".damaged"), deep);
    EXPECT_EQ(load_sync_state().vault_id, "v-4");
}

TEST_F(SyncFile, ConcurrentChangesAreAllKept) {
    ASSERT_EQ(seed_sync_state(full()), std::nullopt);
    std::vector<std::thread> writers;
    for (int i = 0; i < 20; ++i)
        writers.emplace_back([i] {
            // Reading, changing and writing have to happen under one lock. If two threads read the
            // same state, the later write would drop the other's id.
            EXPECT_EQ(change_sync_state([i](State& s) {
                          s.known.insert("item-" + std::to_string(i));
                          return true;
                      }),
                      std::nullopt);
        });
    for (std::thread& t : writers) t.join();
    // Parsed from the raw text because `load_sync_state` would turn a damaged file into an empty
    // state.
    std::optional<State> after = parse_sync_state(raw());
    ASSERT_TRUE(after);
    // The two ids of `full()` and one from each of the 20 threads.
    EXPECT_EQ(after->known.size(), 22u);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(after->known.count("item-" + std::to_string(i))) << i;
    EXPECT_EQ(after->vault_id, "v-2");
}

// Two windows of one profile are two processes: the process's own lock
// cannot keep them from losing each other's change.
TEST_F(SyncFile, ChangesFromTwoProcessesAreAllKept) {
    ASSERT_EQ(seed_sync_state(full()), std::nullopt);
    constexpr int kEach = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // A failed EXPECT in the child would be noted only in its own copy of the test, so the
        // result travels as the exit status. `_exit` also keeps the child out of the rest of the
        // test and of the clean-up, which would delete the folder the other process still uses.
        if (child == 0) {
            bool ok = true;
            // The change is made before `ok` is looked at, so one failure does not skip the
            // changes after it.
            for (int i = 0; i < kEach; ++i)
                ok = change_sync_state([&](State& s) {
                         s.known.insert("p" + std::to_string(p) + "-" + std::to_string(i));
                         return true;
                     }) == std::nullopt && ok;
            _exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    State after = load_sync_state();
    // 2 + 2 * 40 = 82. The ids differ between the processes ("p0-0", "p1-0"), so a lost change
    // shows as a smaller count.
    EXPECT_EQ(after.known.size(), 2u + 2 * kEach);
    EXPECT_EQ(after.vault_id, "v-2");
}

TEST_F(SyncFile, AWriterKilledMidWriteLeavesAWholeFile) {
    State small = full();
    State big = full();
    // 20000 ids of 36 characters make more than 700 kB, so a write takes long enough for the kill
    // to land inside one.
    for (int i = 0; i < 20000; ++i) big.known.insert("0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + i));
    ASSERT_EQ(seed_sync_state(small), std::nullopt);
    // The child reports through this pipe once its first big write is over, so the kill comes
    // while it is switching between the two states and not before it has begun.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        bool told = false;
        for (;;) {
            (void)seed_sync_state(big);
            if (!told) told = write(ready[1], "x", 1) == 1;
            (void)seed_sync_state(small);
        }
    }
    // With the parent's writing end closed, `read` returns 0 if the child dies early; otherwise it
    // would wait for ever.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so nothing writes while the file is checked.
    waitpid(child, &status, 0);
    close(ready[0]);
    State now = load_sync_state();
    // Neither state is empty, so a damaged file, which loads as an empty state, fails here too.
    EXPECT_TRUE(now == small || now == big) << now.known.size();
    EXPECT_EQ(parse_sync_state(raw()).has_value(), true);
}
