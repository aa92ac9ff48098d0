// Files a Markdown document names: pictures it shows and Markdown files it
// links to. A path from the document is confined by comparing canonical
// paths (realpath resolves every ".." and every link), and the file is then
// opened without following a link in its last component, so what is read is
// the file that was checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "files/io_error.h"
#include "files/kinds.h"
#include "markdown/markdown.h"
#include "zirn/text.h"

namespace tomel {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The parent of a path, as text: "" for a bare name (the working folder),
// none for "/" and for "".
std::optional<std::string> parent_of(const std::string& path) {
    size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return std::string();
    size_t keep = slash;
    while (keep > 0 && path[keep - 1] == '/') --keep;
    return keep == 0 ? std::string("/") : path.substr(0, keep);
}

std::string join(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::optional<std::string> canonical(const std::string& path) {
    char* resolved = realpath(path.empty() ? "." : path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    free(resolved);
    return out;
}

bool inside(const std::string& target, const std::string& root) {
    if (root == "/") return true;
    return target == root || (target.size() > root.size() && target.compare(0, root.size(), root) == 0 &&
                              target[root.size()] == '/');
}

// The text after the last "." of the last component; none for a name that
// only begins with ".".
std::string extension_of(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return ext;
}

bool is_picture_extension(const std::string& ext) {
    for (const char* p : {"png", "jpg", "jpeg", "gif", "webp", "svg", "avif", "bmp", "ico"})
        if (ext == p) return true;
    return false;
}

// A repository's pictures may be shown from anywhere in it: the nearest
// folder from the document's up that holds a ".git" entry.
std::string picture_root(const std::string& folder) {
    std::optional<std::string> dir = folder;
    while (dir) {
        struct stat st;
        if (lstat(join(*dir, ".git").c_str(), &st) == 0) return *dir;
        if (dir->empty() || *dir == "/") break;
        dir = parent_of(*dir);
    }
    return folder;
}

Result<std::string> read_picture(const std::string& target, const std::string& path) {
    int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return Result<std::string>::fail(io_description(errno));
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0) return Result<std::string>::fail(io_description(errno));
    if (static_cast<uint64_t>(st.st_size) > kMarkdownMaxPicture)
        return Result<std::string>::fail(path + " is too large to show");
    std::string bytes;
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            // It may have grown since fstat: keep reading, within the cap.
            if (bytes.size() > kMarkdownMaxPicture) return Result<std::string>::fail(path + " is too large to show");
            bytes.resize(std::max<size_t>(bytes.size() * 2, 4096));
        }
        ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Result<std::string>::fail(io_description(errno));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > kMarkdownMaxPicture) return Result<std::string>::fail(path + " is too large to show");
    bytes.resize(got);
    return Result<std::string>::ok(std::move(bytes));
}

}  // namespace

std::string percent_decode_link(std::string_view link) {
    std::string bytes;
    bytes.reserve(link.size());
    for (size_t i = 0; i < link.size(); ++i) {
        if (link[i] == '%' && i + 2 < link.size()) {
            int hi = hex_value(link[i + 1]), lo = hex_value(link[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        bytes += link[i];
    }
    return zirn::utf8_lossy(bytes);
}

Result<std::string> resolve_beside_document(const std::string& document, const std::string& link,
                                            const std::string& root) {
    using R = Result<std::string>;
    const std::string decoded = percent_decode_link(link);
    if (decoded.empty() || decoded[0] == '/' || decoded[0] == '\\' || decoded.find('\0') != std::string::npos ||
        decoded.find(':') != std::string::npos)
        return R::fail(decoded + " is not a path next to the document");
    std::optional<std::string> folder = parent_of(document);
    if (!folder) return R::fail("the document has no folder");
    std::optional<std::string> target = canonical(join(*folder, decoded));
    if (!target) return R::fail(decoded + " is not there");
    std::optional<std::string> base = canonical(root);
    if (!base) return R::fail("the document's folder cannot be read");
    if (!inside(*target, *base)) return R::fail(decoded + " is outside the folder Tomel reads from");
    struct stat st;
    if (stat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return R::fail(decoded + " is not a file");
    return R::ok(std::move(*target));
}

Result<std::string> markdown_picture(const FileRef& doc, const std::string& path) {
    using R = Result<std::string>;
    if (doc.is_content_address()) return R::fail("pictures beside this document cannot be read");
    std::optional<std::string> folder = parent_of(doc.text);
    if (!folder) return R::fail("the document has no folder");
    Result<std::string> target = resolve_beside_document(doc.text, path, picture_root(*folder));
    if (!target) return target;
    if (!is_picture_extension(extension_of(*target))) return R::fail(path + " is not a picture");
    return read_picture(*target, path);
}

Result<Chosen> markdown_open_linked(Files& files, const FileRef& doc, const std::string& path) {
    using R = Result<Chosen>;
    if (doc.is_content_address()) return R::fail("files beside this document cannot be opened");
    std::optional<std::string> folder = parent_of(doc.text);
    if (!folder) return R::fail("the document has no folder");
    Result<std::string> target = resolve_beside_document(doc.text, path, *folder);
    if (!target) return R::fail(target.error());
    if (!is_markdown_name(*target)) return R::fail(path + " is not a Markdown file");
    // The name was checked above: no kind test of the contents.
    return register_open_file_from_string(files, *target);
}

}  // namespace tomel
