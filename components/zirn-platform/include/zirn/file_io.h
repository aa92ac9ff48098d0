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

}  // namespace zirn
