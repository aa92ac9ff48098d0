/*
 * Keeps unsaved edits, and copies of documents, in a private folder from which they can be listed,
 * restored or discarded. write_recovery() stores a draft as one JSON record; keep_original_copy()
 * stores a PDF and a JSON note under a stem that ends in "-original". list_recoveries() reads both
 * kinds back, and its row keys are what restore_recovery() and discard_recovery() take, once
 * valid_key() has passed them. A lock for each draft, recorded in one table for the process, keeps
 * windows off each other's drafts: it is sought before the record is written and dropped after the
 * record is deleted.
 */
#include "save/recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <glib.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "shell/request.h"
#include "base/config.h"
#include "base/folders.h"
#include "files/fileref.h"
#include "files/fingerprint.h"
#include "files/io_error.h"
#include "files/kinds.h"
#include "files/records.h"
#include "zirn/profile_json.h"
#include "zirn/text.h"

namespace tomel {

using nlohmann::json;

namespace {

constexpr std::string_view kOriginal = "-original";
constexpr const char* kKeptSuffix = " (as it was before a save failed)";

template <class T>
Result<T> failed(std::string e) {
    return Result<T>::fail(std::move(e));
}

Result<std::string> private_folder(std::string path) {
    if (g_mkdir_with_parents(path.c_str(), 0700) != 0) return failed<std::string>(io_description(errno));
    return Result<std::string>::ok(std::move(path));
}

// A clock set before 1970 gives 0, since a negative count would turn into a huge unsigned time.
uint64_t now_ms() {
    auto t = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

bool is_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

bool ends_original(std::string_view key) {
    // The size test comes first: on a shorter key the subtraction would wrap around and substr
    // would throw.
    return key.size() >= kOriginal.size() && key.substr(key.size() - kOriginal.size()) == kOriginal;
}

// A key the page may name: hex digits, then "-original" or "-" and more hex
// digits, or nothing. It can never name anything outside the recovery folder.
bool valid_key(std::string_view key) {
    // Here ab12-original passes, while ab-cd-original does not, because the rest, ab-cd, holds a
    // dash.
    if (ends_original(key)) {
        std::string_view rest = key.substr(0, key.size() - kOriginal.size());
        return !rest.empty() && is_hex(rest);
    }
    size_t dash = key.find('-');
    if (dash == std::string_view::npos) return !key.empty() && is_hex(key);
    // What follows the first dash must be pure hex, so a second dash fails: ab12-cd34 passes,
    // ab-cd-ef does not.
    std::string_view doc = key.substr(dash + 1);
    return dash > 0 && is_hex(key.substr(0, dash)) && !doc.empty() && is_hex(doc);
}

// What the start of a damaged record still says of its document's name: the
// top-level "name" string, if the text gets that far before it breaks.
class NameReader : public nlohmann::json_sax<json> {
public:
    std::optional<std::string> name;

    bool key(string_t& k) override {
        // Depth 1 is the inside of the outermost object, so a name nested deeper is passed over.
        // The flag covers just the value that follows.
        wants_ = depth_ == 1 && k == "name";
        return true;
    }
    bool string(string_t& s) override {
        if (wants_ && !name) name = s;
        return done();
    }
    bool null() override { return done(); }
    bool boolean(bool) override { return done(); }
    bool number_integer(number_integer_t) override { return done(); }
    bool number_unsigned(number_unsigned_t) override { return done(); }
    bool number_float(number_float_t, const string_t&) override { return done(); }
    bool binary(binary_t&) override { return done(); }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    int depth_ = 0;
    bool wants_ = false;
    bool done() {
        wants_ = false;
        return true;
    }
    bool open() {
        // Without this, the first string inside an array given as the name would be taken for it.
        wants_ = false;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
};

std::optional<std::string> readable_name(std::string_view text) {
    // Whether the parse succeeds does not matter: from {"name":"a.pdf","saved":1 the reader still
    // yields a.pdf. A name that is empty or not UTF-8 counts as none.
    NameReader reader;
    (void)json::sax_parse(text, &reader);
    if (reader.name && zirn::is_valid_utf8(*reader.name) && !reader.name->empty()) return reader.name;
    return std::nullopt;
}

uint64_t written_at(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? millis_since_1970(st.st_mtim) : 0;
}

Result<std::string> read_whole(const std::string& path) {
    std::string out;
    if (int err = read_path_whole(path, out)) return failed<std::string>(io_description(err));
    return Result<std::string>::ok(std::move(out));
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A record's top-level object, refusing a member named twice.
Result<json> parse_record(std::string_view text) {
    std::set<std::string> keys;
    std::string repeated;
    // The parser by itself would keep one of two equal members without a word, so the callback
    // notes each key at depth 1, the members of the outermost object. It returns true throughout
    // and so filters nothing out.
    json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) {
            const std::string& k = parsed.get_ref<const std::string&>();
            if (!keys.insert(k).second && repeated.empty()) repeated = k;
        }
        return true;
    };
    if (!zirn::json_nesting_within(text)) return failed<json>("it is nested too deeply");
    json v;
    try {
        v = json::parse(text, watch);
    } catch (const json::exception& e) {
        return failed<json>(e.what());
    }
    if (!v.is_object()) return failed<json>("expected a JSON object");
    if (!repeated.empty()) return failed<json>("duplicate field `" + repeated + "`");
    return Result<json>::ok(std::move(v));
}

std::optional<std::string> take_text(const json& v, const char* field, std::string& out) {
    auto it = v.find(field);
    if (it == v.end()) return "missing field `" + std::string(field) + "`";
    if (!it->is_string()) return "field `" + std::string(field) + "`: expected a string";
    out = it->get<std::string>();
    return std::nullopt;
}

std::optional<std::string> take_unsigned(const json& v, const char* field, uint64_t& out) {
    auto it = v.find(field);
    if (it == v.end()) return "missing field `" + std::string(field) + "`";
    // A negative number or one with a fraction part, such as -1 or 2.0, is refused here, as the
    // parser stores neither as unsigned.
    if (!it->is_number_unsigned()) return "field `" + std::string(field) + "`: expected an unsigned integer";
    out = it->get<uint64_t>();
    return std::nullopt;
}

// The first member opens the object, and the caller adds the closing brace. The member name goes
// in unescaped, so it has to be a plain literal.
void member(std::string& out, const char* name, std::string_view text, bool first = false) {
    out += first ? "{\"" : ",\"";
    out += name;
    out += "\":";
    append_json_text(out, text);
}

void member(std::string& out, const char* name, uint64_t n) {
    out += ",\"";
    out += name;
    out += "\":" + std::to_string(n);
}

// A running window holds a lock on "<stem>.lock" for each draft it writes, taken before the first write and kept until it discards the draft
// or ends (a crash lets go of it too). Other windows neither offer nor
// discard a draft whose lock is held: its window is still working on it.
struct HeldDrafts {
    std::mutex mu;
    std::map<std::string, int> fds;  // stem -> descriptor holding its lock
};

HeldDrafts& held_drafts() {
    // One table for the whole process; its descriptors stay open between calls, because closing
    // one would let go of its lock.
    static HeldDrafts held;
    return held;
}

// Beside the recovery folder, not in it: "<data folder>/recovery-locks".
std::string lock_path(const std::string& recovery, const std::string& stem) {
    return recovery + "-locks/" + stem + ".lock";
}

void hold_draft(const std::string& folder, const std::string& stem) {
    HeldDrafts& held = held_drafts();
    std::lock_guard<std::mutex> guard(held.mu);
    // A flock belongs to the open file, not the process, so opening the file again would clash
    // with our own lock.
    if (held.fds.count(stem)) return;
    if (!private_folder(folder + "-locks")) return;
    // O_CLOEXEC keeps programs started from here from inheriting the descriptor, which would hold
    // the lock after this window has ended.
    const int fd = ::open(lock_path(folder, stem).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;  // the draft is still written; other windows may offer it
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    held.fds.emplace(stem, fd);
}

// Whether another running window holds the draft's lock. A lock file no
// window holds (its window ended) is not.
bool held_elsewhere(const std::string& folder, const std::string& stem) {
    {
        HeldDrafts& held = held_drafts();
        std::lock_guard<std::mutex> guard(held.mu);
        // Our own lock has to be ruled out first: the probe below uses a new descriptor and would
        // be refused by it as by anyone else's.
        if (held.fds.count(stem)) return false;
    }
    Fd f{::open(lock_path(folder, stem).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (f.fd < 0) return false;
    // A shared lock is enough to meet a holder's exclusive one, and two windows that ask at the
    // same time do not mistake each other for holders. Errors other than EWOULDBLOCK count as not
    // held.
    if (::flock(f.fd, LOCK_SH | LOCK_NB) == 0) return false;
    return errno == EWOULDBLOCK;
}

// The draft's lock file goes with it; ours is let go of as well.
void drop_draft_lock(const std::string& folder, const std::string& stem) {
    // The file is removed even when this process has no descriptor for it, as with a draft left by
    // a window that has ended.
    HeldDrafts& held = held_drafts();
    std::lock_guard<std::mutex> guard(held.mu);
    (void)::unlink(lock_path(folder, stem).c_str());
    if (auto it = held.fds.find(stem); it != held.fds.end()) {
        ::close(it->second);
        held.fds.erase(it);
    }
}

}  // namespace

Result<std::string> recovery_folder() {
    auto data = app_data_folder();
    if (!data) return data;
    return private_folder(*data + "/recovery");
}

std::string location_text(const FileRef& ref) {
    return ref.is_content_address() ? ref.text : zirn::utf8_lossy(ref.text);
}

std::string recovery_key(std::string_view location) {
    unsigned char md[32];
    EVP_Digest(location.data(), location.size(), md, nullptr, EVP_sha256(), nullptr);
    std::string out;
    // Ten of the 32 digest bytes give 20 hexadecimal digits, a name free of path characters that
    // valid_key() accepts.
    zirn::hex_lower(std::string_view(reinterpret_cast<const char*>(md), 10), out);
    return out;
}

std::string draft_stem(std::string_view location, const DocumentId& id) {
    // Two 20-digit keys and a dash make 41 characters. The id part keeps apart the drafts of one
    // location opened under different ids.
    return recovery_key(location) + "-" + recovery_key(id);
}

std::string draft_file_json(const DraftFile& d) {
    std::string out;
    // The draft, which can be long, goes last, so a record cut short there still has its name for
    // readable_name().
    member(out, "path", d.path, true);
    member(out, "name", d.name);
    member(out, "base_sha", d.base_sha);
    member(out, "saved", d.saved);
    member(out, "draft", d.draft);
    return out + "}";
}

std::string original_note_json(const OriginalNote& n) {
    std::string out;
    member(out, "name", n.name, true);
    member(out, "place", n.place);
    member(out, "saved", n.saved);
    return out + "}";
}

Result<DraftFile> parse_draft_file(std::string_view text) {
    auto v = parse_record(text);
    if (!v) return failed<DraftFile>(v.error());
    DraftFile d;
    // The list is built in full, in this order, before the loop looks at it, so the complaint is
    // about the first bad field named here. Fields not listed are ignored.
    for (auto r : {take_text(*v, "path", d.path), take_text(*v, "name", d.name), take_text(*v, "base_sha", d.base_sha),
                   take_unsigned(*v, "saved", d.saved), take_text(*v, "draft", d.draft)})
        if (r) return failed<DraftFile>(*r);
    return Result<DraftFile>::ok(std::move(d));
}

Result<OriginalNote> parse_original_note(std::string_view text) {
    auto v = parse_record(text);
    if (!v) return failed<OriginalNote>(v.error());
    OriginalNote n;
    for (auto r : {take_text(*v, "name", n.name), take_text(*v, "place", n.place), take_unsigned(*v, "saved", n.saved)})
        if (r) return failed<OriginalNote>(*r);
    return Result<OriginalNote>::ok(std::move(n));
}

std::string serialize_recovery_rows(const std::vector<RecoveryRow>& rows) {
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
        const RecoveryRow& r = rows[i];
        if (i) out += ",";
        member(out, "key", r.key, true);
        member(out, "name", r.name);
        member(out, "saved", r.saved);
        out += std::string(",\"missing\":") + (r.missing ? "true" : "false");
        out += std::string(",\"changed\":") + (r.changed ? "true" : "false");
        out += std::string(",\"damaged\":") + (r.damaged ? "true" : "false") + "}";
    }
    return out + "]";
}

std::string serialize_restored_draft(const RestoredDraft& r) {
    std::string out = "{\"chosen\":" + serialize_chosen(r.chosen) + ",\"draft\":";
    append_json_text(out, r.draft);
    return out + "}";
}

std::optional<std::string> write_recovery(Files& files, Bases& bases, const DocumentId& id, const std::string& draft,
                                          const WriterCalls& calls) {
    auto ref = lookup_open_file(files, id);
    if (!ref) return ref.error();
    auto guard = bases.mu.lock();
    if (!guard) return std::string(kPoisonedLock);
    auto base = bases.map.find(id);
    if (base == bases.map.end()) return std::string(kNotOpenedHere);
    // base_sha comes from the disk value held for this id, not from a new look at the file;
    // list_recoveries() compares it with a fresh fingerprint to tell whether the file has changed
    // since.
    DraftFile d{location_text(*ref), suggested_file_name(*ref), sha256_hex(base->second.disk), now_ms(), draft};
    std::string text = draft_file_json(d);
    auto folder = recovery_folder();
    if (!folder) return folder.error();
    const std::string stem = draft_stem(d.path, id);
    hold_draft(*folder, stem);  // before the draft exists, so no other window ever sees it unheld
    auto written = write_file_atomically(*folder + "/" + stem + ".json", text, FileAccess::Private, calls);
    if (!written) return written.error();
    return std::nullopt;
}

Result<std::vector<RecoveryRow>> list_recoveries() {
    using Rows = std::vector<RecoveryRow>;
    auto folder = recovery_folder();
    if (!folder) return failed<Rows>(folder.error());
    DIR* dir = ::opendir(folder->c_str());
    if (!dir) return failed<Rows>(io_description(errno));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
    ::closedir(dir);

    Rows rows;
    for (const std::string& file : names) {
        // The extension follows the last "." that does not begin the name.
        size_t dot = file.rfind('.');
        if (dot == std::string::npos || dot == 0 || file.compare(dot, std::string::npos, ".json") != 0) continue;
        const std::string raw_stem = file.substr(0, dot);
        const std::string stem = zirn::utf8_lossy(raw_stem);
        const std::string record = *folder + "/" + file;
        const bool kept = stem.size() >= kOriginal.size() && ends_original(stem);
        // The edits in a record we cannot read are out of reach, not gone:
        // the file stays, and the page is told of it until it is discarded.
        auto damaged = [&](const std::string& text) {
            std::string name = readable_name(text).value_or(file);
            rows.push_back({stem, kept ? name + kKeptSuffix : name, written_at(record), false, false, true});
        };
        // Foreign file names are skipped, not shown as damaged. What passes is plain ASCII, so
        // from here on stem and raw_stem are the same text.
        if (!valid_key(raw_stem)) continue;
        // Kept copies have no lock, so only drafts are asked about. This comes before the read, so
        // a draft another window is working on is not judged at all.
        if (!kept && held_elsewhere(*folder, raw_stem)) continue;
        auto text = read_whole(record);
        if (!text) {
            damaged("");
            continue;
        }
        if (kept) {
            auto note = parse_original_note(*text);
            if (!note) {
                damaged(*text);
                continue;
            }
            // For a kept copy, missing means that the PDF beside the note is gone; changed is not
            // worked out.
            rows.push_back({stem, note->name + kKeptSuffix, note->saved,
                            !is_regular_file(*folder + "/" + raw_stem + ".pdf"), false});
            continue;
        }
        auto d = parse_draft_file(*text);
        if (!d) {
            damaged(*text);
            continue;
        }
        FileRef ref = file_ref_from_string(d->path);
        // A content address counts as missing without a look, and a missing document is not
        // fingerprinted.
        RecoveryRow row{stem, d->name, d->saved, ref.is_content_address() || !is_regular_file(ref.text), false};
        if (!row.missing) {
            auto pass = fingerprint_file(ref);
            row.changed = !pass || sha256_hex(pass->fingerprint) != d->base_sha;
        }
        rows.push_back(std::move(row));
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const RecoveryRow& a, const RecoveryRow& b) { return a.saved > b.saved; });
    return Result<Rows>::ok(std::move(rows));
}

Result<RestoredDraft> restore_recovery(Files& files, const std::string& key) {
    // Comes before the key is joined to a path, since the page supplies it.
    if (!valid_key(key)) return failed<RestoredDraft>(kNoDraft);
    auto folder = recovery_folder();
    if (!folder) return failed<RestoredDraft>(folder.error());
    if (ends_original(key)) {
        FileRef kept = FileRef::path(*folder + "/" + key + ".pdf");
        if (auto refused = check_pdf_file(kept)) return failed<RestoredDraft>("The kept copy cannot be opened: " + *refused);
        auto chosen = register_open_file(files, kept);
        if (!chosen) return failed<RestoredDraft>(chosen.error());
        return Result<RestoredDraft>::ok({std::move(*chosen), ""});
    }
    if (held_elsewhere(*folder, key)) return failed<RestoredDraft>(kDraftOfAnOpenWindow);
    auto text = read_whole(*folder + "/" + key + ".json");
    if (!text) return failed<RestoredDraft>(kNoDraft);
    auto d = parse_draft_file(*text);
    if (!d) return failed<RestoredDraft>(d.error());
    // The document opens from its recorded place and the draft text goes along. base_sha is not
    // compared here, and the record stays on disk until it is discarded.
    FileRef ref = file_ref_from_string(d->path);
    if (auto refused = check_pdf_file(ref)) return failed<RestoredDraft>(d->name + " cannot be opened: " + *refused);
    auto chosen = register_open_file(files, ref);
    if (!chosen) return failed<RestoredDraft>(chosen.error());
    return Result<RestoredDraft>::ok({std::move(*chosen), std::move(d->draft)});
}

std::optional<std::string> discard_recovery(Files& files, const std::optional<std::string>& id,
                                            const std::optional<std::string>& key) {
    std::string stem;
    if (id) {
        auto ref = lookup_open_file(files, *id);
        if (!ref) return ref.error();
        // The same derivation as in write_recovery(), so it leads to the draft written for this
        // id. An id wins over a key when both are given.
        stem = draft_stem(location_text(*ref), *id);
    } else {
        if (!key || !valid_key(*key)) return std::string(kNoDraftNamed);
        stem = *key;
    }
    auto folder = recovery_folder();
    if (!folder) return folder.error();
    const std::string base = *folder + "/" + stem;
    // The PDF goes before the note: list_recoveries() finds only .json files, so a PDF left
    // without its note would no longer be offered.
    if (ends_original(stem)) {
        (void)::unlink((base + ".pdf").c_str());
    } else if (held_elsewhere(*folder, stem)) {
        return std::string(kDraftOfAnOpenWindow);
    }
    // A record already gone is no failure, so discarding twice succeeds.
    if (::unlink((base + ".json").c_str()) != 0 && errno != ENOENT) return io_description(errno);
    // Last, once the record is gone; released earlier, the lock would let other windows offer the
    // draft for a moment. After a failed unlink above it stays held.
    if (!ends_original(stem)) drop_draft_lock(*folder, stem);
    return std::nullopt;
}

Result<std::string> keep_original_copy(const FileRef& ref, const std::string& name, std::string_view bytes) {
    auto folder = recovery_folder();
    if (!folder) return folder;
    const std::string location = location_text(ref);
    // The stem has no document id, so each location has one kept copy, and a later one replaces
    // it.
    const std::string stem = *folder + "/" + recovery_key(location) + std::string(kOriginal);
    auto pdf = write_file_atomically(stem + ".pdf", bytes, FileAccess::Private);
    if (!pdf) return failed<std::string>(pdf.error());
    // Written after the PDF, so a note does not announce a copy whose write failed.
    auto note = write_file_atomically(stem + ".json", original_note_json({name, location, now_ms()}), FileAccess::Private);
    if (!note) return failed<std::string>(note.error());
    return Result<std::string>::ok(stem + ".pdf");
}

void remove_kept_copy(const std::string& pdf_path) {
    (void)::unlink(pdf_path.c_str());
    // The extension is replaced only if the last dot lies in the file name and does not begin it:
    // /r/ab-original.pdf gives /r/ab-original.json, and /r.d/ab gives /r.d/ab.json.
    size_t dot = pdf_path.rfind('.');
    size_t slash = pdf_path.rfind('/');
    std::string note = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)
                           ? pdf_path.substr(0, dot) + ".json"
                           : pdf_path + ".json";
    (void)::unlink(note.c_str());
}

}  // namespace tomel
