// The vault key on this device: held in Vault while unlocked (never on
// disk), remembered in the system keyring under "sync-vault-<vault id>" only
// when the person asks, and handed to the certificate store, which derives
// the passwords of certificates from the account with it. Also adopting a
// vault, moving the certificates of the vault followed before under the
// current key, and the small helpers every sync command shares.
//
// Vault's locks are held only to read or replace a member, never across a
// call to the certificate store, the keyring or the network. Keyring calls
// may wait for an unlock prompt: call these off the GTK main thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/app.h"
#include "base/result.h"
#include "certs/certs.h"
#include "sync/state.h"
#include "zirn/vault.h"
#include "zirn/vault_store.h"

namespace tomel {

using zirn::vault::Key32;

inline constexpr const char* kSyncSignedOut = "signed-out:Sign in to Kestrune to sync your signatures.";

// The keyring entry's name.
std::string vault_key_entry(const std::string& vault_id);

// The held key, else the remembered one for State's vault (installed on the way).
std::optional<Key32> current_vault_key(App& app, const State& state);
// None unless the entry holds strict base64url of exactly 32 bytes.
std::optional<Key32> remembered_vault_key(App& app, const std::string& vault_id);
// None, or the keyring's note (it is not an error of the command).
std::optional<std::string> remember_vault_key(App& app, const std::string& vault_id, const Key32& key);
std::optional<std::string> install_vault_key(App& app, const std::string& vault_id, Key32 key);
void forget_vault_key(App& app);
// Puts the key of vault_id (held, else remembered) into the earlier-vault slot.
void keep_earlier_key(App& app, const std::string& vault_id);
// Moves State's record into State.old (in memory).
void keep_earlier_record(State& state);
// Makes `vault_id` this device's vault and saves it in sync.json.
std::optional<std::string> adopt_vault(App& app, const std::string& vault_id, const std::string& record, Key32 key);
size_t rekey_account_certificates(Certs& store, const std::string& vault_id, const Key32& key);
void lock_sync(App& app);
std::optional<std::string> cert_sync_set_body(App& app, const std::string& id, bool on);

// The vault store client for the signed-in account (one per command or run).
Result<std::shared_ptr<zirn::HttpRemote>> open_remote(App& app, zirn::SyncLimits limits = {});

// The name put into conflict copies' names.
std::string device_name();
std::string vault_error_text(zirn::vault::VaultError e);

}  // namespace tomel
