// Where the shared recent logs live, and recording, forgetting and listing.
#include <fcntl.h>
#include <glib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "zirn/file_io.h"
#include "zirn/recent.h"
#include "zirn/text.h"
#include "zirn/user_folders.h"

namespace zirn {

namespace {

constexpr size_t kCompactAbove = 200;  // lines
constexpr size_t kCompactKeep = 50;    // distinct paths

std::string system_text(int err) { return std::strerror(err); }

std::string join(const std::string& folder, std::string_view name) {
    std::string out = folder;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::optional<std::string> recent_folder() {
    auto base = kestrune_folder();
    if (!base) return std::nullopt;
    return join(*base, "recent");
}

// Creates the folder and any missing parents, each private to the user.
std::optional<std::string> make_folders(const std::string& folder) {
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? std::nullopt : std::optional(system_text(ENOTDIR));
    size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0)
        if (auto failed = make_folders(folder.substr(0, slash))) return failed;
    if (mkdir(folder.c_str(), 0700) == 0) return std::nullopt;
    int err = errno;
    // Another process may have made it meanwhile.
    if (err == EEXIST && stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return system_text(err);
}

// One append-mode write of the whole line keeps concurrent writers' lines
// apart; only a disk that takes part of it gets the rest in a second write.
std::optional<std::string> append_line(const std::string& file, const std::string& json_text) {
    std::string line = json_text + "\n";
    int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return system_text(errno);
    bool ok = write_all(fd, line);
    int err = errno;
    if (close(fd) != 0 && ok) ok = false, err = errno;
    if (!ok) return system_text(err);
    return std::nullopt;
}

std::string random_hex() {
    unsigned char bytes[8] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    std::string out;
    hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes), out);
    return out;
}

// Keeps the newest line of each of the newest paths, in file order. The new
// log is complete on disk before it replaces the old one, so a reader finds
// either log whole and never none.
std::optional<std::string> compact(const std::string& log, const std::vector<std::string_view>& lines) {
    std::vector<RecentEntry> kept;
    std::set<std::string> seen;
    for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < kCompactKeep; ++it) {
        auto entry = parse_recent_entry(*it);
        if (!entry || !seen.insert(entry->path).second) continue;
        kept.push_back(std::move(*entry));
    }
    std::string content;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) content += recent_entry_json(*it) + "\n";

    // Process id and randomness: no two writers, in any process, share a temporary file.
    std::string temp = log + "." + std::to_string(getpid()) + "." + random_hex() + ".part";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return system_text(errno);
    bool ok = write_all(fd, content) && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) ok = false, err = errno;
    if (ok && rename(temp.c_str(), log.c_str()) != 0) ok = false, err = errno;
    if (!ok) {
        unlink(temp.c_str());
        return system_text(err);
    }
    return std::nullopt;
}

int64_t now_seconds() {
    using namespace std::chrono;
    return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

bool names_file(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

const std::vector<std::string_view>& recent_app_ids() {
    static const std::vector<std::string_view> ids{"avrel", "brenn", "carsk", "dolen", "essin", "farel", kTomelAppId};
    return ids;
}

std::optional<std::string> kestrune_folder() {
    const char* local = std::getenv("LOCALAPPDATA");
    if (local && *local) return join(local, "Kestrune");
    if (std::optional<std::string> data = zirn::user_data_base()) return join(*data, "Kestrune");
    return std::nullopt;
}

std::string canonical_path_text(const std::string& path) {
    std::string resolved = path;
    if (char* real = realpath(path.c_str(), nullptr)) {
        resolved = real;
        std::free(real);
    }
    return utf8_lossy(resolved);
}

std::optional<std::string> record_recent(std::string_view app, const std::string& path, std::string_view title) {
    auto folder = recent_folder();
    if (!folder) return std::string(kRecentNoFolder);
    std::string opened = format_utc_seconds(now_seconds());

    const auto& ids = recent_app_ids();
    bool known = std::find(ids.begin(), ids.end(), app) != ids.end();
    if (!known || !names_file(path) || !parse_rfc3339(opened)) return std::string(kRecentRefused);

    RecentEntry entry{std::string(app), canonical_path_text(path),
                      std::string(trim_unicode_space(utf8_lossy(title))), std::move(opened)};
    if (auto failed = make_folders(*folder)) return failed;
    std::string log = join(*folder, std::string(app) + ".jsonl");
    if (auto failed = append_line(log, recent_entry_json(entry))) return failed;

    auto content = read_whole_file(log);
    if (!content) return std::nullopt;
    auto lines = split_log_lines(*content);
    if (lines.size() <= kCompactAbove) return std::nullopt;
    return compact(log, lines);
}

std::optional<std::string> forget_recent(const std::string& path) {
    auto folder = recent_folder();
    if (!folder) return std::string(kRecentNoFolder);
    std::string forget = format_utc_seconds(now_seconds());
    if (!parse_rfc3339(forget)) return std::string(kForgetTimeRefused);
    ForgetEntry entry{canonical_path_text(path), std::move(forget)};
    if (auto failed = make_folders(*folder)) return failed;
    return append_line(join(*folder, "hub.jsonl"), forget_entry_json(entry));
}

std::vector<RecentEntry> list_recent() {
    auto folder = recent_folder();
    if (!folder) return {};

    struct Kept {
        RecentEntry entry;
        Instant opened;
        uint64_t seq;
    };
    std::map<std::string, Kept> newest;
    uint64_t seq = 0;
    for (std::string_view id : recent_app_ids()) {
        auto content = read_whole_file(join(*folder, std::string(id) + ".jsonl"));
        if (!content) continue;
        for (std::string_view line : split_log_lines(*content)) {
            ++seq;
            auto entry = parse_recent_entry(line);
            if (!entry || entry->app != id) continue;
            auto opened = parse_rfc3339(entry->opened);
            if (!opened) continue;
            auto it = newest.find(entry->path);
            if (it == newest.end()) {
                std::string key = entry->path;
                newest.emplace(std::move(key), Kept{std::move(*entry), *opened, seq});
            } else if (*opened >= it->second.opened) {
                it->second = Kept{std::move(*entry), *opened, seq};
            }
        }
    }

    std::map<std::string, Instant> forgotten;
    if (auto content = read_whole_file(join(*folder, "hub.jsonl"))) {
        for (std::string_view line : split_log_lines(*content)) {
            auto entry = parse_forget_entry(line);
            if (!entry) continue;
            auto at = parse_rfc3339(entry->forget);
            if (!at) continue;
            auto [it, added] = forgotten.emplace(entry->path, *at);
            if (!added && *at > it->second) it->second = *at;
        }
    }

    std::vector<Kept> shown;
    for (auto& [path, kept] : newest) {
        auto f = forgotten.find(path);
        if (f != forgotten.end() && f->second >= kept.opened) continue;
        shown.push_back(std::move(kept));
    }
    std::sort(shown.begin(), shown.end(), [](const Kept& a, const Kept& b) {
        if (a.opened != b.opened) return a.opened > b.opened;
        return a.seq > b.seq;
    });
    std::vector<RecentEntry> out;
    out.reserve(shown.size());
    for (auto& k : shown) out.push_back(std::move(k.entry));
    return out;
}

}  // namespace zirn
