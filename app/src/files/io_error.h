// The one table from errno to the kinds of I/O failure the application tells
// apart, with the short lower-case text of each kind ("entity not found",
// "permission denied") that messages carry in parentheses, and the full
// description ("No such file or directory (os error 2)") where a message
// carries the system's whole text. Pure functions; nothing fails.
#pragma once

#include <string>

namespace tomel {

enum class IoKind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    Interrupted,
    InvalidInput,
    WouldBlock,
    TimedOut,
    StorageFull,
    ReadOnlyFilesystem,
    IsADirectory,
    NotADirectory,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    FilesystemLoop,
    InvalidFilename,
    CrossesDevices,
    OutOfMemory,
    DirectoryNotEmpty,
    NotSeekable,
    TooManyLinks,
    BrokenPipe,
    Unsupported,
    InputOutput,
    UnexpectedEof,  // never from errno: a read that ended early
    Other,
};

IoKind io_kind(int err);
const char* io_kind_text(IoKind kind);

// The short text of errno's kind.
std::string io_reason(int err);

// The system's message for errno with its code: "<message> (os error N)".
std::string io_description(int err);

}  // namespace tomel
