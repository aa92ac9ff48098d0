/*
 * Turns the device's sync state into JSON text and back, and guards the file that holds it. A
 * plain load takes no lock and gives an empty State when anything goes wrong. A change takes the
 * process mutex, then the folder lock, reads the file afresh, runs the caller's function on that
 * State and replaces the file. Both go through read_state, whose FileState decides whether a
 * change may start from nothing, must first put the old bytes aside or has to give up.
 */
#include "sync/state.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "files/writer.h"
#include "base/folders.h"
#include "zirn/file_io.h"
#include "zirn/profile_json.h"

namespace tomel {

namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// Held while the caller's change function runs, so that function must not call change_sync_state
// itself: its own thread already has this mutex.
std::mutex& state_mutex() {
    static std::mutex mu;
    return mu;
}

// nlohmann keeps the last of two equal members silently; this notices them.
std::optional<json> parse_strict(std::string_view text) {
    // One set of names per object still open, so a name is compared with its siblings alone:
    // {"a":{"a":1}} passes, {"a":1,"a":2} is caught at the second key.
    std::vector<std::set<std::string>> open;
    bool repeated = false;
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) open.emplace_back();
        if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
        if (event == json::parse_event_t::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second)
            repeated = true;
        return true;
    };
    json j = zirn::parse_profile_json(text, watch);
    if (j.is_discarded() || repeated) return std::nullopt;
    return j;
}

}  // namespace

std::string sync_state_json(const State& s) {
    ordered out = ordered::object();
    out["vaultId"] = s.vault_id ? ordered(*s.vault_id) : ordered(nullptr);
    out["known"] = ordered::array();
    for (const std::string& id : s.known) out["known"].push_back(id);
    out["lastRun"] = s.last_run;
    if (s.record) out["record"] = *s.record;
    if (!s.old.empty()) {
        ordered old = ordered::object();
        for (const auto& [id, record] : s.old) old[id] = record;
        out["old"] = std::move(old);
    }
    // Bytes that are not valid UTF-8 become replacement characters; the library's default handler
    // would throw here.
    return out.dump(2, ' ', false, ordered::error_handler_t::replace);
}

std::optional<State> parse_sync_state(std::string_view text) {
    std::optional<json> parsed = parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& j = *parsed;
    State s;
    // True for an absent or null member, which leaves the field unset; false for a wrong type,
    // which rejects the whole text. The null written while sync is off thus reads back as none.
    auto optional_text = [&](const char* key, std::optional<std::string>& out) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    if (!optional_text("vaultId", s.vault_id) || !optional_text("record", s.record)) return std::nullopt;
    if (auto it = j.find("known"); it != j.end()) {
        if (!it->is_array()) return std::nullopt;
        for (const json& id : *it) {
            if (!id.is_string()) return std::nullopt;
            s.known.insert(id.get<std::string>());
        }
    }
    if (auto it = j.find("lastRun"); it != j.end()) {
        if (!it->is_string()) return std::nullopt;
        s.last_run = it->get<std::string>();
    }
    if (auto it = j.find("old"); it != j.end()) {
        if (!it->is_object()) return std::nullopt;
        for (const auto& [id, record] : it->items()) {
            if (!record.is_string()) return std::nullopt;
            s.old[id] = record.get<std::string>();
        }
    }
    return s;
}

Result<std::string> sync_state_path() {
    Result<std::string> data = app_data_folder();
    if (!data) return Result<std::string>::fail(data.error());
    return Result<std::string>::ok(*data + "/sync.json");
}

namespace {

enum class FileState { Ok, Missing, Damaged, Unopenable };

struct Loaded {
    FileState file = FileState::Missing;
    State state;
    std::string bytes;
    int error = 0;
};

Loaded read_state(const std::string& path) {
    Loaded r;
    std::optional<std::string> bytes = zirn::read_whole_file(path);
    if (!bytes) {
        // errno is copied at once, before a later call can overwrite it; change_sync_state builds
        // its sentence from the copy.
        r.error = errno;
        r.file = errno == ENOENT || errno == ENOTDIR ? FileState::Missing : FileState::Unopenable;
        return r;
    }
    // Kept even when parsing fails, since change_sync_state needs the bytes for the copy it puts
    // aside.
    r.bytes = std::move(*bytes);
    std::optional<State> parsed = parse_sync_state(r.bytes);
    if (!parsed) {
        r.file = FileState::Damaged;
        return r;
    }
    r.file = FileState::Ok;
    r.state = std::move(*parsed);
    return r;
}

}  // namespace

State load_sync_state() {
    Result<std::string> path = sync_state_path();
    if (!path) return {};
    return read_state(*path).state;
}

std::optional<std::string> change_sync_state(const std::function<bool(State&)>& change) {
    Result<std::string> path = sync_state_path();
    if (!path) return path.error();
    std::lock_guard<std::mutex> l(state_mutex());
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);
    if (ec) return ec.message();
    Result<FolderLock> folder = lock_folder_of(*path);
    if (!folder) return std::string("Another Tomel window is changing the sync settings. Try again in a moment.");
    // Read again under both locks, because what the caller loaded earlier may have been replaced
    // since.
    Loaded now = read_state(*path);
    if (now.file == FileState::Unopenable)
        return "The sync settings could not be read (" + std::string(std::strerror(now.error)) + ").";
    // A refused change answers none just as a saved one does, and leaves even a damaged file where
    // it is.
    if (!change(now.state)) return std::nullopt;
    // The copy comes before the write: if it fails, the damaged file is still in place and nothing
    // is lost.
    if (now.file == FileState::Damaged && !zirn::keep_damaged_copy(*path, now.bytes))
        return "The unreadable sync settings could not be kept aside (" + std::string(std::strerror(errno)) + ").";
    Result<WrittenFile> written = write_file_atomically(*path, sync_state_json(now.state), FileAccess::Private);
    if (!written) return written.error();
    return std::nullopt;
}

std::string damaged_sync_state() {
    Result<std::string> path = sync_state_path();
    if (!path) return "";
    if (read_state(*path).file == FileState::Damaged) return "sync.json";
    std::string newest;
    // The names run sync.json.damaged, sync.json.damaged-2 and so on, and the search ends at the
    // first gap. With those two present and no -3, the answer is sync.json.damaged-2.
    for (int n = 1; n < 1000; ++n) {
        std::string name = std::string("sync.json.damaged") + (n == 1 ? "" : "-" + std::to_string(n));
        std::error_code ec;
        std::filesystem::path aside = std::filesystem::path(*path).parent_path() / name;
        if (!std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) break;
        newest = name;
    }
    return newest;
}

std::optional<std::string> current_vault_id() { return load_sync_state().vault_id; }

}  // namespace tomel
