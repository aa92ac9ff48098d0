/*
 * Reads files by path with plain system calls, whole or as a capped range, and takes paths apart
 * for display. The path functions work on the text alone: they touch no file and resolve neither
 * links nor "..". Reads open the file without waiting, take its size from the open descriptor and
 * loop until they have their bytes, since one read may give fewer than asked. Content addresses
 * are handed to read_content_range or turned down.
 */
#include "files/fileref.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "files/content.h"
#include "files/io_error.h"
#include "zirn/text.h"

namespace tomel {

std::string cannot_read(int err) { return "the file cannot be read (" + io_reason(err) + ")"; }

uint64_t millis_since_1970(const struct timespec& t) {
    // A negative second count would wrap to a huge number in the unsigned conversion below.
    if (t.tv_sec < 0) return 0;
    // Parts of a millisecond are cut off: 2 s and 345678901 ns give 2345.
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

FileRef file_ref_from_string(std::string text) {
    if (text.size() >= 10 && text.rfind("content://", 0) == 0 && zirn::utf8_shape(text) == zirn::Utf8Shape::Valid)
        return FileRef::content_address(std::move(text));
    return FileRef::path(std::move(text));
}

std::optional<std::string> last_component(const std::string& path) {
    std::string t = path;
    // The endings can alternate, so both are tried until neither fits: "/a/b/./" becomes "/a/b/.",
    // then "/a/b", whose last component is "b". A lone "/" is kept.
    for (;;) {
        if (t.size() > 1 && t.back() == '/')
            t.pop_back();
        else if (t.size() >= 2 && t.compare(t.size() - 2, 2, "/.") == 0)
            t.resize(t.size() - 2);
        else
            break;
    }
    size_t slash = t.rfind('/');
    std::string last = slash == std::string::npos ? t : t.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return last;
}

std::string file_name_of(const std::string& path) { return zirn::utf8_lossy(last_component(path).value_or(path)); }

std::string suggested_file_name(const FileRef& ref) {
    return ref.is_content_address() ? "Document.pdf" : file_name_of(ref.text);
}

int open_for_reading(const std::string& path) {
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps
    // the descriptor out of programs started later.
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

namespace {

// Anonymous memory of a large buffer in 2 MiB pages where the system gives
// them on request: a 200 MB document otherwise takes 50,000 page faults.
void ask_for_large_pages(std::string& out) {
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    // The start is rounded up and the end down, so only whole 2 MiB pages inside the buffer are
    // named. A buffer from 5 MiB to 14 MiB gives 6 to 14; one holding no whole page gives nothing.
    const uintptr_t from = (reinterpret_cast<uintptr_t>(out.data()) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(out.data()) + out.capacity()) & ~(kHuge - 1);
    // The result is ignored because this is only a hint; ordinary pages serve as well.
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

// One buffer of the file's size, read into in place: a large document is
// neither copied through a small buffer nor grown. A file that grows while
// read is read to its end; one cut short gives what is there (never a fault,
// as a mapping would).
int read_path_whole(const std::string& path, std::string& out) {
    Fd f{open_for_reading(path)};
    if (f.fd < 0) return errno;
    struct stat st {};
    const size_t expected = ::fstat(f.fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    out.clear();
    if (expected >= (size_t{8} << 20)) {
        // The order matters: resize below writes zeros and so touches the pages, and the advice
        // has to be in place before that.
        out.reserve(expected);
        ask_for_large_pages(out);
    }
    out.resize(expected);
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // errno is copied into the return value before f's destructor runs, so closing cannot
        // replace it.
        if (n < 0) return errno;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    // Fewer bytes than expected means the end was already met. Otherwise reading goes on: with
    // 1000 expected and 1500 now present, the loop below appends the other 500.
    if (got < expected) return 0;
    // The size was a guess (zero for special files) or the file grew.
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        out.append(buf, static_cast<size_t>(n));
    }
}

Result<std::string> read_file_capped(const FileRef& ref, uint64_t start, uint64_t length) {
    // The cap is applied here because read_content_range sets no limit of its own on the length.
    if (ref.is_content_address())
        return read_content_range(ref.text, start, std::min(length, kReadCap));
    Fd f{open_for_reading(ref.text)};
    if (f.fd < 0) return Result<std::string>::fail(cannot_read(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return Result<std::string>::fail(io_description(errno));
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // Has to precede the subtraction below, which would wrap for a start past the end.
    if (start >= size) return Result<std::string>::ok({});
    // start + length is never formed, so a huge length cannot overflow. A 20 MiB file read from 18
    // MiB with length 4 MiB gives 2 MiB.
    uint64_t n = std::min({length, size - start, kReadCap});
    if (::lseek(f.fd, static_cast<off_t>(start), SEEK_SET) < 0) return Result<std::string>::fail(io_description(errno));
    std::string out(static_cast<size_t>(n), '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(f.fd, out.data() + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Result<std::string>::fail(cannot_read(errno));
        // The file shrank after its size was taken. This is a failure here, whereas
        // read_path_whole returns what it got.
        if (r == 0) return Result<std::string>::fail(std::string("the file cannot be read (") +
                                                     io_kind_text(IoKind::UnexpectedEof) + ")");
        got += static_cast<size_t>(r);
    }
    return Result<std::string>::ok(std::move(out));
}

Result<uint64_t> file_size_of(const FileRef& ref) {
    if (ref.is_content_address()) return Result<uint64_t>::fail(kNoContentAddress);
    struct stat st {};
    if (::stat(ref.text.c_str(), &st) != 0)
        return Result<uint64_t>::fail("it cannot be read (" + io_reason(errno) + ")");
    return Result<uint64_t>::ok(static_cast<uint64_t>(st.st_size));
}

namespace {

void drop_trailing_separators(std::string& t) {
    while (t.size() > 1 && t.back() == '/') t.pop_back();
}

}  // namespace

std::optional<std::string> parent_path_of(const std::string& path) {
    std::string t = path;
    for (;;) {
        drop_trailing_separators(t);
        if (t.size() >= 2 && t.compare(t.size() - 2, 2, "/.") == 0)
            t.resize(t.size() - 2);
        else
            break;
    }
    if (t.empty() || t == "/") return std::nullopt;
    size_t slash = t.rfind('/');
    // Empty text, unlike none, says that the path is a bare name with no folder written.
    if (slash == std::string::npos) return std::string();
    std::string parent = slash == 0 ? "/" : t.substr(0, slash);
    // Doubled slashes leave one behind: "/a//b" is first cut to "/a/".
    drop_trailing_separators(parent);
    return parent;
}

std::string place_of(const std::string& path) {
    std::optional<std::string> parent = parent_path_of(path);
    if (!parent) return {};
    std::string text = zirn::utf8_lossy(*parent);
    const char* env = std::getenv("HOME");
    // The folder text has had invalid bytes replaced, so a HOME with such bytes could not be
    // compared with it.
    if (!env || zirn::utf8_shape(env) != zirn::Utf8Shape::Valid) return text;
    std::string home = env;
    drop_trailing_separators(home);
    // With "/" as home, the root folder itself would be shown as "~".
    if (home.empty() || home == "/") return text;
    if (text.compare(0, home.size(), home) != 0) return text;
    if (text.size() > home.size() && text[home.size()] != '/') return text;
    // For HOME "/home/ann", "/home/ann/Books/x.pdf" gives "~/Books", and a file directly in it
    // gives "~".
    return "~" + text.substr(home.size());
}

}  // namespace tomel
