/*
 * Keeps a book's annotations in a JSON file named by the hash of the book's content, and finds an
 * older file by the book's name when the content has changed. A read must come first: it hashes
 * the open file, looks for its side-car and stores a record under the document id. Write and
 * export look that record up and refuse an id without one. The record map is shared, so it is
 * touched under the Sidecars lock. Incoming text passes check_annotation_collection before it is
 * stored or exported, while text from disk goes back as it was read.
 */
#include "sidecar/sidecar.h"

#include <dirent.h>
#include <glib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>

#include "files/dialogs.h"
#include "files/fileref.h"
#include "files/fileref_ops.h"
#include "files/files.h"
#include "files/io_error.h"
#include "files/kinds.h"
#include "base/folders.h"
#include "save/recovery.h"
#include "files/writer.h"
#include "zirn/profile_json.h"
#include "zirn/text.h"

namespace tomel {

using nlohmann::json;

namespace {

constexpr uint64_t kHashPiece = 16u << 20;
constexpr std::string_view kJsonSuffix = ".json";

template <class T>
Result<T> failed(std::string e) {
    return Result<T>::fail(std::move(e));
}

std::string sidecar_path(const std::string& folder, const std::string& hash) {
    return folder + "/" + hash + std::string(kJsonSuffix);
}

// A file's whole text, or the errno of the failure; kNotText for bytes that
// are not UTF-8, kTooLarge past what a write may store.
constexpr int kNotText = -1;
// Both marks are negative, so they cannot be taken for an errno value, which is positive.
constexpr int kTooLarge = -2;

// Test error before using text: a read that fails midway leaves the part already read in text.
struct TextRead {
    std::string text;
    int error = 0;
};

// Never more than one byte past the cap is read, whatever the file's size.
TextRead read_text(const std::string& path) {
    TextRead r;
    int fd = open_for_reading(path);
    if (fd < 0) {
        r.error = errno;
        return r;
    }
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.error = errno;
            break;
        }
        if (n == 0) break;
        r.text.append(buf, static_cast<size_t>(n));
        if (r.text.size() > kMaxAnnotationBytes) {
            r.error = kTooLarge;
            r.text.clear();
            break;
        }
    }
    ::close(fd);
    // Checked on the whole text, since a character of several bytes may be split between two
    // reads.
    if (r.error == 0 && !zirn::is_valid_utf8(r.text)) r.error = kNotText;
    return r;
}

std::string cannot_read_sidecar(int error) {
    // The kind a reader of text gives bytes that are not UTF-8.
    if (error == kTooLarge) return std::string("the book's annotations cannot be read (") + kAnnotationsTooLarge + ")";
    std::string kind = error == kNotText ? "invalid data" : io_reason(error);
    return "the book's annotations cannot be read (" + kind + ")";
}

bool ends_with_json(std::string_view name) {
    return name.size() >= kJsonSuffix.size() && name.substr(name.size() - kJsonSuffix.size()) == kJsonSuffix;
}

// tomel.<field> when it is a string.
const std::string* tomel_text(const json& collection, const char* field) {
    if (!collection.is_object()) return nullptr;
    auto tomel = collection.find("tomel");
    if (tomel == collection.end() || !tomel->is_object()) return nullptr;
    auto value = tomel->find(field);
    // The pointer leads into collection, which must outlive it. A missing field and one of another
    // type both give null.
    return value != tomel->end() && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

struct Candidate {
    std::string path, text;
    struct timespec written {};
};

// Whole seconds decide first and nanoseconds break a tie: 10 s 5 ns is later than 10 s 3 ns. Equal
// times give false, so newest_by_name keeps the file it met first.
bool later_than(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

std::optional<Candidate> newest_by_name(const std::string& folder, const std::string& own, const std::string& name,
                                        const std::optional<std::string>& path) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    // A folder that cannot be opened counts as holding no older side-car, and the book then reads
    // as one without annotations.
    if (!dir) return std::nullopt;
    std::optional<Candidate> kept;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string_view file = entry->d_name;
        // read_sidecar has already found the book's own file missing; should it have appeared
        // since, it must not be offered as an older one.
        if (file == own || !ends_with_json(file)) continue;
        Candidate c{folder + "/" + std::string(file), {}, {}};
        TextRead r = read_text(c.path);
        struct stat st {};
        // One unreadable or vanished file must not hide the others, so the search goes on to the
        // next entry.
        if (r.error != 0 || ::stat(c.path.c_str(), &st) != 0) continue;
        json parsed = zirn::parse_profile_json(r.text);
        if (parsed.is_discarded()) continue;
        const std::string* its_name = tomel_text(parsed, "name");
        if (!its_name || *its_name != name) continue;
        if (path) {
            const std::string* its_path = tomel_text(parsed, "path");
            if (!its_path || *its_path != *path) continue;
        }
        c.written = st.st_mtim;
        c.text = std::move(r.text);
        if (!kept || later_than(c.written, kept->written)) kept = std::move(c);
    }
    return kept;
}

// lstat does not follow links, so a link whose target is gone still counts as existing and
// adoption leaves it in place.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Result<std::string> annotations_folder() {
    Result<std::string> data = app_data_folder();
    if (!data) return data;
    std::string folder = *data + "/annotations";
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return failed<std::string>(io_description(errno));
    return Result<std::string>::ok(std::move(folder));
}

Result<std::string> book_content_hash(const FileRef& ref) {
    Result<uint64_t> size = file_size_of(ref);
    if (!size) return failed<std::string>(size.error());
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return failed<std::string>("the book cannot be fingerprinted");
    uint64_t done = 0;
    while (done < *size) {
        Result<std::string> piece = read_file_capped(ref, done, kHashPiece);
        if (!piece) return failed<std::string>(piece.error());
        // The file may have shrunk since its size was taken. Without this stop an empty piece
        // would leave done unchanged and the loop would not end.
        if (piece->empty()) break;
        EVP_DigestUpdate(ctx.get(), piece->data(), piece->size());
        done += piece->size();
    }
    unsigned char md[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &length);
    std::string hex;
    zirn::hex_lower(std::string_view(reinterpret_cast<const char*>(md), length), hex);
    return Result<std::string>::ok(std::move(hex));
}

Result<json> check_annotation_collection(std::string_view bytes) {
    // Size and nesting are judged on the raw bytes, before the parser builds a tree from them. The
    // limit is 8 << 20, so 8388608 bytes pass and one more is refused.
    if (bytes.size() > kMaxAnnotationBytes) return failed<json>(kAnnotationsTooLarge);
    if (!zirn::json_nesting_within(bytes)) return failed<json>("the annotations are nested too deeply");
    json collection;
    try {
        collection = json::parse(bytes);
    } catch (const json::exception& e) {
        return failed<json>(std::string("the annotations are not valid JSON (") + e.what() + ")");
    }
    // For a value that is not an object end() stands in, and the test below asks is_object first,
    // so type is not dereferenced then. A type that is not a string compares unequal and is
    // refused too.
    auto type = collection.is_object() ? collection.find("type") : collection.end();
    if (!collection.is_object() || type == collection.end() || *type != "AnnotationCollection")
        return failed<json>(kNotACollection);
    auto items = collection.find("items");
    if (items == collection.end() || !items->is_array()) return failed<json>(kNoItems);
    return Result<json>::ok(std::move(collection));
}

Result<SidecarFound> read_sidecar(const std::string& folder, const std::string& hash, const std::string& name,
                                  const std::optional<std::string>& path) {
    TextRead own = read_text(sidecar_path(folder, hash));
    if (own.error == 0) return Result<SidecarFound>::ok({std::move(own.text), std::nullopt});
    // Just a missing file leads to the search by name. On another failure the book has a side-car
    // that cannot be read, and offering an older one in its place would let the next write replace
    // it.
    if (own.error != ENOENT) return failed<SidecarFound>(cannot_read_sidecar(own.error));
    std::optional<Candidate> older = newest_by_name(folder, hash + std::string(kJsonSuffix), name, path);
    if (!older) return Result<SidecarFound>::ok({});
    return Result<SidecarFound>::ok({std::move(older->text), std::move(older->path)});
}

std::string serialize_annotations_read(const AnnotationsRead& read) {
    std::string out = "{\"json\":";
    // The text goes out as one JSON string with its quotes escaped, not as a nested object. dump
    // throws on bytes that are not UTF-8, which read_text has already turned away.
    out += read.json ? json(*read.json).dump() : "null";
    out += read.moved ? ",\"moved\":true}" : ",\"moved\":false}";
    return out;
}

Result<AnnotationsRead> book_annotations_read(Files& files, Sidecars& sidecars, const DocumentId& id) {
    Result<FileRef> ref = lookup_open_file(files, id);
    if (!ref) return failed<AnnotationsRead>(ref.error());
    SidecarRecord record{"", suggested_file_name(*ref), location_text(*ref)};
    Result<std::string> hash = book_content_hash(*ref);
    if (!hash) return failed<AnnotationsRead>(hash.error());
    record.hash = *hash;
    Result<std::string> folder = annotations_folder();
    if (!folder) return failed<AnnotationsRead>(folder.error());
    std::optional<std::string> markdown_path;
    if (is_markdown_name(record.name)) markdown_path = record.path;
    Result<SidecarFound> found = read_sidecar(*folder, record.hash, record.name, markdown_path);
    if (!found) {
        // What could not be read must not be written over by an earlier read's record.
        forget_sidecar(sidecars, id);
        return failed<AnnotationsRead>(found.error());
    }

    // Taken after the branch above, since forget_sidecar takes the same lock itself.
    auto held = sidecars.mu.lock();
    if (!held) return failed<AnnotationsRead>(kPoisonedLock);
    // Adopted by copying, under the lock that writes take, and only while the
    // book still has no side-car of its own. A failed copy loses nothing:
    // the older file stays, and the next write stores the marks anyway.
    std::string own = sidecar_path(*folder, record.hash);
    // read_sidecar sets older together with text, so text can be dereferenced here.
    if (found->older && !exists(own)) (void)write_file_atomically(own, *found->text, FileAccess::Private);
    sidecars.map.insert_or_assign(id, std::move(record));
    return Result<AnnotationsRead>::ok({std::move(found->text), found->older.has_value()});
}

std::optional<std::string> book_annotations_write(Sidecars& sidecars, const DocumentId& id, const std::string& text) {
    auto held = sidecars.mu.lock();
    if (!held) return std::string(kPoisonedLock);
    // The record says which hash to write to. After a failed side-car read it has been dropped, so
    // the write stops here and the unreadable file stays as it is.
    auto record = sidecars.map.find(id);
    if (record == sidecars.map.end()) return std::string(kNotReadHere);
    Result<std::string> folder = annotations_folder();
    if (!folder) return folder.error();
    Result<json> collection = check_annotation_collection(text);
    if (!collection) return collection.error();
    // Just path is set here. tomel.name is stored as the page sent it, and newest_by_name matches
    // on it, so a collection saved without a name cannot be found once the book's bytes change.
    auto tomel = collection->find("tomel");
    if (tomel == collection->end())
        tomel = collection->emplace("tomel", json::object()).first;
    else if (!tomel->is_object())
        return std::string(kTomelNotObject);
    (*tomel)["path"] = record->second.path;
    // nlohmann keeps object members in a std::map: byte order of their names.
    Result<WrittenFile> written =
        write_file_atomically(sidecar_path(*folder, record->second.hash), collection->dump(), FileAccess::Private);
    if (!written) return written.error();
    return std::nullopt;
}

std::string annotations_export_name(const std::string& book_name) {
    // The last dot counts: "my.book.epub" gives "my.book annotations.json", and "README", with no
    // dot, gives "README annotations.json".
    size_t dot = book_name.rfind('.');
    return (dot == std::string::npos ? book_name : book_name.substr(0, dot)) + " annotations.json";
}

Result<std::optional<std::string>> book_annotations_export(App& app, Sidecars& sidecars, const DocumentId& id,
                                                           const std::string& text) {
    using R = Result<std::optional<std::string>>;
    Result<json> collection = check_annotation_collection(text);
    if (!collection) return R::fail(collection.error());
    std::string name;
    {
        // The scope ends the lock before the dialog opens: holding it while a person chooses a
        // place would block reads and writes of other books. The name is copied because the record
        // may be forgotten meanwhile.
        auto held = sidecars.mu.lock();
        if (!held) return R::fail(kPoisonedLock);
        auto record = sidecars.map.find(id);
        if (record == sidecars.map.end()) return R::fail(kNotReadHere);
        name = record->second.name;
    }
    Result<std::optional<FileRef>> place = ask_save_path(app, annotations_export_name(name));
    if (!place) return R::fail(place.error());
    if (!*place) return R::ok(std::nullopt);
    Result<WrittenFile> written = write_file_ref(**place, text);
    if (!written) return R::fail(written.error());
    return R::ok(suggested_file_name(**place));
}

void forget_sidecar(Sidecars& sidecars, const DocumentId& id) {
    if (auto held = sidecars.mu.lock()) sidecars.map.erase(id);
}

}  // namespace tomel
