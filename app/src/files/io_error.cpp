#include "files/io_error.h"

#include <cerrno>
#include <cstring>

namespace tomel {

IoKind io_kind(int err) {
    switch (err) {
        case ENOENT: return IoKind::NotFound;
        case EACCES:
        case EPERM: return IoKind::PermissionDenied;
        case EEXIST: return IoKind::AlreadyExists;
        case EINTR: return IoKind::Interrupted;
        case EINVAL: return IoKind::InvalidInput;
        case EAGAIN: return IoKind::WouldBlock;
        case ETIMEDOUT: return IoKind::TimedOut;
        case ENOSPC:
        case EDQUOT: return IoKind::StorageFull;
        case EROFS: return IoKind::ReadOnlyFilesystem;
        case EISDIR: return IoKind::IsADirectory;
        case ENOTDIR: return IoKind::NotADirectory;
        case EFBIG: return IoKind::FileTooLarge;
        case EBUSY: return IoKind::ResourceBusy;
        case ETXTBSY: return IoKind::ExecutableFileBusy;
        case ELOOP: return IoKind::FilesystemLoop;
        case ENAMETOOLONG: return IoKind::InvalidFilename;
        case EXDEV: return IoKind::CrossesDevices;
        case ENOMEM: return IoKind::OutOfMemory;
        case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
        case ESPIPE: return IoKind::NotSeekable;
        case EMLINK: return IoKind::TooManyLinks;
        case EPIPE: return IoKind::BrokenPipe;
        case ENOSYS:
        case EOPNOTSUPP: return IoKind::Unsupported;
        case EIO: return IoKind::InputOutput;
        default: return IoKind::Other;
    }
}

const char* io_kind_text(IoKind kind) {
    switch (kind) {
        case IoKind::NotFound: return "entity not found";
        case IoKind::PermissionDenied: return "permission denied";
        case IoKind::AlreadyExists: return "entity already exists";
        case IoKind::Interrupted: return "operation interrupted";
        case IoKind::InvalidInput: return "invalid input parameter";
        case IoKind::WouldBlock: return "operation would block";
        case IoKind::TimedOut: return "timed out";
        case IoKind::StorageFull: return "no storage space";
        case IoKind::ReadOnlyFilesystem: return "read-only filesystem or storage medium";
        case IoKind::IsADirectory: return "is a directory";
        case IoKind::NotADirectory: return "not a directory";
        case IoKind::FileTooLarge: return "file too large";
        case IoKind::ResourceBusy: return "resource busy";
        case IoKind::ExecutableFileBusy: return "executable file busy";
        case IoKind::FilesystemLoop: return "filesystem loop or indirection limit";
        case IoKind::InvalidFilename: return "invalid filename";
        case IoKind::CrossesDevices: return "cross-device link or rename";
        case IoKind::OutOfMemory: return "out of memory";
        case IoKind::DirectoryNotEmpty: return "directory not empty";
        case IoKind::NotSeekable: return "seek on unseekable file";
        case IoKind::TooManyLinks: return "too many links";
        case IoKind::BrokenPipe: return "broken pipe";
        case IoKind::Unsupported: return "unsupported";
        case IoKind::InputOutput: return "input/output error";
        case IoKind::UnexpectedEof: return "unexpected end of file";
        case IoKind::Other: return "other error";
    }
    return "other error";
}

std::string io_reason(int err) { return io_kind_text(io_kind(err)); }

std::string io_description(int err) {
    char buf[256];
    // The GNU strerror_r returns the text, which may not be buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace tomel
