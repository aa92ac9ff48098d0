/*
 * Reports on sync, runs it, switches it off and sets whether one item is answered for. Each body
 * starts from sync.json as it is on disk and takes the vault key from memory or the keyring. A run
 * works on its own copy of the State without holding the file's locks, so its result is merged
 * into whatever the file holds at the end. Switching off puts the vault's key and record aside
 * before it clears anything, so certificates bound to that vault can still be opened later.
 */
#include "sync/sync_cmds.h"

#include <cstdlib>
#include <cstring>

#include "account/account_cmds.h"
#include "settings/settings_cmds.h"
#include "certs/cert_passwords.h"
#include "sync/items.h"
#include "sync/run.h"
#include "sync/vault_key.h"
#include "zirn/account_client.h"
#include "zirn/vault_codec.h"

namespace tomel {

using json = nlohmann::json;

namespace {

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// The appearances go back as they came, so the page gets its full list even when no run took
// place.
std::string outcome_without_run(const std::string& state, const std::string& message, const json& appearances) {
    SyncOutcome o;
    o.state = state;
    o.message = message;
    for (const json& s : appearances) o.appearances.push_back(s);
    return sync_outcome_json(o);
}

}  // namespace

Result<std::string> sync_status_body(App& app, bool check) {
    State state = load_sync_state();
    Expected<std::string> path = settings_path(app);
    if (!path) return Result<std::string>::fail(path.error());
    bool signed_in = zirn::has_account_token(*path, account_tokens());
    std::string account;
    if (signed_in && check) {
        zirn::AccountAnswer a = zirn::fetch_whoami(*path, account_tokens(), account_service());
        if (a.response) {
            // Only a 401 overrules the stored token. With no answer or another status the device
            // still counts as signed in, with an empty account name.
            if (a.response->status == 401) signed_in = false;
            if (a.response->status == 200 && a.response->body.is_object() && a.response->body.contains("username") &&
                a.response->body["username"].is_string())
                account = a.response->body["username"].get<std::string>();
        }
    }
    bool remembered = false, unlocked = false;
    Result<Certs*> store = certs_folder(*app.state.find<Certs>());
    if (state.vault_id) {
        if (store) remembered = keyring_get_password(**store, vault_key_entry(*state.vault_id)).has_value();
        // This can change things: with no key in memory, current_vault_key takes a remembered one
        // from the keyring and installs it.
        unlocked = current_vault_key(app, state).has_value();
    }
    const char* kr = std::getenv("ZIRN_TOMEL_KEYRING");
    bool can_remember = !(kr && std::strcmp(kr, "off") == 0);
    size_t stranded = store ? stranded_certificates(**store, list_certificates(**store)).size() : 0;
    nlohmann::ordered_json out;
    out["signedIn"] = signed_in;
    out["account"] = account;
    out["on"] = state.vault_id.has_value();
    out["unlocked"] = unlocked;
    out["remembered"] = remembered;
    out["lastRun"] = state.last_run;
    out["canRemember"] = can_remember;
    out["stranded"] = stranded;
    out["damaged"] = damaged_sync_state();
    return Result<std::string>::ok(out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Result<std::string> sync_run_body(App& app, const json& appearances) {
    using R = Result<std::string>;
    Vault& vault = *app.state.find<Vault>();
    // Held until the function returns, so the merge into sync.json is finished before another run
    // loads it.
    auto run_lock = vault.run.lock();
    if (!run_lock) return R::fail(kPoisoned);
    State state = load_sync_state();
    if (!state.vault_id) return R::ok(outcome_without_run("off", "", appearances));
    std::optional<Key32> key = current_vault_key(app, state);
    if (!key) return R::ok(outcome_without_run("locked", "Enter your sync passphrase to sync on this device.", appearances));
    Result<std::shared_ptr<zirn::HttpRemote>> remote = open_remote(app);
    if (!remote) {
        const std::string& t = remote.error();
        // An error may carry a code before its first colon: "a:b:c" gives state "a" and message
        // "b:c". Without a colon the state is "error".
        size_t colon = t.find(':');
        if (colon == std::string::npos) return R::ok(outcome_without_run("error", t, appearances));
        return R::ok(outcome_without_run(t.substr(0, colon), t.substr(colon + 1), appearances));
    }
    Result<Certs*> store = certs_folder(*app.state.find<Certs>());
    if (!store) return R::fail(store.error());
    std::vector<json> styles(appearances.begin(), appearances.end());
    const State loaded = state;
    SyncOutcome outcome = run_sync(**remote, *key, state, **store, std::move(styles), device_name());
    if (outcome.state == "vault-changed") {
        std::optional<Key32> held;
        // The key is copied and key_mu released before earlier_mu is taken, so the two are not
        // held together. All this precedes forget_vault_key, which drops the key from memory.
        if (auto g = vault.key_mu.lock(); g && vault.key) held = *vault.key;
        if (held) {
            auto eg = vault.earlier_mu.lock();
            if (state.vault_id && eg) vault.earlier.emplace(*state.vault_id, std::move(*held));
        }
        forget_vault_key(app);
    }
    // Only what a run renews is written, and only while this device still
    // follows the vault it ran for: sync turned off or set up again during
    // the run stays so, as does a Sync box changed meanwhile.
    const State ran = state;
    // Merges three sets: what the run started from, what it ended with and what the file holds
    // now. Loaded {a,b}, ran {b,c}, now {a,d}: b was unticked meanwhile and goes, d was added
    // meanwhile and stays, and a, dropped by the run, stays out, which leaves {c,d}.
    auto keep = [&](State& now) {
        if (now.vault_id != ran.vault_id) return false;
        std::set<std::string> known = ran.known;
        for (const std::string& id : loaded.known)
            if (!now.known.count(id)) known.erase(id);
        for (const std::string& id : now.known)
            if (!loaded.known.count(id)) known.insert(id);
        if (known == now.known && ran.last_run == now.last_run) return false;
        now.known = std::move(known);
        now.last_run = ran.last_run;
        return true;
    };
    if (auto e = change_sync_state(keep)) return R::fail(*e);
    return R::ok(sync_outcome_json(outcome));
}

std::optional<std::string> sync_style_set_body(const std::string& item, bool on) {
    if (!zirn::vault::valid_item_id(item)) return std::string("That is not an item of the account.");
    return change_sync_state([&](State& s) {
        if (!s.vault_id) return false;
        // False when the box already stands that way, so the file is not rewritten.
        return on ? s.known.insert(item).second : s.known.erase(item) > 0;
    });
}

std::optional<std::string> sync_turn_off_body(App& app, bool delete_account_copy) {
    if (delete_account_copy) {
        Result<std::shared_ptr<zirn::HttpRemote>> remote = open_remote(app);
        if (!remote) return remote.error();
        // The account's copy goes first: if that fails, this device still follows the vault and
        // the user can try again.
        zirn::RemoteDone d = (*remote)->delete_vault();
        if (!d) return zirn::sync_error_text(d.error());
    }
    // Must come before the keyring entry is deleted and the key forgotten, as it reads from both
    // places.
    if (std::optional<std::string> followed = load_sync_state().vault_id) keep_earlier_key(app, *followed);
    std::optional<std::string> was;
    auto off = [&](State& state) {
        was = state.vault_id;
        keep_earlier_record(state);
        // Starting from a fresh State drops the id, the known items and the last run's time; just
        // the earlier records are carried over, with the one put there a line above.
        State cleared;
        cleared.old = std::move(state.old);
        state = std::move(cleared);
        return true;
    };
    if (auto e = change_sync_state(off)) return e;
    if (was)
        if (Result<Certs*> store = certs_folder(*app.state.find<Certs>()))
            keyring_delete_password(**store, vault_key_entry(*was));
    forget_vault_key(app);
    return std::nullopt;
}

}  // namespace tomel
