/*
 * Looks after the vault key: finding it, remembering it in the keyring, installing it, forgetting
 * it and keeping an earlier one for certificates that still need it. The key in use sits in two
 * places, the certificate store and Vault::key, which install_vault_key and forget_vault_key
 * change together. adopt_vault joins these steps when the device starts following a vault, and
 * writes sync.json last. The rest opens the account connection, names the device and words vault
 * errors for the commands.
 */
#include "sync/vault_key.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "account/account_cmds.h"
#include "settings/settings_cmds.h"
#include "certs/cert_passwords.h"
#include "sync/items.h"
#include "zirn/keyring.h"
#include "zirn/text.h"
#include "zirn/vault_codec.h"

namespace tomel {

namespace {

// Both helpers dereference what find returns, so the App must already hold a Vault and a Certs.
Vault& vault_of(App& app) { return *app.state.find<Vault>(); }
Certs& certs_of(App& app) { return *app.state.find<Certs>(); }

// The keyring hooks are set when the store is; a store that cannot be set
// up has no keyring to give.
Certs* store_of(App& app) {
    Result<Certs*> s = certs_folder(certs_of(app));
    return s ? *s : nullptr;
}

}  // namespace

// The id in the name gives each vault its own entry, so deleting the old vault's key leaves a new
// one's alone: id "ab12" is kept as "sync-vault-ab12".
std::string vault_key_entry(const std::string& vault_id) { return "sync-vault-" + vault_id; }

// Memory comes first, then the keyring. A key found there is installed on the way, so the next
// call finds it in memory.
std::optional<Key32> current_vault_key(App& app, const State& state) {
    Vault& v = vault_of(app);
    {
        // The braces release key_mu before install_vault_key below takes it again on the same
        // thread.
        auto g = v.key_mu.lock();
        if (!g) return std::nullopt;
        if (v.key) return *v.key;
    }
    if (!state.vault_id) return std::nullopt;
    std::optional<Key32> remembered = remembered_vault_key(app, *state.vault_id);
    if (!remembered) return std::nullopt;
    if (install_vault_key(app, *state.vault_id, *remembered)) return std::nullopt;  // the copy wipes itself
    return remembered;
}

std::optional<Key32> remembered_vault_key(App& app, const std::string& vault_id) {
    Certs* store = store_of(app);
    if (!store) return std::nullopt;
    std::optional<std::string> text = keyring_get_password(*store, vault_key_entry(vault_id));
    if (!text) return std::nullopt;
    std::optional<Key32> key = zirn::vault::key_from_text(*text);
    // The key's text is wiped whether or not it parsed; an entry that does not parse counts as no
    // key.
    zirn::wipe_text(*text);
    return key;
}

// None once the keyring has the key, otherwise a note for the user. Callers carry on with the
// note, as the key can still be used until it is forgotten.
std::optional<std::string> remember_vault_key(App& app, const std::string& vault_id, const Key32& key) {
    Certs* store = store_of(app);
    if (!store) return std::string(kNoKeyring);
    std::string text = zirn::vault::key_text(key);
    std::optional<std::string> note = keyring_set_password(*store, vault_key_entry(vault_id), text);
    zirn::wipe_text(text);
    return note;
}

std::optional<std::string> install_vault_key(App& app, const std::string& vault_id, Key32 key) {
    Result<Certs*> store = certs_folder(certs_of(app));
    if (!store) return store.error();
    // The store reads the key's bytes here, so the move into Vault::key has to stay below.
    set_vault_key(**store, vault_id, key.bytes());
    Vault& v = vault_of(app);
    auto g = v.key_mu.lock();
    if (!g) return std::string(kPoisonedLock);
    v.key = std::move(key);
    return std::nullopt;
}

void forget_vault_key(App& app) {
    // The id comes from sync.json, so after sync has been turned off the store is told of no vault
    // at all.
    std::optional<std::string> vault_id = load_sync_state().vault_id;
    if (Result<Certs*> store = certs_folder(certs_of(app))) set_vault_key(**store, vault_id, std::nullopt);
    Vault& v = vault_of(app);
    if (auto g = v.key_mu.lock()) v.key.reset();
}

// Call this before the key is forgotten or its keyring entry deleted, since those are its two
// sources. There is room for one earlier key: emplace replaces the one held before.
void keep_earlier_key(App& app, const std::string& vault_id) {
    Vault& v = vault_of(app);
    std::optional<Key32> key;
    if (auto g = v.key_mu.lock())
        if (v.key) key = *v.key;
    if (!key) key = remembered_vault_key(app, vault_id);
    if (!key) return;
    auto g = v.earlier_mu.lock();
    if (!g) return;
    v.earlier.emplace(vault_id, std::move(*key));
}

// Does nothing unless both the id and the record are there. A record already kept for the same
// vault is overwritten by the newer one.
void keep_earlier_record(State& state) {
    if (!state.vault_id || !state.record) return;
    state.old[*state.vault_id] = std::move(*state.record);
    // Moving the string out leaves the optional set, so without the reset an emptied record would
    // still be saved.
    state.record.reset();
}

std::optional<std::string> adopt_vault(App& app, const std::string& vault_id, const std::string& record, Key32 key) {
    // The keyring and the certificates are done first, outside sync.json's
    // lock; the file is then changed in one step from what it holds then.
    std::optional<std::string> was = load_sync_state().vault_id;
    // Unlocking the vault already followed skips this; otherwise it would delete the keyring entry
    // the caller may have written just before.
    if (was && *was != vault_id) {
        keep_earlier_key(app, *was);
        if (Certs* store = store_of(app)) keyring_delete_password(*store, vault_key_entry(*was));
    }
    if (std::optional<std::string> failed = install_vault_key(app, vault_id, std::move(key))) return failed;
    Result<Certs*> store = certs_folder(certs_of(app));
    if (!store) return store.error();
    // Copied out so that earlier_mu is free again while the certificates are worked on.
    std::optional<std::pair<std::string, Key32>> earlier;
    {
        Vault& v = vault_of(app);
        if (auto g = v.earlier_mu.lock())
            if (v.earlier) earlier = *v.earlier;
    }
    // Comes after the new key is installed. The count is ignored, because certificates that did
    // not move show up in the stranded list taken next.
    if (earlier) (void)rekey_account_certificates(**store, earlier->first, earlier->second);
    std::set<std::string> named;
    for (const auto& pair : stranded_certificates(**store, list_certificates(**store))) named.insert(pair.second);
    return change_sync_state([&](State& state) {
        // Compared again with the file as it is under the lock. Going from vault A to B files A's
        // record under old and empties known, whose ids belong to A's items; for the same vault
        // known stays, so its links survive another unlock.
        if (!state.vault_id || *state.vault_id != vault_id) {
            keep_earlier_record(state);
            state.vault_id = vault_id;
            state.known.clear();
        }
        state.record = record;
        // Runs after keep_earlier_record, so the record just put aside is also dropped if no
        // stranded certificate names its vault.
        std::erase_if(state.old, [&](const auto& entry) { return !named.count(entry.first); });
        return true;
    });
}

size_t rekey_account_certificates(Certs& store, const std::string& vault_id, const Key32& key) {
    size_t moved = 0;
    // Takes the certificates stranded on this one vault and counts those re-keyed without an
    // error. One that fails does not stop the rest and can be tried again later.
    for (const auto& [id, vault] : stranded_certificates(store, list_certificates(store)))
        if (vault == vault_id && !rekey_old_vault_certificate(store, id, key.bytes())) ++moved;
    return moved;
}

// Sync stays on and sync.json is unchanged; only the key goes. The keyring entry has to go too, or
// current_vault_key would fetch the key straight back.
void lock_sync(App& app) {
    State state = load_sync_state();
    if (state.vault_id)
        if (Certs* store = store_of(app)) keyring_delete_password(*store, vault_key_entry(*state.vault_id));
    forget_vault_key(app);
}

std::optional<std::string> cert_sync_set_body(App& app, const std::string& id, bool on) {
    Result<Certs*> store = certs_folder(certs_of(app));
    if (!store) return store.error();
    Result<SyncMeta> sync = read_certificate_sync(**store, id);
    if (!sync) return sync.error();
    SyncMeta changed = *sync;
    changed.off = !on;
    if (auto e = set_certificate_sync(**store, id, changed)) return e;
    // Kept here only from now on: deleting it here before the next run must
    // not give its item up for every device. Ticked again, deleting it gives
    // the item up, as the delete dialog then says.
    if (!sync->uuid) return std::nullopt;
    return change_sync_state([&](State& s) {
        if (!on) return s.known.erase(*sync->uuid) > 0;
        // Ticked again, the item is listed only if it belongs to the vault followed now and has a
        // revision other than 0. Anything else leaves the file as it is.
        if (!s.vault_id || sync->vault != s.vault_id || sync->rev == 0) return false;
        return s.known.insert(*sync->uuid).second;
    });
}

Result<std::shared_ptr<zirn::HttpRemote>> open_remote(App& app, zirn::SyncLimits limits) {
    using R = Result<std::shared_ptr<zirn::HttpRemote>>;
    Expected<std::string> path = settings_path(app);
    if (!path) return R::fail(path.error());
    std::string error;
    std::optional<zirn::AccountSite> site = zirn::resolve_account_site(*path, account_tokens(), account_service(), &error);
    // An empty error is taken to mean signed out; any other text is passed on as it stands.
    if (!site) return R::fail(error.empty() ? std::string(kSyncSignedOut) : error);
    std::shared_ptr<zirn::HttpRemote> remote = zirn::build_sync_client(site->site, site->token, account_service(), limits);
    // The token is wiped once the client has been built from it; done earlier, the client would
    // get the wiped text.
    zirn::wipe_text(site->token);
    return R::ok(std::move(remote));
}

std::string device_name() {
    // A name that is set but blank gives "this device" and does not fall through to the host file;
    // one that is not valid UTF-8 does.
    if (const char* env = std::getenv("COMPUTERNAME"); env && zirn::is_valid_utf8(env)) {
        std::string_view name = zirn::trim_unicode_space(env);
        return name.empty() ? "this device" : std::string(name);
    }
    std::ifstream in("/etc/hostname", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string_view name = zirn::trim_unicode_space(text.str());
    return name.empty() ? "this device" : std::string(name);
}

std::string vault_error_text(zirn::vault::VaultError e) {
    using zirn::vault::VaultError;
    // The word before the colon is a code, and three different errors share "wrong". Values not
    // listed get a general sentence that starts with no code.
    switch (e) {
        case VaultError::Wrong: return "wrong:That does not open your synced signatures. Check it and try again.";
        case VaultError::TooShort:
            return "short:The sync passphrase needs at least " + std::to_string(zirn::vault::kMinPassphraseChars) +
                   " characters.";
        case VaultError::NoRecovery: return "wrong:Your synced signatures were set up without a recovery key.";
        case VaultError::NotRecoveryKey:
            return "wrong:That is not a recovery key. It is 26 letters and digits in groups of four.";
        default: break;
    }
    return std::string("The sync vault could not be used (") + zirn::vault::error_text(e) + ").";
}

}  // namespace tomel
