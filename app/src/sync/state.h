// sync.json in the data folder: which vault this device follows, its record,
// the item ids linked when the last run ended, that run's time and the
// records of earlier vaults. Read whole, changed in memory, written whole
// through the safe writer (a unique temporary name, flushed, renamed), so a
// crash mid-write leaves the previous file. Changes that read, change and
// write go through change_sync_state, which holds one lock for the process
// so two commands never lose each other's change.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace tomel {

struct State {
    std::optional<std::string> vault_id;    // "vaultId"; none while sync is off
    std::set<std::string> known;            // ascending byte order, no duplicates
    std::string last_run;                   // "lastRun", "" until a run has ended
    std::optional<std::string> record;      // the current vault's record text
    std::map<std::string, std::string> old;  // earlier vault id -> record text
    bool operator==(const State&) const = default;
};

// Pretty JSON (two spaces), members vaultId, known, lastRun, record, old;
// record only when present, old only when not empty; no final line break.
std::string sync_state_json(const State& s);
// None for text that is not one such object: a repeated member at any
// depth, a wrong type, not JSON. Unknown members are ignored.
std::optional<State> parse_sync_state(std::string_view text);

// "<data folder>/sync.json", or the folder's sentence.
Result<std::string> sync_state_path();
// The empty State for anything missing or unreadable; never reports.
State load_sync_state();
// None, or why it could not be written (the old file then stays whole).
std::optional<std::string> save_sync_state(const State& state);
// Loads, lets `change` alter the State, saves; all under the process's one
// sync.json lock. A change answering false is not saved.
std::optional<std::string> change_sync_state(const std::function<bool(State&)>& change);

std::optional<std::string> current_vault_id();

}  // namespace tomel
