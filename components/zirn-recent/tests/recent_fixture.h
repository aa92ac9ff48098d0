// A private shared folder per test: LOCALAPPDATA points into a fresh temporary
// folder, so every test reads and writes real logs and nothing else.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "zirn/recent.h"

namespace recent_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Runs `body` in a child process and answers whether it returned true.
inline bool in_child(const std::function<bool()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body() ? 0 : 1);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct SharedFolder : ::testing::Test {
    fs::path root;   // the test's own temporary folder
    fs::path local;  // what LOCALAPPDATA names
    fs::path recent;  // local/Kestrune/recent
    fs::path docs;   // real documents to record

    void SetUp() override {
        root = fs::temp_directory_path() /
               ("zirn-recent-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        local = root / "local";
        recent = local / "Kestrune" / "recent";
        docs = fs::canonical(fs::temp_directory_path()) / root.filename() / "docs";
        fs::create_directories(docs);
        setenv("LOCALAPPDATA", local.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path log(const std::string& app = "tomel") const { return recent / (app + ".jsonl"); }
    fs::path hub() const { return recent / "hub.jsonl"; }

    // A real file; its path is already canonical.
    std::string doc(const std::string& name, const std::string& bytes = "%PDF-1.7\n") const {
        write_file(docs / name, bytes);
        return (docs / name).string();
    }

    static std::string entry_line(const std::string& app, const std::string& path, const std::string& title,
                                  const std::string& opened) {
        return zirn::recent_entry_json({app, path, title, opened}) + "\n";
    }
    static std::string forget_line(const std::string& path, const std::string& at) {
        return zirn::forget_entry_json({path, at}) + "\n";
    }

    std::vector<std::string> lines_of(const fs::path& p) const {
        std::string content = read_file(p);
        std::vector<std::string> out;
        for (auto line : zirn::split_log_lines(content)) out.emplace_back(line);
        return out;
    }

    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        if (fs::exists(recent))
            for (auto& e : fs::directory_iterator(recent))
                if (e.path().extension() == ".part") names.push_back(e.path().filename().string());
        return names;
    }
};

inline std::vector<std::string> paths_of(const std::vector<zirn::RecentEntry>& entries) {
    std::vector<std::string> out;
    for (auto& e : entries) out.push_back(e.path);
    return out;
}

}  // namespace recent_test
