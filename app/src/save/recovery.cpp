#include "save/recovery.h"

#include <dirent.h>
#include <glib.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "shell/request.h"
#include "lib/config.h"
#include "lib/folders.h"
#include "files/fileref.h"
#include "files/fingerprint.h"
#include "files/io_error.h"
#include "files/kinds.h"
#include "commands/records.h"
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
    return key.size() >= kOriginal.size() && key.substr(key.size() - kOriginal.size()) == kOriginal;
}

// A key the page may name: hex digits, optionally followed by "-original".
// Being hex, it can never name anything outside the recovery folder.
bool valid_key(std::string_view key) {
    std::string_view rest = ends_original(key) ? key.substr(0, key.size() - kOriginal.size()) : key;
    return !rest.empty() && is_hex(rest);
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
    if (!it->is_number_unsigned()) return "field `" + std::string(field) + "`: expected an unsigned integer";
    out = it->get<uint64_t>();
    return std::nullopt;
}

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
    zirn::hex_lower(std::string_view(reinterpret_cast<const char*>(md), 10), out);
    return out;
}

std::string draft_file_json(const DraftFile& d) {
    std::string out;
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
        out += std::string(",\"changed\":") + (r.changed ? "true" : "false") + "}";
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
    DraftFile d{location_text(*ref), suggested_file_name(*ref), sha256_hex(base->second.disk), now_ms(), draft};
    std::string text = draft_file_json(d);
    auto folder = recovery_folder();
    if (!folder) return folder.error();
    auto written =
        write_file_atomically(*folder + "/" + recovery_key(d.path) + ".json", text, FileAccess::Private, calls);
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
        auto text = read_whole(*folder + "/" + file);
        if (!text) continue;
        if (stem.size() >= kOriginal.size() && ends_original(stem)) {
            auto note = parse_original_note(*text);
            if (!note) continue;
            rows.push_back({stem, note->name + kKeptSuffix, note->saved,
                            !is_regular_file(*folder + "/" + raw_stem + ".pdf"), false});
            continue;
        }
        auto d = parse_draft_file(*text);
        if (!d) continue;
        FileRef ref = file_ref_from_string(d->path);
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
    auto text = read_whole(*folder + "/" + key + ".json");
    if (!text) return failed<RestoredDraft>(kNoDraft);
    auto d = parse_draft_file(*text);
    if (!d) return failed<RestoredDraft>(d.error());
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
        stem = recovery_key(location_text(*ref));
    } else {
        if (!key || !valid_key(*key)) return std::string(kNoDraftNamed);
        stem = *key;
    }
    auto folder = recovery_folder();
    if (!folder) return folder.error();
    const std::string base = *folder + "/" + stem;
    if (ends_original(stem)) (void)::unlink((base + ".pdf").c_str());
    if (::unlink((base + ".json").c_str()) != 0 && errno != ENOENT) return io_description(errno);
    return std::nullopt;
}

Result<std::string> keep_original_copy(const FileRef& ref, const std::string& name, std::string_view bytes) {
    auto folder = recovery_folder();
    if (!folder) return folder;
    const std::string location = location_text(ref);
    const std::string stem = *folder + "/" + recovery_key(location) + std::string(kOriginal);
    auto pdf = write_file_atomically(stem + ".pdf", bytes, FileAccess::Private);
    if (!pdf) return failed<std::string>(pdf.error());
    auto note = write_file_atomically(stem + ".json", original_note_json({name, location, now_ms()}), FileAccess::Private);
    if (!note) return failed<std::string>(note.error());
    return Result<std::string>::ok(stem + ".pdf");
}

void remove_kept_copy(const std::string& pdf_path) {
    (void)::unlink(pdf_path.c_str());
    size_t dot = pdf_path.rfind('.');
    size_t slash = pdf_path.rfind('/');
    std::string note = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)
                           ? pdf_path.substr(0, dot) + ".json"
                           : pdf_path + ".json";
    (void)::unlink(note.c_str());
}

}  // namespace tomel
