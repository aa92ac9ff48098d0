// The sync commands that report, run and switch signature sync. Their bodies
// block (keyring, network, files): they run on the blocking pool, but for
// sync_style_set, which only changes sync.json and answers at once.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/app.h"
#include "base/result.h"

namespace tomel {

// The SyncStatus object.
Result<std::string> sync_status_body(App& app, bool check);
// The SyncOutcome object.
Result<std::string> sync_run_body(App& app, const nlohmann::json& appearances);
std::optional<std::string> sync_turn_off_body(App& app, bool delete_account_copy);
// The Sync box of a saved style linked to account item `item`: unticked, this
// device stops answering for the item, so deleting the style here before the
// next run leaves the account's item for the other devices; ticked again, it
// answers for it once more. Only sync.json's known items change.
std::optional<std::string> sync_style_set_body(const std::string& item, bool on);

}  // namespace tomel

namespace tomel {

// Setting up and unlocking the vault. Each runs one Argon2id.
Result<std::string> sync_setup_body(App& app, const std::string& passphrase, bool recovery, bool remember);
// The keyring's note as a JSON text, or null.
Result<std::string> sync_unlock_body(App& app, const std::string& secret, bool recovery, bool remember);
std::optional<std::string> sync_change_passphrase_body(App& app, const std::string& passphrase);
// The new recovery key as a JSON text.
Result<std::string> sync_new_recovery_body(App& app);
// How many certificates moved, as a JSON number.
Result<std::string> sync_unlock_old_body(App& app, const std::string& passphrase);

}  // namespace tomel
