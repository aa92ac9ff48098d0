// sync.json in the data folder: which vault this device follows, its record,
// the item ids linked when the last run ended, that run's time and the
// records of earlier vaults. Read whole; changed only by change_sync_state,
// which reads, changes and writes it whole (through the safe writer) under
// the process's lock and the data folder's advisory lock, so neither two
// commands nor two windows of one profile lose each other's change, and a
// crash mid-write leaves the previous file. A file that cannot be read is
// kept aside as "sync.json.damaged" before anything replaces it: the
// records of earlier vaults in it may still be needed.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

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
// Loads, lets `change` alter the State, saves; all under both locks. A change
// answering false is not saved. A damaged file is kept aside first (the
// change then starts from the empty State); a file that exists but cannot be
// opened is never replaced. None, or why nothing was written.
std::optional<std::string> change_sync_state(const std::function<bool(State&)>& change);
// The name of the newest kept-aside copy of a damaged sync.json ("" when
// there is none), or "sync.json" itself while it cannot be read.
std::string damaged_sync_state();

std::optional<std::string> current_vault_id();

}  // namespace tomel
