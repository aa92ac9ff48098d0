#include "sync/state.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "files/writer.h"
#include "lib/folders.h"

namespace tomel {

namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

std::mutex& state_mutex() {
    static std::mutex mu;
    return mu;
}

// nlohmann keeps the last of two equal members silently; this notices them.
std::optional<json> parse_strict(std::string_view text) {
    std::vector<std::set<std::string>> open;
    bool repeated = false;
    json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) open.emplace_back();
        if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
        if (event == json::parse_event_t::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second)
            repeated = true;
        return true;
    };
    json j = json::parse(text.begin(), text.end(), watch, false);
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
    return out.dump(2, ' ', false, ordered::error_handler_t::replace);
}

std::optional<State> parse_sync_state(std::string_view text) {
    std::optional<json> parsed = parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& j = *parsed;
    State s;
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

State load_sync_state() {
    Result<std::string> path = sync_state_path();
    if (!path) return {};
    std::ifstream in(*path, std::ios::binary);
    if (!in) return {};
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return {};
    return parse_sync_state(bytes.str()).value_or(State{});
}

namespace {

std::optional<std::string> write_state(const State& state) {
    Result<std::string> path = sync_state_path();
    if (!path) return path.error();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);
    if (ec) return ec.message();
    Result<WrittenFile> written = write_file_atomically(*path, sync_state_json(state), FileAccess::Private);
    if (!written) return written.error();
    return std::nullopt;
}

}  // namespace

std::optional<std::string> save_sync_state(const State& state) {
    std::lock_guard<std::mutex> l(state_mutex());
    return write_state(state);
}

std::optional<std::string> change_sync_state(const std::function<bool(State&)>& change) {
    std::lock_guard<std::mutex> l(state_mutex());
    State s = load_sync_state();
    if (!change(s)) return std::nullopt;
    return write_state(s);
}

std::optional<std::string> current_vault_id() { return load_sync_state().vault_id; }

}  // namespace tomel
