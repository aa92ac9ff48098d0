/*
 * Creates the account's vault, opens it on this device, changes its passphrase or recovery key,
 * and opens vaults followed earlier. Setup and unlock end in adopt_vault, which installs the key
 * and makes sync.json follow the vault. The two changes to an existing vault start from
 * current_record, send the new record to the account and then store the same text locally.
 * Failures come back as sentences, some with a short code and a colon in front.
 */
#include <nlohmann/json.hpp>

#include "certs/cert_passwords.h"
#include "sync/items.h"
#include "sync/sync_cmds.h"
#include "sync/vault_key.h"
#include "zirn/vault.h"

namespace tomel {

using json = nlohmann::json;
namespace v = zirn::vault;

namespace {

constexpr const char* kUnlockFirst = "locked:Unlock signature sync first.";
constexpr const char* kOtherVault =
    "Signature sync was set up again on another device. Unlock it with the new passphrase first.";

// None becomes JSON null, which keeps "no note" apart from an empty text.
json note_json(const std::optional<std::string>& note) { return note ? json(*note) : json(nullptr); }

// What a change to the record needs: the unlocked key, and the revision the record was read at,
// which goes back with the new text.
struct Current {
    std::shared_ptr<zirn::HttpRemote> remote;
    v::VaultRecord record;
    uint64_t rev = 0;
    Key32 key;
};

struct Fetched {
    std::shared_ptr<zirn::HttpRemote> remote;
    // The text exactly as received; sync_unlock_body stores this one instead of writing the parsed
    // record out again.
    std::string text;
    uint64_t rev = 0;
    v::VaultRecord record;
};

// The account's vault record as the service holds it now.
Result<Fetched> fetch_record(App& app) {
    using R = Result<Fetched>;
    Result<std::shared_ptr<zirn::HttpRemote>> remote = open_remote(app);
    if (!remote) return R::fail(remote.error());
    auto got = (*remote)->get_record();
    if (!got) return R::fail(zirn::sync_error_text(got.error()));
    auto record = v::parse_vault_record(got->record);
    if (!record) return R::fail(vault_error_text(record.error()));
    return R::ok(Fetched{*remote, got->record, got->rev, *record});
}

// The unlocked key and the account's record of the vault this device follows.
Result<Current> current_record(App& app) {
    using R = Result<Current>;
    State state = load_sync_state();
    // The key is checked before the network is used, so a locked device gets its answer without a
    // request.
    std::optional<Key32> key = current_vault_key(app, state);
    if (!key) return R::fail(kUnlockFirst);
    Result<Fetched> fetched = fetch_record(app);
    if (!fetched) return R::fail(fetched.error());
    // The held key belongs to the vault in sync.json. Without this comparison it could be used on
    // the record of another vault set up since.
    if (!state.vault_id || *state.vault_id != fetched->record.vault_id) return R::fail(kOtherVault);
    return R::ok(Current{fetched->remote, fetched->record, fetched->rev, *key});
}

// The id is compared again inside the lock: if the device has left the vault since the request,
// the record is dropped and the answer is still none.
std::optional<std::string> keep_record(const std::string& vault_id, const std::string& text) {
    return change_sync_state([&](State& state) {
        if (state.vault_id != vault_id) return false;
        state.record = text;
        return true;
    });
}

}  // namespace

Result<std::string> sync_setup_body(App& app, const std::string& passphrase, bool recovery, bool remember) {
    using R = Result<std::string>;
    // Opened before the vault is made, so a signed-out user is told so before the costly key
    // derivation.
    Result<std::shared_ptr<zirn::HttpRemote>> remote = open_remote(app);
    if (!remote) return R::fail(remote.error());
    auto made = v::create_vault(passphrase, recovery, v::kNewVaultKdf);
    if (!made) return R::fail(vault_error_text(made.error()));
    std::string text = v::vault_record_text(made->record);
    // Revision 0 stands for an account without a record, so a revision conflict here means that a
    // vault exists already.
    auto put = (*remote)->put_record(0, text);
    if (!put) {
        if (put.error().kind == zirn::RemoteError::Kind::Rev)
            return R::fail(
                "exists:Your account already has synced signatures. Enter the sync passphrase you set on your other "
                "device.");
        return R::fail(zirn::sync_error_text(put.error()));
    }
    std::optional<std::string> note;
    // A keyring that refuses does not stop the setup: its note travels in the reply and the key
    // still works from memory.
    if (remember) note = remember_vault_key(app, made->record.vault_id, made->key);
    if (auto e = adopt_vault(app, made->record.vault_id, text, made->key)) return R::fail(*e);
    nlohmann::ordered_json out;
    out["recoveryKey"] = made->recovery_key ? json(std::string(made->recovery_key->view())) : json(nullptr);
    out["note"] = note_json(note);
    std::string body = out.dump();
    // Wipes the JSON object's own copy of the recovery key. The reply still carries it, since the
    // page has to show it.
    if (out["recoveryKey"].is_string()) v::wipe_string(out["recoveryKey"].get_ref<std::string&>());
    return R::ok(std::move(body));
}

Result<std::string> sync_unlock_body(App& app, const std::string& secret, bool recovery, bool remember) {
    using R = Result<std::string>;
    Result<Fetched> fetched = fetch_record(app);
    if (!fetched) return R::fail(fetched.error());
    const v::VaultRecord& record = fetched->record;
    // The flag alone decides how the secret is read; a recovery key is not tried as a passphrase,
    // nor the other way round.
    v::VaultSecret s = recovery ? v::VaultSecret(v::RecoveryKey{secret}) : v::VaultSecret(v::Passphrase{secret});
    auto key = v::unlock_vault(record, s);
    if (!key) return R::fail(vault_error_text(key.error()));
    std::optional<std::string> note;
    if (remember) note = remember_vault_key(app, record.vault_id, *key);
    if (auto e = adopt_vault(app, record.vault_id, fetched->text, *key)) return R::fail(*e);
    return R::ok(note_json(note).dump());
}

std::optional<std::string> sync_change_passphrase_body(App& app, const std::string& passphrase) {
    Result<Current> cur = current_record(app);
    if (!cur) return cur.error();
    auto next = v::rewrap_vault(cur->record, cur->key, passphrase, v::kNewVaultKdf);
    if (!next) return vault_error_text(next.error());
    std::string text = v::vault_record_text(*next);
    // The account is changed first and sync.json second, so a refused request leaves the local
    // record as it was. The vault key in use is not replaced, so the device stays unlocked.
    auto put = cur->remote->put_record(cur->rev, text);
    if (!put) return zirn::sync_error_text(put.error());
    return keep_record(cur->record.vault_id, text);
}

Result<std::string> sync_new_recovery_body(App& app) {
    using R = Result<std::string>;
    Result<Current> cur = current_record(app);
    if (!cur) return R::fail(cur.error());
    auto next = v::new_recovery_key(cur->record, cur->key);
    if (!next) return R::fail(vault_error_text(next.error()));
    std::string text = v::vault_record_text(next->first);
    auto put = cur->remote->put_record(cur->rev, text);
    if (!put) return R::fail(zirn::sync_error_text(put.error()));
    // The new key is handed out after both writes have succeeded; an error at either one returns
    // no key.
    if (auto e = keep_record(cur->record.vault_id, text)) return R::fail(*e);
    return R::ok(json(std::string(next->second.view())).dump());
}

Result<std::string> sync_unlock_old_body(App& app, const std::string& passphrase) {
    using R = Result<std::string>;
    State state = load_sync_state();
    // Besides checking for a key, this installs a remembered one in the certificate store when
    // none is in memory yet.
    if (!current_vault_key(app, state)) return R::fail(kUnlockFirst);
    Result<Certs*> store = certs_folder(*app.state.find<Certs>());
    if (!store) return R::fail(store.error());
    size_t moved = 0;
    bool opened = false;
    // The passphrase is tried on each earlier record, and more than one may open. A record that
    // does not parse or open is passed over, so one bad entry does not hide the others.
    for (const auto& [vault, text] : state.old) {
        auto record = v::parse_vault_record(text);
        if (!record) continue;
        auto key = v::unlock_vault(*record, v::Passphrase{passphrase});
        if (!key) continue;
        opened = true;
        moved += rekey_account_certificates(**store, vault, *key);
    }
    // A vault that opens but has nothing to move is no error: the answer is then 0.
    if (!opened) return R::fail("wrong:That passphrase does not open your earlier sync setup.");
    // Earlier records are kept for as long as a stranded certificate names their vault. With
    // records for A and B and certificates left for B alone, A is removed; if none can go, the
    // file is not written.
    std::set<std::string> named;
    for (const auto& [cert, vault] : stranded_certificates(**store, list_certificates(**store))) named.insert(vault);
    auto prune = [&](State& now) {
        return std::erase_if(now.old, [&](const auto& entry) { return !named.count(entry.first); }) > 0;
    };
    if (auto e = change_sync_state(prune)) return R::fail(*e);
    return R::ok(std::to_string(moved));
}

}  // namespace tomel
