// A FileRef's display name and the two bounded reads every document command
// uses on it. No locks; each call opens and closes the file itself. Failures
// are the texts the page is shown: "the file cannot be read (<reason>)" with
// the short kind of the system's error (io_error.h), or the system's full
// description where the metadata or a seek fails.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/state.h"

namespace tomel {

inline constexpr uint64_t kReadCap = 16u << 20;  // largest read per call

// Valid UTF-8 beginning "content://" is a content address; any other text a path.
FileRef file_ref_from_string(std::string text);

// The path's last component, ignoring trailing "/" and "/."; none for "/",
// "", or a path ending in "..".
std::optional<std::string> last_component(const std::string& path);

// The path without its last component: none for a root or an empty path,
// empty text for a bare name.
std::optional<std::string> parent_path_of(const std::string& path);

// The folder of a path for display, the home folder shown as "~" when the
// folder is HOME or lies under it (a whole component: /home/anna is not under
// /home/ann). Empty for a path without a parent.
std::string place_of(const std::string& path);

// The last component as text (U+FFFD for invalid bytes), or the whole path
// converted so when it has none.
std::string file_name_of(const std::string& path);

// The display name: file_name_of for a path, "Document.pdf" for a content address.
std::string suggested_file_name(const FileRef& ref);

// Bytes [start, start + length), clamped to the file's end and to kReadCap.
// A start at or past the end answers no bytes.
Result<std::string> read_file_capped(const FileRef& ref, uint64_t start, uint64_t length);

// The size from the metadata of the path, following links.
Result<uint64_t> file_size_of(const FileRef& ref);

// Opens for reading without blocking on a FIFO or device; -1 with errno set.
int open_for_reading(const std::string& path);

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Every byte of the file at path into out: 0, or the errno of the failure.
int read_path_whole(const std::string& path, std::string& out);

// "the file cannot be read (<short kind of err>)".
std::string cannot_read(int err);

// A file time in milliseconds since 1970; 0 for a time before.
uint64_t millis_since_1970(const struct timespec& t);

}  // namespace tomel
