// What every test that touches files or the environment shares: a private
// temporary folder, whole-file reads and writes, an environment variable put
// back as it was, and a body run as a user without root's free pass.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tomel::testing {

// Every name in the folder, sorted; none for a folder that is not there.
inline std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A folder of the test's own, removed with all it holds at the end, even
// after a test took its permissions away.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tomel-test") {
        std::string t = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        path_ = mkdtemp(t.data()) ? t : std::string();
    }
    ~TempDir() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& leaf) const { return path_ + "/" + leaf; }
    std::vector<std::string> names() const { return names_in(path_); }

private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Keeps an environment variable as it was (set or unset) for the test to change.
class EnvSaved {
public:
    explicit EnvSaved(std::string name) : name_(std::move(name)) {
        if (const char* v = std::getenv(name_.c_str())) value_ = v;
    }
    ~EnvSaved() {
        if (value_)
            setenv(name_.c_str(), value_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    EnvSaved(const EnvSaved&) = delete;
    EnvSaved& operator=(const EnvSaved&) = delete;

private:
    std::string name_;
    std::optional<std::string> value_;
};

// A data folder and home of the test's own under root, and no system
// keyring; the environment goes back as it was afterwards.
class OwnProfile {
public:
    explicit OwnProfile(const std::string& root) {
        setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        setenv("HOME", (root + "/home").c_str(), 1);
        setenv("ZIRN_TOMEL_KEYRING", "off", 1);
    }

private:
    EnvSaved saved_[3] = {EnvSaved("XDG_DATA_HOME"), EnvSaved("HOME"), EnvSaved("ZIRN_TOMEL_KEYRING")};
};

// Runs `body` as the user nobody in a child process (root ignores
// permissions) and answers what it wrote; as another user, right here.
inline std::string as_unprivileged(const std::function<std::string()>& body) {
    if (geteuid() != 0) return body();
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return "(no pipe)";
    pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        passwd* nobody = getpwnam("nobody");
        uid_t uid = nobody ? nobody->pw_uid : 65534;
        gid_t gid = nobody ? nobody->pw_gid : 65534;
        std::string out = (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0) ? body()
                                                                                                  : "(could not drop)";
        (void)!write(pipe_fds[1], out.data(), out.size());
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return out;
}

}  // namespace tomel::testing
