// The sync commands that report, run and switch signature sync. Their bodies
// block (keyring, network, files): they run on the blocking pool.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "lib/app.h"
#include "lib/result.h"

namespace tomel {

// The SyncStatus object.
Result<std::string> sync_status_body(App& app, bool check);
// The SyncOutcome object.
Result<std::string> sync_run_body(App& app, const nlohmann::json& appearances);
std::optional<std::string> sync_turn_off_body(App& app, bool delete_account_copy);

}  // namespace tomel
