/*
 * Sends each operation on a FileRef either to the file system, for a path, or to the default
 * content provider, for an address.
 */
#include "files/fileref_ops.h"

#include <sys/stat.h>

#include "files/content.h"
#include "files/fileref.h"

namespace tomel {

bool file_ref_is_file(const FileRef& ref) {
    if (ref.is_content_address()) return false;
    struct stat st {};
    // Whatever is not a folder counts, so a FIFO or a device passes too.
    return ::stat(ref.text.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::string> read_whole_file(const FileRef& ref) {
    if (ref.is_content_address()) return read_content_whole(ref.text);
    std::string out;
    if (int err = read_path_whole(ref.text, out)) return Result<std::string>::fail(cannot_read(err));
    return Result<std::string>::ok(std::move(out));
}

Result<WrittenFile> write_file_ref(const FileRef& ref, std::string_view bytes, FileAccess access) {
    if (!ref.is_content_address()) return write_file_atomically(ref.text, bytes, access);
    if (auto failed = write_content_copy(ref.text, bytes)) return Result<WrittenFile>::fail(*failed);
    // bytes.size() is the size stored, since the copy succeeds only after reading back equal.
    return Result<WrittenFile>::ok(WrittenFile{bytes.size(), 0});
}

}  // namespace tomel
