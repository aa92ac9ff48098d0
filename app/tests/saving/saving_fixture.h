// What the saving and draft tests share: a private data folder, a window's
// state with a watcher that checks only when asked, a save dialog that
// answers what the test says, and PDFs opened the way opening records them.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../command_harness.h"
#include "../pdf_fixture.h"
#include "bases.h"
#include "config.h"
#include "files.h"
#include "fingerprint.h"
#include "zirn/watcher.h"

namespace saving_test {

using tomel::testing::err;
using tomel::testing::error_of;

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A folder of the test's own; XDG_DATA_HOME points into it while it lives,
// so drafts never reach the user's data folder.
class DataHome {
public:
    DataHome() {
        char t[] = "/tmp/tomel-saving-XXXXXX";
        root_ = mkdtemp(t) ? t : "";
        if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
        setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    }
    ~DataHome() {
        if (old_) setenv("XDG_DATA_HOME", old_->c_str(), 1);
        else unsetenv("XDG_DATA_HOME");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::string& root() const { return root_; }
    std::string recovery() const { return root_ + "/data/" + tomel::build_app_id() + "/recovery"; }
    // A folder for documents beside the data folder.
    std::string docs() const {
        std::filesystem::create_directories(root_ + "/docs");
        return root_ + "/docs";
    }

private:
    std::string root_;
    std::optional<std::string> old_;
};

// Answers every save dialog with `answer` (a place, "" for a cancel, none
// for a facility that closed) and keeps what it was asked.
class FakeDialogs : public shell::Dialogs {
public:
    std::optional<std::vector<shell::Place>> open(const shell::OpenDialog&) override {
        return std::vector<shell::Place>{};
    }
    std::optional<shell::Place> save(const shell::SaveDialog& d) override {
        std::lock_guard l(mu_);
        asked_.push_back(d);
        return answer_;
    }
    void answer(std::optional<shell::Place> a) {
        std::lock_guard l(mu_);
        answer_ = std::move(a);
    }
    std::vector<shell::SaveDialog> asked() {
        std::lock_guard l(mu_);
        return asked_;
    }

private:
    std::mutex mu_;
    std::optional<shell::Place> answer_ = shell::Place();
    std::vector<shell::SaveDialog> asked_;
};

// A window's state: every state object, a watcher without a notifier or a
// poll worth waiting for (it checks when the test asks), and the dialogs.
struct Desk {
    DataHome data;
    FakeDialogs dialogs;
    std::mutex told_mu;
    std::vector<std::pair<std::string, zirn::FileChangeKind>> told;  // what the watcher reported
    tomel::testing::Harness h{false};
    tomel::Files* files = nullptr;
    tomel::Bases* bases = nullptr;
    tomel::Watcher* watcher = nullptr;

    Desk() {
        auto& s = h.app.state;
        files = &s.manage(std::make_unique<tomel::Files>());
        bases = &s.manage(std::make_unique<tomel::Bases>());
        s.manage(std::make_unique<tomel::Sidecars>());
        s.manage(std::make_unique<tomel::Certs>());
        s.manage(std::make_unique<tomel::Pending>());
        s.manage(std::make_unique<tomel::Vault>());
        s.manage(std::make_unique<tomel::PendingSignInState>());
        zirn::WatcherOptions quiet;
        quiet.poll_interval = std::chrono::hours(1);
        quiet.make_notifier = [](zirn::NotifierHandler) { return std::unique_ptr<zirn::FolderNotifier>(); };
        quiet.settle.step = std::chrono::milliseconds(10);
        watcher = &s.manage(zirn::start_watcher(
            [this](const std::string& id, zirn::FileChangeKind k) {
                std::lock_guard l(told_mu);
                told.emplace_back(id, k);
            },
            quiet));
        h.app.dialogs = &dialogs;
    }

    // Registers the file and records its base as opening does; watched unless told not to.
    std::string open(const std::string& path, bool watched = true) {
        auto chosen = tomel::register_open_file(*files, tomel::FileRef::path(path));
        EXPECT_TRUE(chosen) << chosen.error();
        auto pass = tomel::fingerprint_file(tomel::FileRef::path(path));
        EXPECT_TRUE(pass) << pass.error();
        {
            auto held = bases->mu.lock();
            tomel::record_base(*bases, chosen->id, *pass);
        }
        if (watched) EXPECT_EQ(zirn::watch_document(*watcher, chosen->id, path), std::nullopt);
        return chosen->id;
    }

    tomel::DocumentBase base_of(const std::string& id) {
        auto held = bases->mu.lock();
        return bases->map.at(id);
    }

    shell::Answer save(const std::string& id, const std::string& bytes) {
        return h.call("save_pdf", bytes, true, {{"tomel-id", id}});
    }
};

// A one-page PDF with a classic table and an Info dictionary, as a file the
// window opens.
inline std::string classic_document() {
    std::vector<fixture::Obj> objs{{1, "<</Type /Catalog /Pages 2 0 R>>"}};
    for (const fixture::Obj& o : fixture::page_objects()) objs.push_back(o);
    objs.push_back({5, "<</Title (Report) /Producer (Old Maker)>>"});
    return fixture::classic_pdf(objs, "/Root 1 0 R /Info 5 0 R /ID [<0A0B><0A0B>]");
}

// The same page with its objects in an object stream and a cross-reference stream.
inline std::string xref_stream_document() {
    return fixture::xref_stream_pdf({fixture::page_objects()[2]},
                                    {{1, "<</Type /Catalog /Pages 2 0 R>>"}, fixture::page_objects()[0],
                                     fixture::page_objects()[1], {5, "<</Title (Streams)>>"}},
                                    "/Root 1 0 R /Info 5 0 R /ID [<AA><BB>]");
}

// What the page's renderer sends: the opened bytes and one update with a note
// on the page (classic table; `size` is the file's object count before it).
inline std::string with_page_update(const std::string& opened, int size, const std::string& root_and_info) {
    return fixture::append_classic(
        opened,
        {{size, "<</Type /Annot /Subtype /Text /Rect [10 10 30 30] /Contents (A note)>>"},
         {3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Annots [" + std::to_string(size) +
                 " 0 R]>>"}},
        size + 1, root_and_info);
}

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

}  // namespace saving_test
