// Whole-file reads and complete writes on plain descriptors, as the
// components' small files need them. Interrupted calls are retried.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zirn {

// The file's bytes; none, with errno set, when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::string& path);

// Writes every byte; false, with errno set (EIO when the disk takes none).
bool write_all(int fd, std::string_view bytes);

// Keeps the bytes of a file that could not be read beside it, as
// "<path>.damaged", else "<path>.damaged-2", "-3", … (never over an earlier
// copy), created 0600 and flushed. The copy's path; none, with errno set.
std::optional<std::string> keep_damaged_copy(const std::string& path, std::string_view bytes);

}  // namespace zirn
