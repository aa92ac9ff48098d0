/*
 * Keeps a profile's settings as one JSON object on disk, with the account token held in a
 * TokenStore instead of the file. Writers go through rewrite, which holds one process-wide lock
 * while it loads, changes and replaces the whole file; readers load without that lock. A file that
 * does not parse as an object is copied aside and replaced by a fresh one, and the copy's name
 * waits in a shared notice until take_settings_notice collects it. A plain token found in the file
 * moves to the store at the next rewrite.
 */
#include "zirn/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>
#include <nlohmann/json.hpp>

#include "zirn/file_io.h"
#include "zirn/profile_json.h"
#include "zirn/text.h"

namespace zirn {

using nlohmann::json;

namespace {

std::mutex& write_lock() {
    static std::mutex m;  // a plain mutex: a failed writer leaves nothing to distrust
    return m;
}

// Joined with the process id, this keeps two writes from picking the same .part name.
std::atomic<uint64_t> g_temp_counter{0};

// Missing reads as an empty profile and may be written. Unopenable must not be written over, since
// the file may hold good settings that just cannot be read now.
enum class FileState { Ok, Missing, Damaged, Unopenable };

struct FileRead {
    FileState state = FileState::Missing;
    SettingsMap map = json::object();
    // The raw content stays here even when parsing fails, so that keep_damaged can copy it
    // exactly.
    std::string bytes;
    int error = 0;
};

FileRead load_file(const std::string& path) {
    FileRead r;
    std::optional<std::string> bytes = read_whole_file(path);
    if (!bytes) {
        r.error = errno;
        // ENOTDIR means a parent in the path is not a directory, so the file cannot exist either.
        // Another errno, such as EACCES, says nothing about the content and stops a rewrite.
        r.state = (errno == ENOENT || errno == ENOTDIR) ? FileState::Missing : FileState::Unopenable;
        return r;
    }
    r.bytes = std::move(*bytes);
    json parsed = parse_profile_json(r.bytes);
    // Valid JSON of another type, such as [] or 3, is damaged too, because the callers look up
    // keys in an object.
    if (parsed.is_discarded() || !parsed.is_object()) {
        r.state = FileState::Damaged;
        return r;
    }
    r.state = FileState::Ok;
    r.map = std::move(parsed);
    return r;
}

std::string system_text(int err) { return std::strerror(err); }

// The name of the last damaged file kept aside, until someone tells the person.
std::mutex g_notice_lock;
std::optional<std::string> g_notice;

// Keeps the damaged bytes under a name no earlier copy holds (put in `aside`).
std::optional<std::string> keep_damaged(const std::string& path, const std::string& bytes, std::string& aside) {
    // Tries settings.json.damaged first, then -2 up to -999. O_EXCL makes open fail on a name
    // already taken, so an earlier copy is not overwritten.
    for (int n = 1; n < 1000; ++n) {
        aside = path + ".damaged" + (n == 1 ? "" : "-" + std::to_string(n));
        int fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return "the unreadable settings file could not be kept (" + system_text(errno) + ")";
        // Synced before success is reported, because the caller goes on to replace the original.
        bool ok = write_all(fd, bytes) && fsync(fd) == 0;
        // close and unlink can change errno, so the cause is saved first.
        int err = errno;
        close(fd);
        if (!ok) {
            unlink(aside.c_str());
            return "the unreadable settings file could not be kept (" + system_text(err) + ")";
        }
        return std::nullopt;
    }
    return "the unreadable settings file could not be kept (too many kept copies)";
}

// Writes a new file beside the target and renames it over the target, so a reader sees the old
// content or the new and no mixture. The temporary file shares the directory because rename cannot
// cross file systems. Each failure path removes it and leaves the target as it was.
std::optional<std::string> replace_file(const std::string& path, const std::string& bytes) {
    std::string temp = path + "." + std::to_string(getpid()) + "-" + std::to_string(g_temp_counter.fetch_add(1)) + ".part";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return system_text(errno);
    if (!write_all(fd, bytes) || fsync(fd) != 0) {
        int err = errno;
        close(fd);
        unlink(temp.c_str());
        return system_text(err);
    }
    // close can be the first call to report a failed write, so it is checked before the rename.
    if (close(fd) != 0) {
        int err = errno;
        unlink(temp.c_str());
        return system_text(err);
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(temp.c_str());
        return system_text(err);
    }
    return std::nullopt;
}

// Read, change and rewrite under the write lock.
std::optional<std::string> rewrite(const std::string& path, TokenStore& tokens,
                                   const std::function<void(SettingsMap&)>& change) {
    // Held from load to rename; otherwise two writers could start from the same map and one change
    // would be lost. The mutex is not recursive, so a change callback must not call write_setting
    // or clear_account.
    std::lock_guard lock(write_lock());
    FileRead r = load_file(path);
    if (r.state == FileState::Unopenable) return system_text(r.error);
    std::string aside;
    if (r.state == FileState::Damaged) {
        if (auto failed = keep_damaged(path, r.bytes, aside)) return failed;
    }
    SettingsMap map = std::move(r.map);
    // The plain token moves to the store before change runs, so a change that puts or erases the
    // token has the last word.
    auto left = map.find(kAccountToken);
    if (left != map.end()) {
        if (left->is_string()) tokens.put(left->get<std::string>());
        map.erase(left);
    }
    change(map);
    std::optional<std::string> failed = replace_file(path, to_pretty_json(map));
    if (aside.empty()) return failed;
    if (failed) {
        // The damaged file is still in place; a later attempt keeps it then.
        unlink(aside.c_str());
        return failed;
    }
    std::lock_guard notice(g_notice_lock);
    // Only the file name is kept. Without a slash find_last_of gives npos, and npos + 1 wraps to
    // 0, which keeps the whole text.
    g_notice = aside.substr(aside.find_last_of('/') + 1);
    return std::nullopt;
}

// A damaged file met by a reader is kept aside and replaced by the defaults
// at once, so the person is told once, not at every start.
FileRead load_and_settle(const std::string& path, TokenStore& tokens) {
    FileRead r = load_file(path);
    // An empty change is enough. rewrite loads the file again under the lock, so if another thread
    // has settled it meanwhile, no second copy is made.
    if (r.state == FileState::Damaged) rewrite(path, tokens, [](SettingsMap&) {});
    return r;
}

bool ui_key(std::string_view key) {
    // The bounds leave 1 to 64 characters after the prefix: "ui." alone has 3 and fails, and 67 is
    // 3 + 64.
    if (key.size() < 4 || key.size() > 67 || key.substr(0, 3) != "ui.") return false;
    for (char c : key.substr(3)) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> trimmed_text(const json& v) {
    if (!v.is_string()) return std::nullopt;
    std::string t(trim_unicode_space(v.get_ref<const std::string&>()));
    if (t.empty()) return std::nullopt;
    return t;
}

}  // namespace

bool window_may_write_setting(std::string_view key) {
    for (std::string_view k : {"uiTheme", "titlebar", "viewPrefs", "accountName", "accountState", "accountCache"})
        if (key == k) return true;
    return ui_key(key);
}

bool window_may_read_setting(std::string_view key) { return key == "accountSite" || window_may_write_setting(key); }

SettingsMap read_settings_file(const std::string& path, TokenStore& tokens) {
    SettingsMap map = load_and_settle(path, tokens).map;
    // A token still in the file wins over the stored one, as in read_setting.
    if (!map.contains(kAccountToken))
        if (auto token = tokens.get()) map[kAccountToken] = *token;
    return map;
}

json read_setting(const std::string& path, std::string_view key, TokenStore& tokens) {
    SettingsMap map = load_and_settle(path, tokens).map;
    auto it = map.find(key);
    if (it != map.end()) return *it;
    if (key == kAccountToken)
        if (auto token = tokens.get()) return *token;
    return nullptr;
}

std::optional<std::string> write_setting(const std::string& path, const std::string& key, const json& value,
                                         TokenStore& tokens) {
    // Checked up front so that the get<std::string>() in the callback cannot meet a number or an
    // object.
    if (key == kAccountToken && !value.is_null() && !value.is_string()) return std::string("the account token must be text");
    // The file must stay readable: its top object is one level of the bound.
    if (!json_value_nesting_within(value, kProfileJsonDepth - 1)) return std::string(kSettingTooDeep);
    // The token branch puts nothing in the map, yet the file is still rewritten, which drops a
    // plain token left there.
    return rewrite(path, tokens, [&](SettingsMap& map) {
        if (key == kAccountToken) {
            if (value.is_null())
                tokens.erase();
            else
                tokens.put(value.get<std::string>());
        } else if (value.is_null()) {
            map.erase(key);
        } else {
            map[key] = value;
        }
    });
}

// Other settings, accountSite among them, stay. The store is erased after rewrite has moved any
// plain token into it, so that one goes too, and it is erased even if writing the file then fails.
std::optional<std::string> clear_account(const std::string& path, TokenStore& tokens) {
    return rewrite(path, tokens, [&](SettingsMap& map) {
        for (const char* k : {"accountState", "accountCache", "accountName"}) map.erase(k);
        tokens.erase();
    });
}

std::optional<std::string> take_settings_notice() {
    std::lock_guard notice(g_notice_lock);
    return std::exchange(g_notice, std::nullopt);
}

// Invalid UTF-8 is written as replacement characters; the default handler would throw.
std::string to_pretty_json(const SettingsMap& map) { return map.dump(2, ' ', false, json::error_handler_t::replace); }

std::optional<std::string> account_display_name(const SettingsMap& map) {
    if (!map.is_object()) return std::nullopt;
    if (auto it = map.find("accountName"); it != map.end())
        if (auto t = trimmed_text(*it)) return t;
    auto state = map.find("accountState");
    if (state == map.end() || !state->is_object()) return std::nullopt;
    if (auto it = state->find("name"); it != state->end())
        if (auto t = trimmed_text(*it)) return t;
    if (auto it = state->find("username"); it != state->end())
        if (auto t = trimmed_text(*it)) {
            std::string before(trim_unicode_space(std::string_view(*t).substr(0, t->find('@'))));
            if (!before.empty()) return before;
        }
    return std::nullopt;
}

}  // namespace zirn
