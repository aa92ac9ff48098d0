#include "fileref_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "content.h"
#include "fileref.h"
#include "io_error.h"

namespace tomel {

bool file_ref_is_file(const FileRef& ref) {
    if (ref.is_content_address()) return false;
    struct stat st {};
    return ::stat(ref.text.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::string> read_whole_file(const FileRef& ref) {
    if (ref.is_content_address()) return read_content_whole(ref.text);
    auto cannot = [](int err) { return Result<std::string>::fail("the file cannot be read (" + io_reason(err) + ")"); };
    int fd = open_for_reading(ref.text);
    if (fd < 0) return cannot(errno);
    struct stat st {};
    std::string out;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return cannot(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return Result<std::string>::ok(std::move(out));
}

Result<WrittenFile> write_file_ref(const FileRef& ref, std::string_view bytes) {
    if (!ref.is_content_address()) return write_file_atomically(ref.text, bytes, FileAccess::Document);
    if (auto failed = write_content_copy(ref.text, bytes)) return Result<WrittenFile>::fail(*failed);
    return Result<WrittenFile>::ok(WrittenFile{bytes.size(), 0});
}

}  // namespace tomel
