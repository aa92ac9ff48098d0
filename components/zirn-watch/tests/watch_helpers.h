// Real files in a private temporary folder, and a recorder of the watcher's
// reports that a test can wait on with a generous bound.
#pragma once

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zirn/watcher.h"

namespace watch_test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "zirn-watch-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = fs::canonical(tmpl).string();
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Another program's atomic save: a temporary file renamed over the target.
inline void replace_file(const std::string& path, const std::string& bytes) {
    std::string tmp = path + ".other-program-tmp";
    write_file(tmp, bytes);
    fs::rename(tmp, path);
}

inline void set_mtime(const std::string& path, long long seconds, long nanoseconds = 0) {
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + path);
}

inline zirn::Sha256 sha256_of(const std::string& bytes) {
    zirn::Sha256 d{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
    return d;
}

using Report = std::pair<std::string, zirn::FileChangeKind>;

class Recorder {
public:
    zirn::ChangeCallback callback() {
        return [this](const std::string& id, zirn::FileChangeKind kind) {
            {
                std::lock_guard<std::mutex> hold(mu_);
                reports_.emplace_back(id, kind);
            }
            cv_.notify_all();
        };
    }

    // True once at least n reports have arrived, waiting up to 10 s.
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> hold(mu_);
        return cv_.wait_for(hold, std::chrono::seconds(10), [&] { return reports_.size() >= n; });
    }

    std::vector<Report> reports() {
        std::lock_guard<std::mutex> hold(mu_);
        return reports_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Report> reports_;
};

// Short delays so that the suite stays quick; the rules are the same.
inline zirn::WatcherOptions fast_options() {
    zirn::WatcherOptions o;
    o.poll_interval = std::chrono::milliseconds(100);
    o.quiet = std::chrono::milliseconds(100);
    o.settle = {std::chrono::milliseconds(30), std::chrono::milliseconds(3000)};
    return o;
}

// Long enough for a notice to be debounced, settled and checked.
inline void let_checks_run() { std::this_thread::sleep_for(std::chrono::milliseconds(700)); }

}  // namespace watch_test
