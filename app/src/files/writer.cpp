#include "files/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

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

std::optional<std::string> temporary_path_for(const std::string& target, const std::string& id) {
    std::string t = target;
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    if (t.empty() || t == "/") return std::nullopt;
    size_t slash = t.rfind('/');
    std::string folder = slash == std::string::npos ? "" : t.substr(0, slash + 1);
    std::string name = zirn::utf8_lossy(last_component(target).value_or(""));
    return folder + "." + name + "." + id + ".tomel-part";
}

Result<WrittenFile> write_file_atomically(const std::string& target, std::string_view bytes, FileAccess access) {
    return write_file_atomically(target, bytes, access, kSystemCalls);
}

Result<WrittenFile> write_file_atomically(const std::string& target, std::string_view bytes, FileAccess access,
                                          const WriterCalls& sys) {
    auto temp = temporary_path_for(target, new_random_id());
    if (!temp) return Result<WrittenFile>::fail(kNoFolder);

    struct stat before {};
    bool exists = ::stat(target.c_str(), &before) == 0;
    mode_t create_mode = access == FileAccess::Private || exists ? 0600 : 0666;

    int fd = sys.open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (fd < 0) {
        Failure f = from_errno(errno, false);
        return Result<WrittenFile>::fail(write_failure_sentence(f.kind, f.description, false));
    }

    std::optional<Failure> failure;
    for (size_t done = 0; done < bytes.size() && !failure;) {
        ssize_t n = sys.write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            failure = from_errno(errno, false);
        else if (n == 0)
            failure = Failure{IoKind::Other, "the system accepted no bytes", false};
        else
            done += static_cast<size_t>(n);
    }
    if (!failure && sys.fsync(fd) != 0) failure = from_errno(errno, false);
    if (!failure && exists && access == FileAccess::Document) (void)::fchmod(fd, before.st_mode & 07777);
    if (sys.close(fd) != 0 && !failure) failure = from_errno(errno, false);
    if (!failure && exists && (before.st_mode & 0222) == 0) failure = from_errno(EACCES, true);
    if (!failure && sys.rename(temp->c_str(), target.c_str()) != 0) failure = from_errno(errno, true);
    if (failure) {
        ::unlink(temp->c_str());
        return Result<WrittenFile>::fail(write_failure_sentence(failure->kind, failure->description, failure->moving));
    }

    struct stat after {};
    if (::stat(target.c_str(), &after) != 0) return Result<WrittenFile>::fail(io_description(errno));
    return Result<WrittenFile>::ok({static_cast<uint64_t>(after.st_size), millis_since_1970(after.st_mtim)});
}

}  // namespace tomel
