// An application for the opening tests: every state object, a watcher with
// short settle steps whose reports are kept, and private recent and settings
// folders, so nothing reaches the user's own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command_harness.h"
#include "files/doc_fixtures.h"
#include "files/files.h"

namespace docs_test {

// The watcher's reports, as the page would receive them.
struct Reports {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, zirn::FileChangeKind>> seen;

    void add(const std::string& id, zirn::FileChangeKind kind) {
        std::lock_guard l(mu);
        seen.emplace_back(id, kind);
        cv.notify_all();
    }
    std::vector<std::pair<std::string, zirn::FileChangeKind>> all() {
        std::lock_guard l(mu);
        return seen;
    }
};

struct Opening : ::testing::Test {
    TempDir dir;
    tomel::testing::EnvSaved saved[3] = {tomel::testing::EnvSaved("LOCALAPPDATA"),
                                         tomel::testing::EnvSaved("XDG_CONFIG_HOME"),
                                         tomel::testing::EnvSaved("ZIRN_TOMEL_KEYRING")};
    Reports reports;  // outlives the watcher in h
    tomel::testing::Harness h{false};

    void SetUp() override {
        setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("ZIRN_TOMEL_KEYRING", "off", 1);
        auto& s = h.app.state;
        tomel::testing::Harness::register_objects(s);
        zirn::WatcherOptions o;
        o.settle.step = std::chrono::milliseconds(20);
        o.settle.limit = std::chrono::milliseconds(2000);
        o.quiet = std::chrono::milliseconds(30);
        s.manage(zirn::start_watcher([this](const std::string& id, zirn::FileChangeKind k) { reports.add(id, k); }, o));
    }

    tomel::Files& files() { return *h.app.state.find<tomel::Files>(); }
    tomel::Bases& bases() { return *h.app.state.find<tomel::Bases>(); }
    tomel::Sidecars& sidecars() { return *h.app.state.find<tomel::Sidecars>(); }
    zirn::Watcher& watcher() { return *h.app.state.find<zirn::Watcher>(); }

    // Writes the file and registers it as a dialog would.
    std::string add(const std::string& leaf, const std::string& bytes) {
        write_file(dir / leaf, bytes);
        return register_path(dir / leaf);
    }
    std::string register_path(const std::string& path) {
        return (*tomel::register_open_file(files(), tomel::FileRef::path(path))).id;
    }

    static std::string with_id(const std::string& id) { return nlohmann::json{{"id", id}}.dump(); }
    shell::Answer open(const std::string& id) { return h.call("open_document", with_id(id)); }
    nlohmann::json opened(const std::string& id) {
        shell::Answer a = open(id);
        EXPECT_EQ(a.kind, shell::Answer::Kind::Json) << a.body;
        return a.kind == shell::Answer::Kind::Json ? nlohmann::json::parse(a.body) : nlohmann::json();
    }
    // Opened, then shown by the page: what enters a document in Recent.
    nlohmann::json shown(const std::string& id) {
        nlohmann::json j = opened(id);
        shell::Answer a = h.call("record_shown", with_id(id));
        EXPECT_EQ(a.kind, shell::Answer::Kind::Json) << a.body;
        return j;
    }
    shell::Answer read(const std::string& id, uint64_t start, uint64_t length) {
        return h.call("read_range", nlohmann::json{{"id", id}, {"start", start}, {"length", length}}.dump());
    }
};

template <class Lock>
void poison(Lock& mu) {
    try {
        auto g = mu.lock();
        throw std::runtime_error("a task failed inside");
    } catch (const std::runtime_error&) {
    }
}

}  // namespace docs_test
