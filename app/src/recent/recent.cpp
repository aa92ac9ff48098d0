#include "recent/recent.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "files/dialogs.h"
#include "files/fileref.h"
#include "files/fileref_ops.h"
#include "files/records.h"
#include "base/folders.h"
#include "pdf/mod.h"
#include "zirn/profile_json.h"
#include "files/writer.h"
#include "zirn/recent_key.h"
#include "zirn/text.h"
#include "zirn/reveal.h"

namespace tomel {

namespace {

constexpr std::string_view kContentScheme = "content://";

// The components that name the place: empty ones and "." after a "/" drop
// out; a "." that begins the path stays, as zirn::recent_key keeps it.
std::vector<std::string_view> counted_components(std::string_view path) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        std::string_view part = path.substr(start, i - start);
        if (!part.empty() && !(part == "." && start > 0)) out.push_back(part);
        start = i + 1;
    }
    return out;
}

bool is_content_text(std::string_view text) {
    return text.size() >= kContentScheme.size() && text.substr(0, kContentScheme.size()) == kContentScheme;
}

int64_t now_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::max<int64_t>(0, s.count());
}

// Checks every object for a key given twice while the text is parsed, since
// the parsed value keeps only the last.
std::optional<nlohmann::json> parse_without_repeats(const std::string& text) {
    std::vector<std::set<std::string>> open;
    bool repeated = false;
    auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) open.emplace_back();
        if (event == E::object_end && !open.empty()) open.pop_back();
        if (event == E::key && !open.empty() && !open.back().insert(value.get<std::string>()).second) repeated = true;
        return true;
    };
    nlohmann::json parsed = zirn::parse_profile_json(text, watch);
    if (parsed.is_discarded() || repeated) return std::nullopt;
    return parsed;
}

RecentRow make_row(const zirn::RecentEntry& e, bool check) {
    RecentRow row;
    row.key = recent_key(e.path);
    bool content = is_content_text(e.path);
    row.name = content && !e.title.empty() ? e.title : file_name_of(e.path);
    row.place = content ? "" : place_of(e.path);
    row.opened = e.opened;
    row.missing = check && (content || !file_ref_is_file(FileRef::path(e.path)));
    row.path = e.path;
    return row;
}

std::vector<RecentRow> build_rows(const std::vector<zirn::RecentEntry>& entries, bool check) {
    std::vector<const zirn::RecentEntry*> mine;
    for (const zirn::RecentEntry& e : entries)
        if (e.app == zirn::kTomelAppId) mine.push_back(&e);
    std::stable_sort(mine.begin(), mine.end(),
                     [](const zirn::RecentEntry* a, const zirn::RecentEntry* b) { return a->opened > b->opened; });
    std::vector<RecentRow> rows;
    for (const zirn::RecentEntry* e : mine) {
        if (check && rows.size() == kRecentRowLimit) break;
        bool seen = std::any_of(rows.begin(), rows.end(), [&](const RecentRow& r) { return same_recent_path(r.path, e->path); });
        if (!seen) rows.push_back(make_row(*e, check));
    }
    return rows;
}

// The stored path of the listed row with this key.
Result<std::string> row_path(App& app, const std::string& key) {
    return find_recent_row(recent_rows(list_recent_entries(app)), key);
}

}  // namespace

std::string recent_key_message(std::string_view path) {
    std::string m;
    uint64_t chunk = 0;
    for (std::string_view part : counted_components(path)) {
        m.append(part);
        chunk = std::rotr(chunk + part.size(), 2);
    }
    for (int i = 0; i < 8; ++i) m.push_back(static_cast<char>((chunk >> (8 * i)) & 0xFF));
    return m;
}

std::string recent_key(std::string_view path) {
    uint64_t h = zirn::siphash13_zero_key(recent_key_message(path));
    std::string be(8, '\0');
    for (int i = 0; i < 8; ++i) be[i] = static_cast<char>((h >> (8 * (7 - i))) & 0xFF);
    std::string key = "r";
    zirn::hex_lower(be, key);
    return key;
}

bool same_recent_path(std::string_view a, std::string_view b) {
    bool a_root = !a.empty() && a[0] == '/';
    bool b_root = !b.empty() && b[0] == '/';
    return a_root == b_root && counted_components(a) == counted_components(b);
}

Result<std::string> recent_json_path() {
    Result<std::string> folder = app_data_folder();
    if (!folder) return folder;
    return Result<std::string>::ok(*folder + "/recent.json");
}

std::vector<zirn::RecentEntry> read_recent_json(const std::string& path) {
    Result<std::string> bytes = read_whole_file(FileRef::path(path));
    if (!bytes) return {};
    std::optional<nlohmann::json> list = parse_without_repeats(*bytes);
    if (!list || !list->is_array()) return {};
    std::vector<zirn::RecentEntry> out;
    for (const nlohmann::json& element : *list) {
        std::optional<zirn::RecentEntry> entry = zirn::parse_recent_entry(element.dump());
        if (!entry) return {};
        out.push_back(std::move(*entry));
    }
    return out;
}

std::optional<std::string> write_recent_json(const std::string& path, const std::vector<zirn::RecentEntry>& entries) {
    std::string text = "[";
    for (size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + zirn::recent_entry_json(entries[i]);
    text += "]";
    Result<WrittenFile> written = write_file_atomically(path, text, FileAccess::Private);
    if (!written) return written.error();
    return std::nullopt;
}

std::optional<std::string> add_recent_json_entry(const std::string& path, const std::string& address,
                                                 const std::string& title) {
    std::vector<zirn::RecentEntry> entries = read_recent_json(path);
    std::erase_if(entries, [&](const zirn::RecentEntry& e) { return e.path == address; });
    entries.insert(entries.begin(),
                   zirn::RecentEntry{std::string(zirn::kTomelAppId), address, title, format_unix_time(now_seconds())});
    if (entries.size() > kRecentRowLimit) entries.resize(kRecentRowLimit);
    return write_recent_json(path, entries);
}

std::optional<std::string> remove_recent_json_path(const std::string& path, const std::string& address) {
    std::vector<zirn::RecentEntry> entries = read_recent_json(path);
    std::erase_if(entries, [&](const zirn::RecentEntry& e) { return e.path == address; });
    return write_recent_json(path, entries);
}

void record_content_address(const std::string& address, const std::string& title) {
    Result<std::string> path = recent_json_path();
    if (path) (void)add_recent_json_entry(*path, address, title);
}

std::vector<zirn::RecentEntry> list_recent_entries(App&) {
    std::vector<zirn::RecentEntry> entries = zirn::list_recent();
    if (Result<std::string> path = recent_json_path()) {
        std::vector<zirn::RecentEntry> own = read_recent_json(*path);
        entries.insert(entries.end(), own.begin(), own.end());
    }
    return entries;
}

std::vector<RecentRow> recent_rows(const std::vector<zirn::RecentEntry>& entries) { return build_rows(entries, true); }

std::vector<RecentRow> recent_rows_unchecked(const std::vector<zirn::RecentEntry>& entries) {
    return build_rows(entries, false);
}

Result<std::string> find_recent_row(const std::vector<RecentRow>& rows, const std::string& key) {
    for (const RecentRow& r : rows)
        if (r.key == key) return Result<std::string>::ok(r.path);
    return Result<std::string>::fail(kNotInRecentList);
}

std::optional<std::string> forget_recent_path(App&, const std::string& text) {
    if (zirn::utf8_shape(text) == zirn::Utf8Shape::Valid && is_content_text(text)) {
        Result<std::string> path = recent_json_path();
        if (!path) return path.error();
        return remove_recent_json_path(*path, text);
    }
    return zirn::forget_recent(text);
}

std::string serialize_recent_rows(const std::vector<RecentRow>& rows) {
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
        const RecentRow& r = rows[i];
        out += i ? ",{\"key\":" : "{\"key\":";
        append_json_text(out, r.key);
        out += ",\"name\":";
        append_json_text(out, r.name);
        out += ",\"place\":";
        append_json_text(out, r.place);
        out += ",\"opened\":";
        append_json_text(out, r.opened);
        out += r.missing ? ",\"missing\":true}" : ",\"missing\":false}";
    }
    return out + "]";
}

std::string recent_pdfs_body(App& app) { return serialize_recent_rows(recent_rows(list_recent_entries(app))); }

Result<Choice> open_recent_row(App& app, Files& files, const std::string& key) {
    Result<std::string> path = row_path(app, key);
    if (!path) return Result<Choice>::fail(path.error());
    return Result<Choice>::ok(open_recent_pdf_body(files, *path));
}

std::optional<std::string> forget_recent_pdf_body(App& app, const std::string& key) {
    Result<std::string> path = row_path(app, key);
    if (!path) return path.error();
    return forget_recent_path(app, *path);
}

std::optional<std::string> clear_recent_pdfs_body(App& app) {
    for (const RecentRow& row : recent_rows_unchecked(list_recent_entries(app)))
        if (auto failed = forget_recent_path(app, row.path)) return failed;
    return std::nullopt;
}

Result<Choice> locate_recent_pdf_body(App& app, Files& files, const std::string& key) {
    Result<std::string> old_path = row_path(app, key);
    if (!old_path) return Result<Choice>::fail(old_path.error());
    Result<std::vector<FileRef>> chosen = ask_open_paths(app, false);
    if (!chosen) return Result<Choice>::fail(chosen.error());
    if (chosen->empty()) return Result<Choice>::ok(Choice{});
    Choice choice = open_picked_pdfs(files, {chosen->front()});
    if (!choice.opened.empty()) (void)forget_recent_path(app, *old_path);
    return Result<Choice>::ok(std::move(choice));
}

std::optional<std::string> reveal_in_folder_body(Files& files, const DocumentId& id) {
    Result<FileRef> ref = lookup_open_file(files, id);
    if (!ref) return ref.error();
    if (ref->is_content_address()) return std::string("This file has no folder to show.");
    return zirn::reveal_path(ref->text);
}

}  // namespace tomel
