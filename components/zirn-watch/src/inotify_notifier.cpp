// The folder change notifier on inotify. One watch per folder; the thread
// waits on the inotify descriptor and an eventfd that tells it to stop.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "zirn/folder_notifier.h"

namespace zirn {

namespace {

// Attribute changes count: setting a file's time without writing it is a change of stamp.
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class InotifyNotifier final : public FolderNotifier {
public:
    InotifyNotifier(int inotify_fd, int stop_fd, NotifierHandler handler)
        : fd_(inotify_fd), stop_fd_(stop_fd), handler_(std::move(handler)) {}

    void start() {
        thread_ = std::thread([this] { run(); });
        pthread_setname_np(thread_.native_handle(), "zirn-notify");
    }

    ~InotifyNotifier() override {
        if (thread_.joinable()) {
            uint64_t one = 1;
            while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
            }
            thread_.join();
        }
        ::close(fd_);
        ::close(stop_fd_);
    }

    bool watch(const std::string& folder) override {
        std::lock_guard<std::mutex> hold(mu_);
        if (by_folder_.count(folder)) return true;
        int wd = inotify_add_watch(fd_, folder.c_str(), kMask);
        if (wd < 0) return false;
        // Two paths to one folder (a bind mount) get the same descriptor.
        by_wd_[wd].push_back(folder);
        by_folder_[folder] = wd;
        return true;
    }

    void unwatch(const std::string& folder) override {
        std::lock_guard<std::mutex> hold(mu_);
        auto it = by_folder_.find(folder);
        if (it == by_folder_.end()) return;
        int wd = it->second;
        by_folder_.erase(it);
        auto& folders = by_wd_[wd];
        folders.erase(std::remove(folders.begin(), folders.end(), folder), folders.end());
        if (folders.empty()) {
            by_wd_.erase(wd);
            inotify_rm_watch(fd_, wd);
        }
    }

private:
    void run() {
        alignas(struct inotify_event) char buffer[64 * 1024];
        for (;;) {
            struct pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                handler_(NotifierError{std::string("the notifier cannot wait (") + std::strerror(errno) + ")"});
                return;
            }
            if (fds[1].revents) return;
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                handler_(NotifierError{std::string("the notifier cannot read (") + std::strerror(errno) + ")"});
                return;
            }
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const struct inotify_event*>(buffer + at);
                at += ssize_t(sizeof(struct inotify_event) + ev->len);
                deliver(*ev);
            }
        }
    }

    void deliver(const struct inotify_event& ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            handler_(NotifierError{"the notifier lost events"});
            return;
        }
        FolderEvent out;
        std::vector<std::string> folders;
        {
            std::lock_guard<std::mutex> hold(mu_);
            auto it = by_wd_.find(ev.wd);
            if (it == by_wd_.end()) return;
            folders = it->second;
            if (ev.mask & IN_IGNORED) {
                // The system dropped the watch (the folder is gone).
                for (const auto& f : folders) by_folder_.erase(f);
                by_wd_.erase(it);
                return;
            }
        }
        if (ev.mask & IN_CREATE) {
            out.kind = EventKind::create;
        } else if (ev.mask & (IN_DELETE | IN_DELETE_SELF)) {
            out.kind = EventKind::remove;
        } else if (ev.mask & IN_CLOSE_WRITE) {
            out.kind = EventKind::access;
            out.access = AccessKind::close;
            out.mode = AccessMode::write;
        } else if (ev.mask & (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) {
            out.kind = EventKind::modify;
        } else {
            out.kind = EventKind::other;
        }
        std::string name = ev.len ? std::string(ev.name, strnlen(ev.name, ev.len)) : std::string();
        for (const auto& folder : folders) {
            if (name.empty()) out.paths.push_back(folder);
            else out.paths.push_back(folder.empty() || folder.back() != '/' ? folder + "/" + name : folder + name);
        }
        handler_(out);
    }

    int fd_;
    int stop_fd_;
    NotifierHandler handler_;
    std::thread thread_;
    std::mutex mu_;
    std::map<int, std::vector<std::string>> by_wd_;
    std::map<std::string, int> by_folder_;
};

}  // namespace

std::unique_ptr<FolderNotifier> create_inotify_notifier(NotifierHandler handler) {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    int stop = eventfd(0, EFD_CLOEXEC);
    if (stop < 0) {
        ::close(fd);
        return nullptr;
    }
    auto notifier = std::make_unique<InotifyNotifier>(fd, stop, std::move(handler));
    try {
        notifier->start();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return notifier;
}

}  // namespace zirn
