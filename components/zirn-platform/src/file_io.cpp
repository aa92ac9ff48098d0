#include "zirn/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zirn {

std::optional<std::string> read_whole_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            errno = err;
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return bytes;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return errno = EIO, false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::optional<std::string> keep_damaged_copy(const std::string& path, std::string_view bytes) {
    for (int n = 1; n < 1000; ++n) {
        std::string aside = path + ".damaged" + (n == 1 ? "" : "-" + std::to_string(n));
        int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return std::nullopt;
        bool ok = write_all(fd, bytes) && fsync(fd) == 0;
        int err = errno;
        close(fd);
        if (!ok) {
            unlink(aside.c_str());
            errno = err;
            return std::nullopt;
        }
        return aside;
    }
    errno = EEXIST;
    return std::nullopt;
}

}  // namespace zirn
