// The sync engine: one call reconciles the page's saved styles and this
// device's certificates with the items of the account's vault. It never
// fails; everything that goes wrong ends up in the outcome. The caller holds
// Vault's run lock for the whole call and saves the State afterwards.
#pragma once

#include <string>
#include <vector>

#include "certs/certs.h"
#include "sync/items.h"
#include "sync/state.h"

namespace tomel {

SyncOutcome run_sync(zirn::VaultRemote& remote, const zirn::vault::Key32& key, State& state, Certs& store,
                     std::vector<nlohmann::json> appearances, const std::string& device);

// Moves a certificate's files into "sync-quarantine" in the data folder
// instead of removing its key: the account dropping an item must not be
// able to destroy the only copy of a private key. Entries older than
// kQuarantineDays are pruned on the way.
inline constexpr int kQuarantineDays = 30;
std::optional<std::string> quarantine_certificate(Certs& store, const std::string& id);
Result<std::string> quarantine_folder();

}  // namespace tomel
