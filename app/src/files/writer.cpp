#include "files/writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <future>
#include <thread>

#include "files/fileref.h"
#include "files/files.h"
#include "zirn/text.h"

namespace tomel {

namespace {

int sys_open(const char* p, int flags, mode_t mode) { return ::open(p, flags, mode); }

constexpr WriterCalls kSystemCalls{sys_open, ::write, ::fsync, ::close, ::rename};

struct Failure {
    IoKind kind;
    std::string description;
    bool moving;
};

Failure from_errno(int err, bool moving) { return {io_kind(err), io_description(err), moving}; }

std::string folder_of(const std::string& target) {
    std::string t = target;
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    size_t slash = t.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : t.substr(0, slash);
}

uint64_t now_ms() {
    auto t = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count());
}

// Taken when the program is loaded: files of ours older than this were left
// by an earlier process.
const uint64_t kProcessStartMs = now_ms();
uint64_t process_start_ms() { return kProcessStartMs; }
constexpr uint64_t kStartMarginMs = 2000;

}  // namespace

const WriterCalls& system_writer_calls() { return kSystemCalls; }

std::string write_failure_sentence(IoKind kind, const std::string& description, bool moving) {
    if (moving && (kind == IoKind::PermissionDenied || kind == IoKind::ResourceBusy ||
                   kind == IoKind::ExecutableFileBusy))
        return kFileInUse;
    switch (kind) {
        case IoKind::NotFound:
        case IoKind::NotADirectory: return kFolderGone;
        case IoKind::PermissionDenied: return kNotAllowed;
        case IoKind::ReadOnlyFilesystem: return kDiskReadOnly;
        case IoKind::StorageFull: return kDiskFull;
        default: return "The file could not be written (" + description + ").";
    }
}

namespace {

constexpr std::string_view kTempSuffix = ".tomel-part";

// "<folder>/" (empty for a bare name) and ".<file name>." of target's temporary files.
std::optional<std::pair<std::string, std::string>> temporary_parts(const std::string& target) {
    std::string t = target;
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    if (t.empty() || t == "/") return std::nullopt;
    size_t slash = t.rfind('/');
    std::string folder = slash == std::string::npos ? "" : t.substr(0, slash + 1);
    std::string name = zirn::utf8_lossy(last_component(target).value_or(""));
    return std::make_pair(std::move(folder), "." + name + ".");
}

}  // namespace

std::optional<std::string> temporary_path_for(const std::string& target, const std::string& id) {
    auto parts = temporary_parts(target);
    if (!parts) return std::nullopt;
    return parts->first + parts->second + id + std::string(kTempSuffix);
}

namespace {

// Writes all of bytes, or says why not.
std::optional<Failure> write_all(const WriterCalls& sys, int fd, std::string_view bytes) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = sys.write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return from_errno(errno, false);
        if (n == 0) return Failure{IoKind::Other, "the system accepted no bytes", false};
        done += static_cast<size_t>(n);
    }
    return std::nullopt;
}

// The first `length` bytes of `from` onto the end of `to`: by the system
// where it can copy between the two files, else through one buffer. Stops
// early where the source ends.
std::optional<Failure> copy_lead(const WriterCalls& sys, int from, int to, uint64_t length) {
    off_t in = 0;
    bool by_system = true;
    std::string buffer;
    while (static_cast<uint64_t>(in) < length) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length - in, uint64_t{1} << 30));
        if (by_system) {
            ssize_t n = ::copy_file_range(from, &in, to, nullptr, want, 0);
            if (n > 0) continue;
            if (n == 0) return std::nullopt;
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF &&
                errno != EPERM)
                return from_errno(errno, false);
            by_system = false;
            buffer.resize(size_t{1} << 20);
        }
        ssize_t n = ::pread(from, buffer.data(), std::min(want, buffer.size()), in);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return from_errno(errno, false);
        if (n == 0) return std::nullopt;
        if (auto failed = write_all(sys, to, std::string_view(buffer.data(), static_cast<size_t>(n)))) return failed;
        in += n;
    }
    return std::nullopt;
}

// A read-only view of a file's first bytes, unmapped when it goes.
struct MappedView {
    void* at = MAP_FAILED;
    size_t size = 0;
    MappedView(int fd, size_t length) : size(length) {
        if (length > 0) at = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    }
    MappedView(const MappedView&) = delete;
    MappedView& operator=(const MappedView&) = delete;
    ~MappedView() {
        if (at != MAP_FAILED) ::munmap(at, size);
    }
    bool ok() const { return size == 0 || at != MAP_FAILED; }
    std::string_view bytes() const {
        return at == MAP_FAILED ? std::string_view() : std::string_view(static_cast<const char*>(at), size);
    }
};

// A temporary file beside the target, open for writing, and what the target
// was before (its mode decides the new file's).
struct Temporary {
    std::string path;
    int fd = -1;
    bool exists = false;
    struct stat before {};
};

Result<Temporary> open_temporary(const std::string& target, FileAccess access, const WriterCalls& sys, int flags) {
    auto path = temporary_path_for(target, new_random_id());
    if (!path) return Result<Temporary>::fail(kNoFolder);
    Temporary t;
    t.path = std::move(*path);
    t.exists = ::stat(target.c_str(), &t.before) == 0;
    mode_t create_mode = access == FileAccess::Private || t.exists ? 0600 : 0666;
    t.fd = sys.open(t.path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (t.fd < 0) {
        Failure f = from_errno(errno, false);
        return Result<Temporary>::fail(write_failure_sentence(f.kind, f.description, false));
    }
    return Result<Temporary>::ok(std::move(t));
}

// Fails the write: the temporary file is closed and goes.
Result<WrittenFile> give_up(const WriterCalls& sys, const Temporary& t, std::string sentence) {
    sys.close(t.fd);
    ::unlink(t.path.c_str());
    return Result<WrittenFile>::fail(std::move(sentence));
}
Result<WrittenFile> give_up(const WriterCalls& sys, const Temporary& t, const Failure& f) {
    return give_up(sys, t, write_failure_sentence(f.kind, f.description, f.moving));
}

// Once every byte is flushed: the target's mode, the written file's size and
// time, the close, the check and the rename. After any failure the target is
// as it was and the temporary file is gone.
Result<WrittenFile> settle_temporary(const WriterCalls& sys, const Temporary& t, const std::string& target,
                                     FileAccess access, const WrittenCheck& confirm) {
    if (t.exists && access == FileAccess::Document) (void)::fchmod(t.fd, t.before.st_mode & 07777);
    std::optional<Failure> failure;
    struct stat written {};
    if (::fstat(t.fd, &written) != 0) failure = from_errno(errno, false);
    if (sys.close(t.fd) != 0 && !failure) failure = from_errno(errno, false);
    if (!failure && t.exists && (t.before.st_mode & 0222) == 0) failure = from_errno(EACCES, true);
    if (!failure && confirm) {
        if (std::optional<std::string> refused = confirm(t.path)) {
            ::unlink(t.path.c_str());
            return Result<WrittenFile>::fail(std::move(*refused));
        }
    }
    if (!failure && sys.rename(t.path.c_str(), target.c_str()) != 0) failure = from_errno(errno, true);
    if (failure) {
        ::unlink(t.path.c_str());
        return Result<WrittenFile>::fail(write_failure_sentence(failure->kind, failure->description, failure->moving));
    }
    return Result<WrittenFile>::ok({static_cast<uint64_t>(written.st_size), millis_since_1970(written.st_mtim)});
}

}  // namespace

Result<WrittenFile> write_file_after_lead(const std::string& target, int lead_fd, uint64_t lead_length,
                                          std::string_view piece, FileAccess access, const AppendFrom& then,
                                          const WholeCheck& check, const WriterCalls& sys) {
    // Read and write: the bytes written are mapped back for what follows them.
    Result<Temporary> opened = open_temporary(target, access, sys, O_RDWR);
    if (!opened) return Result<WrittenFile>::fail(opened.error());
    const Temporary& t = *opened;

    if (auto failed = copy_lead(sys, lead_fd, t.fd, lead_length)) return give_up(sys, t, *failed);
    if (auto failed = write_all(sys, t.fd, piece)) return give_up(sys, t, *failed);
    struct stat so_far {};
    if (::fstat(t.fd, &so_far) != 0) return give_up(sys, t, from_errno(errno, false));
    std::optional<std::string> refused;
    {
        MappedView written(t.fd, static_cast<size_t>(so_far.st_size));
        if (!written.ok()) return give_up(sys, t, from_errno(errno, false));
        const std::string last = then ? then(written.bytes()) : std::string();
        if (auto failed = write_all(sys, t.fd, last)) return give_up(sys, t, *failed);
        // The check reads what the system holds while it flushes it.
        auto flushed = std::async(std::launch::async, [&] { return sys.fsync(t.fd) == 0 ? 0 : errno; });
        if (check) refused = check(written.bytes(), last);
        if (int err = flushed.get()) return give_up(sys, t, from_errno(err, false));
    }
    if (refused) return give_up(sys, t, std::move(*refused));
    return settle_temporary(sys, t, target, access, {});
}

Result<WrittenFile> write_file_atomically(const std::string& target, std::string_view bytes, FileAccess access) {
    return write_file_atomically(target, std::span<const std::string_view>(&bytes, 1), access, kSystemCalls);
}

Result<WrittenFile> write_file_atomically(const std::string& target, std::string_view bytes, FileAccess access,
                                          const WriterCalls& calls) {
    return write_file_atomically(target, std::span<const std::string_view>(&bytes, 1), access, calls);
}

Result<WrittenFile> write_file_atomically(const std::string& target, std::span<const std::string_view> pieces,
                                          FileAccess access, const WriteConfirm& confirm) {
    return write_file_atomically(target, pieces, access, kSystemCalls, confirm);
}

Result<WrittenFile> write_file_atomically(const std::string& target, std::span<const std::string_view> pieces,
                                          FileAccess access, const WriterCalls& sys, const WriteConfirm& confirm) {
    WrittenCheck check;
    if (confirm) check = [&confirm](const std::string&) { return confirm(); };
    return write_file_atomically(target, pieces, access, sys, check);
}

Result<WrittenFile> write_file_atomically(const std::string& target, std::span<const std::string_view> pieces,
                                          FileAccess access, const WriterCalls& sys, const WrittenCheck& confirm) {
    Result<Temporary> opened = open_temporary(target, access, sys, O_WRONLY);
    if (!opened) return Result<WrittenFile>::fail(opened.error());
    const Temporary& t = *opened;
    for (std::string_view bytes : pieces)
        if (auto failed = write_all(sys, t.fd, bytes)) return give_up(sys, t, *failed);
    if (sys.fsync(t.fd) != 0) return give_up(sys, t, from_errno(errno, false));
    return settle_temporary(sys, t, target, access, confirm);
}

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

Result<FolderLock> lock_folder_of(const std::string& target, std::chrono::milliseconds wait) {
    std::string folder = folder_of(target);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Result<FolderLock>::ok(FolderLock());
    FolderLock lock(fd);
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Result<FolderLock>::ok(std::move(lock));
        if (errno != EWOULDBLOCK && errno != EINTR) return Result<FolderLock>::ok(FolderLock());
        if (std::chrono::steady_clock::now() >= until) return Result<FolderLock>::fail(kFolderBusy);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void remove_stale_temporaries(const std::string& target) {
    auto parts = temporary_parts(target);
    if (!parts) return;
    const std::string& prefix = parts->second;
    constexpr std::string_view suffix = kTempSuffix;
    const std::string folder = folder_of(target);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name.size() != prefix.size() + 32 + suffix.size() || name.substr(0, prefix.size()) != prefix ||
            name.substr(prefix.size() + 32) != suffix)
            continue;
        std::string_view hex = name.substr(prefix.size(), 32);
        if (!std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            continue;
        std::string path = folder + "/" + std::string(name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // File times come from the kernel's coarse clock, which can lag the clock read at start:
        // a file written just after this process started may look a little older than it.
        if (millis_since_1970(st.st_mtim) + kStartMarginMs >= process_start_ms()) continue;
        ::unlink(path.c_str());
    }
    ::closedir(dir);
}

}  // namespace tomel
