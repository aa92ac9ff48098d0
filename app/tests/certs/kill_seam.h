// Writes killed part-way: the writer's system calls with a rename that kills
// the process at the n-th call, for a child made with fork, and the files a
// killed child left made to look as an earlier run's.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "files/writer.h"

namespace tomel::testing {

inline int& renames_before_kill() {
    static int n = 0;
    return n;
}

inline int rename_or_die(const char* from, const char* to) {
    if (--renames_before_kill() == 0) ::kill(::getpid(), SIGKILL);
    return std::rename(from, to);
}

// The writer's calls, killing the process at rename n (counting from 1).
inline WriterCalls dying_at_rename(int n) {
    renames_before_kill() = n;
    WriterCalls calls = system_writer_calls();
    calls.rename = rename_or_die;
    return calls;
}

// Runs body in a child; true when the child died of SIGKILL.
inline bool killed_in_child(const std::function<void()>& body) {
    pid_t child = ::fork();
    if (child == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Every file of folder an hour older: what the killed child left then
// counts as left by an earlier process, as at the next start.
inline void as_left_by_an_earlier_run(const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.'))
            ::utimensat(AT_FDCWD, (folder + "/" + e->d_name).c_str(), times, AT_SYMLINK_NOFOLLOW);
    ::closedir(d);
}

}  // namespace tomel::testing
