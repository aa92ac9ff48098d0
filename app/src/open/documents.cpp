#include "open/documents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "files/bases.h"
#include "files/content.h"
#include "files/fileref.h"
#include "files/fileref_ops.h"
#include "files/files.h"
#include "files/fingerprint.h"
#include "files/io_error.h"
#include "files/writer.h"
#include "recent/recent.h"
#include "files/records.h"
#include "settings/settings_cmds.h"
#include "pdf/mod.h"
#include "zirn/text.h"
#include "zirn/recent.h"
#include "zirn/recent_key.h"
#include "zirn/watcher.h"

namespace tomel {

namespace {

bool may_write(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

std::optional<std::string> read_only_sentence(const std::string& path, const struct stat& st) {
    if ((st.st_mode & 0222) == 0 || !may_write(path)) return kFileReadOnly;
    std::optional<std::string> parent = parent_path_of(path);
    if (!parent) return std::nullopt;
    // A bare name from the command line lies in the working folder.
    std::string folder = parent->empty() ? "." : *parent;
    struct stat fst {};
    if (::stat(folder.c_str(), &fst) != 0) return kFolderUnreadable;
    if (!may_write(folder)) return kFolderReadOnly;
    return std::nullopt;
}

void append_number(std::string& out, const char* key, uint64_t n) {
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(n);
}

void append_text(std::string& out, const char* key, std::string_view text) {
    out += ",\"";
    out += key;
    out += "\":";
    append_json_text(out, text);
}

// Recording is on unless the page stored exactly false there.
bool remember_recent(App& app) {
    nlohmann::json settings = read_setting(app, "ui.tomel.settings");
    if (!settings.is_object()) return true;
    auto general = settings.find("general");
    if (general == settings.end() || !general->is_object()) return true;
    auto remember = general->find("rememberRecent");
    return remember == general->end() || !(remember->is_boolean() && !remember->get<bool>());
}

}  // namespace

std::string serialize_opened_file(const OpenedFile& f) {
    std::string out = "{\"id\":";
    append_json_text(out, f.id);
    append_text(out, "name", f.name);
    append_number(out, "size", f.size);
    append_number(out, "modified", f.modified);
    out += ",\"read_only\":";
    if (f.read_only)
        append_json_text(out, *f.read_only);
    else
        out += "null";
    append_number(out, "signatures", f.signatures);
    out += ",\"certified\":";
    out += f.certified ? "true" : "false";
    append_text(out, "location", f.location);
    append_text(out, "kind", kind_name(f.kind));
    append_text(out, "key", f.key);
    return out + "}";
}

Result<OpenedFile> describe_file(const DocumentId& id, const FileRef& ref) {
    using R = Result<OpenedFile>;
    OpenedFile f;
    f.id = id;
    f.name = suggested_file_name(ref);
    Result<DocumentKind> kind = sniff_document_kind(ref);
    if (!kind) return R::fail(f.name + " cannot be opened: " + kind.error());
    f.kind = *kind;
    if (ref.is_content_address()) return R::fail(kNoContentAddress);
    struct stat st {};
    if (::stat(ref.text.c_str(), &st) != 0) return R::fail(f.name + " cannot be read (" + io_reason(errno) + ")");
    f.size = static_cast<uint64_t>(st.st_size);
    f.modified = millis_since_1970(st.st_mtim);
    f.read_only = read_only_sentence(ref.text, st);
    return R::ok(std::move(f));
}

void record_opened_document(App& app, const FileRef& ref, const std::string& name) {
    if (!remember_recent(app)) return;
    if (ref.is_content_address())
        record_content_address(ref.text, name);
    else
        (void)zirn::record_recent(zirn::kTomelAppId, ref.text, name);
}

Result<OpenedFile> open_document_body(App& app, Files& files, Bases& bases, Watcher& watcher, const DocumentId& id) {
    using R = Result<OpenedFile>;
    Result<FileRef> ref = lookup_open_file(files, id);
    if (!ref) return R::fail(ref.error());
    Result<OpenedFile> opened = describe_file(id, *ref);
    if (!opened) return opened;
    if (opened->kind == DocumentKind::pdf) {
        Result<FingerprintPass> pass = fingerprint_file(*ref);
        if (!pass) return R::fail(pass.error());
        opened->signatures = pass->byte_ranges;
        // A signature's byte range lies in the raw bytes, never in a compressed
        // stream: a file that shows none is certified by no signature.
        if (pass->byte_ranges > 0 && !ref->is_content_address()) {
            Fd f{open_for_reading(ref->text)};
            opened->certified = f.fd >= 0 && docmdp_permission_of_file(f.fd);
        } else if (pass->byte_ranges > 0) {
            Result<std::string> bytes = read_whole_file(*ref);
            if (bytes) opened->certified = docmdp_permission_of_bytes(*bytes);
        }
        auto held = bases.mu.lock();
        if (!held) return R::fail(kPoisonedLock);
        record_base(bases, id, *pass);
    }
    // The file a path names, as the recent list records it: a book reached
    // through a link or ".." is found open, so no second tab writes over its marks.
    opened->key = recent_key(ref->is_content_address() ? ref->text : zirn::canonical_path_text(ref->text));
    if (!ref->is_content_address()) {
        opened->location = place_of(ref->text);
        (void)zirn::watch_document(watcher, id, ref->text);  // unwatched, it still opens
        // What a crashed save left beside it goes, unless a save there is under way now.
        if (auto lock = lock_folder_of(ref->text, std::chrono::milliseconds(0)); lock && lock->holds())
            remove_stale_temporaries(ref->text);
    }
    return opened;
}

std::optional<std::string> record_shown_body(App& app, Files& files, const DocumentId& id) {
    Result<FileRef> ref = lookup_open_file(files, id);
    if (!ref) return ref.error();
    record_opened_document(app, *ref, suggested_file_name(*ref));
    return std::nullopt;
}

Result<std::string> read_range_body(Files& files, const DocumentId& id, uint64_t start, uint64_t length) {
    Result<FileRef> ref = lookup_open_file(files, id);
    if (!ref) return Result<std::string>::fail(ref.error());
    return read_file_capped(*ref, start, length);
}

void close_document(Files& files, Sidecars& sidecars, Watcher& watcher, const DocumentId& id) {
    zirn::unwatch_document(watcher, id);
    forget_open_file(files, id);
    if (auto held = sidecars.mu.lock()) sidecars.map.erase(id);
}

std::optional<std::string> file_check_body(Files& files, Bases& bases, Watcher& watcher, const DocumentId& id) {
    Result<FileRef> ref = lookup_open_file(files, id);
    if (!ref) return ref.error();
    if (!bases.mu.lock()) return std::string(kPoisonedLock);
    (void)zirn::check_document(watcher, id);
    return std::nullopt;
}

std::optional<std::string> file_keep_body(Files& files, Bases& bases, Watcher& watcher, const DocumentId& id) {
    Result<FileRef> ref = lookup_open_file(files, id);
    if (!ref) return ref.error();
    auto held = bases.mu.lock();
    if (!held) return std::string(kPoisonedLock);
    zirn::keep_current_version(watcher, id);
    if (!ref->is_content_address()) keep_base(bases, id, watcher);
    return std::nullopt;
}

}  // namespace tomel
