/*
 * Brings the styles and certificates of this device in line with the account's vault. run_sync
 * checks that the vault is still the one this device follows, gives up items deleted here, then
 * reconciles styles, certificates and finally items only the account has. The passes share one
 * Run: `listing` holds the account's revisions from the start of the run, `seen` the ids this
 * device already answers for, and `output` the styles to hand back. The order matters, because the
 * downloads fetch whatever is listed but not seen, and the bookkeeping records what the other
 * passes left behind.
 */
#include "sync/run.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_map>

#include "base/folders.h"
#include "certs/cert_passwords.h"
#include "pdf/mod.h"
#include "zirn/vault_codec.h"

namespace tomel {

using json = nlohmann::json;
using zirn::RemoteError;
using zirn::vault::Key32;
namespace fs = std::filesystem;

namespace {

// A clock set before 1970 counts as 0, so callers never get a negative time.
int64_t now_seconds() {
    int64_t s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : s;
}

// These kinds concern the account or the connection rather than one item, so going on with the
// next item is pointless. Other kinds become a note on the item concerned.
bool stopping(const RemoteError& e) {
    using K = RemoteError::Kind;
    return e.kind == K::SignedOut || e.kind == K::Rate || e.kind == K::VaultGone || e.kind == K::Offline;
}

// The state of one run. It holds references, so the remote, key, state and store must outlive it.
// run_sync fills it by position, so a field added or moved here needs the same change there.
struct Run {
    zirn::VaultRemote& remote;
    const Key32& key;
    State& state;
    Certs& store;
    std::string device;
    SyncOutcome out;
    // Item id to revision, taken once and reduced by the deletes. Uploads do not update it, so it
    // may lag behind the account later in the run.
    std::unordered_map<std::string, uint64_t> listing;
    std::set<std::string> seen;
    std::vector<json> output;
    // The stopping error met by a style pass. Once set, the remaining styles go through untouched,
    // and the certificate pass and downloads are not started.
    std::optional<RemoteError> pending;

    // Needs a vault id in the state; run_sync returns early without one.
    const std::string& vault() const { return *state.vault_id; }

    // The record of a style that now equals revision n of item u. The hash is taken from the style
    // passed in, and the next run compares against it to tell whether the style was edited here.
    AppearanceSync synced(const std::string& u, uint64_t n, const json& style) const {
        return AppearanceSync{false, u, n, vault(), appearance_hash(style)};
    }

    // Item failure of one style: its note, the style unchanged.
    void style_failed(const std::string& sid, json style, const RemoteError& e, std::vector<json>& list) {
        out.status[sid] = item_note_text(e);
        list.push_back(std::move(style));
        if (stopping(e)) pending = e;
    }

    // Turns the local side of a conflict into a style of its own. With the id "s1", the device
    // "Laptop" and no name, the copy becomes "s1-" plus eight characters, named "Signature (from
    // Laptop)".
    json conflict_copy(const json& style, const std::string& sid) {
        json copy = style_without_sync(style);
        if (copy.is_object()) {
            auto id = zirn::vault::new_item_id();
            // Without random bytes the copy still gets an id unique in this run.
            std::string tail = id ? id->substr(0, 8) : std::to_string(out.copies);
            copy["id"] = sid + "-" + tail;
            std::string name = style.contains("name") && style["name"].is_string() ? style["name"].get<std::string>()
                                                                                   : "Signature";
            copy["name"] = name + " (from " + device + ")";
        }
        // The default record has no item id, which is what makes second_pass upload the copy as a
        // new item.
        return write_appearance_sync(copy, AppearanceSync{});
    }

    // Settles each style by its base revision b, the listed revision r and whether its hash
    // changed. With b = 3 and r = 3, only an edited style is uploaded. With b = 3 and r = 5, an
    // unedited style is replaced by the account's, while an edited one also survives as a copy.
    // With b = 3 and no listed item, an unedited style is dropped and an edited one is uploaded
    // afresh.
    std::vector<json> first_pass(std::vector<json> appearances) {
        std::vector<json> list;
        for (json& style : appearances) {
            // Styles after a stopping error are still handed back, so an interrupted run loses
            // none of them.
            if (pending) {
                list.push_back(std::move(style));
                continue;
            }
            std::string sid = style_id(style);
            AppearanceSync s = parse_appearance_sync(style);
            if (s.off) {
                // Kept on this device only: the account's item stays for the
                // other devices, and this device answers for it so it is not
                // downloaded as a second style. Ticking it again finds the
                // record still linked; once the item is gone, the link goes.
                out.status[sid] = "Local only";
                if (s.uuid && listing.count(*s.uuid)) {
                    seen.insert(*s.uuid);
                    list.push_back(std::move(style));
                } else {
                    list.push_back(write_appearance_sync(style, AppearanceSync{true, {}, 0, {}, {}}));
                }
                continue;
            }
            uint64_t b = base_revision(s.rev, s.vault, state.vault_id);
            std::string u;
            // A missing or malformed item id is replaced by a fresh one, which then cannot be in
            // the listing and leads to a first upload.
            if (s.uuid && zirn::vault::valid_item_id(*s.uuid)) {
                u = *s.uuid;
            } else {
                auto id = zirn::vault::new_item_id();
                if (!id) {
                    out.status[sid] = zirn::vault::error_text(id.error());
                    list.push_back(std::move(style));
                    continue;
                }
                u = *id;
            }
            // Marked before the outcome is known, so that a style whose upload or download fails
            // is not fetched again as a second style.
            seen.insert(u);
            // Base 0 means never synced into this vault, so there is no stored hash to rely on and
            // the style counts as changed.
            bool changed = b == 0 || appearance_hash(style) != s.hash;
            auto listed = listing.find(u);
            if (listed == listing.end()) {
                // The style was synced and is gone from the account, so it was given up elsewhere.
                // Leaving it out of the list removes it here.
                if (!changed) {
                    ++out.removed;
                    continue;
                }
                auto n = upload_appearance(key, remote, 0, style, u);
                if (!n) {
                    style_failed(sid, std::move(style), n.error(), list);
                    continue;
                }
                ++out.sent;
                list.push_back(write_appearance_sync(style, synced(u, *n, style)));
                continue;
            }
            uint64_t r = listed->second;
            if (r == b) {
                if (!changed) {
                    list.push_back(write_appearance_sync(style, AppearanceSync{false, u, b, vault(), s.hash}));
                    continue;
                }
                auto n = upload_appearance(key, remote, b, style, u);
                if (n) {
                    ++out.sent;
                    list.push_back(write_appearance_sync(style, synced(u, *n, style)));
                    continue;
                }
                // A revision refusal means the item moved on after the listing was taken. It falls
                // through to the download below and is settled like any other conflict.
                if (n.error().kind != RemoteError::Kind::Rev) {
                    style_failed(sid, std::move(style), n.error(), list);
                    continue;
                }
            }
            auto item = remote.get_item(u);
            if (!item) {
                style_failed(sid, std::move(style), item.error(), list);
                continue;
            }
            // Opened with the revision that came with the item, which may be newer than the listed
            // one.
            Result<json> value = open_item_json(key, "appearance", u, item->rev, item->envelope);
            if (!value) {
                style_failed(sid, std::move(style), RemoteError{RemoteError::Kind::Message, 0, value.error()}, list);
                continue;
            }
            json theirs = value->is_object() && value->contains("style") ? (*value)["style"] : json();
            // The style keeps its local id whatever id the item carries. This comes before the
            // hash is taken, so the record matches the style as it is kept here.
            if (theirs.is_object()) theirs["id"] = sid;
            theirs = write_appearance_sync(theirs, synced(u, item->rev, theirs));
            ++out.received;
            std::string mine = appearance_hash(style);
            // No copy is needed when the style was not edited since its last sync, or when both
            // sides ended up with the same content.
            if ((b != 0 && mine == s.hash) || mine == appearance_hash(theirs)) {
                list.push_back(std::move(theirs));
                continue;
            }
            // Made before the counter goes up, because the fallback id uses it: the first copy of
            // a run gets 0, the next 1.
            json copy = conflict_copy(style, sid);
            ++out.copies;
            list.push_back(std::move(theirs));
            list.push_back(std::move(copy));
        }
        return list;
    }

    // Uploads styles that still have no item id, which is how conflict copies reach the account in
    // the same run. A style with a note already failed or was settled in the first pass and is not
    // tried again.
    void second_pass(std::vector<json> list) {
        for (json& style : list) {
            AppearanceSync s = parse_appearance_sync(style);
            std::string sid = style_id(style);
            if (pending || s.off || s.uuid || out.status.count(sid)) {
                output.push_back(std::move(style));
                continue;
            }
            // Without a new id the style stays unlinked, and the first pass of a later run tries
            // again.
            auto u = zirn::vault::new_item_id();
            if (!u) {
                output.push_back(std::move(style));
                continue;
            }
            auto n = upload_appearance(key, remote, 0, style, *u);
            if (!n) {
                style_failed(sid, std::move(style), n.error(), output);
                continue;
            }
            ++out.sent;
            seen.insert(*u);
            output.push_back(write_appearance_sync(style, synced(*u, *n, style)));
        }
    }

    // The vault whose derived password protects the certificate's key, or nothing when the
    // password is not derived. Metadata that names no vault is taken to mean the one the store
    // follows, read under its lock.
    std::optional<std::string> vault_of(const std::string& id) {
        CertMeta meta = read_certificate_meta(store, id);
        if (!meta.derived) return std::nullopt;
        if (meta.derived_vault) return meta.derived_vault;
        auto g = store.vault_mu.lock();
        if (!g) return std::nullopt;
        return store.vault_id;
    }

    // Links, uploads or sets aside the local certificates. Problems with one certificate are noted
    // under its id; an upload error that stops the run is returned and ends the pass.
    std::optional<RemoteError> certificate_pass() {
        for (const CertInfo& info : list_certificates(store)) {
            const std::string& id = info.id;
            Result<SyncMeta> mr = read_certificate_sync(store, id);
            if (!mr) continue;
            SyncMeta m = *mr;
            std::optional<std::string> its = vault_of(id);
            // The key is kept under another vault's password. If the account lists the item, its
            // content is fetched into this certificate instead of uploading from here.
            if (its && *its != vault()) {
                if (!m.uuid) continue;
                // Marked even when the item is not listed or the fetch fails, so the downloads do
                // not handle the same item again.
                seen.insert(*m.uuid);
                if (!listing.count(*m.uuid)) {
                    out.status[id] = "From your earlier sync setup: enter the old passphrase to keep it";
                    continue;
                }
                auto item = remote.get_item(*m.uuid);
                if (!item) {
                    out.status[id] = zirn::sync_error_text(item.error());
                    continue;
                }
                if (auto e = download_identity(key, *m.uuid, store, id, m.off, vault(), *item)) {
                    out.status[id] = *e;
                    continue;
                }
                ++out.received;
                out.certificates_changed = true;
                continue;
            }
            if (m.off) {
                // As for a style kept on this device only.
                if (!m.uuid) continue;
                if (listing.count(*m.uuid))
                    seen.insert(*m.uuid);
                else
                    set_certificate_sync(store, id, SyncMeta{true, {}, 0, {}});
                continue;
            }
            uint64_t b = base_revision(m.rev, m.vault, state.vault_id);
            std::string u;
            if (m.uuid && zirn::vault::valid_item_id(*m.uuid)) {
                u = *m.uuid;
            } else {
                auto fresh = zirn::vault::new_item_id();
                if (!fresh) continue;
                u = *fresh;
            }
            seen.insert(u);
            // A listed certificate is neither uploaded again nor compared by content; only its
            // record follows. A stored revision 2 with 3 in the account becomes 3.
            if (auto listed = listing.find(u); listed != listing.end()) {
                if (listed->second != b) set_certificate_sync(store, id, SyncMeta{false, u, listed->second, vault()});
                continue;
            }
            // Synced before and now gone from the account, so it is set aside here rather than
            // erased. An empty result means success; after a failure the certificate stays and is
            // not counted.
            if (b != 0) {
                if (!quarantine_certificate(store, id)) {
                    ++out.removed;
                    out.certificates_changed = true;
                }
                continue;
            }
            // First upload: the key and chain are opened, sealed, then sent. The record is written
            // only after the account accepted the item, so a failure at any step leaves the
            // certificate unlinked for the next run.
            std::optional<RemoteError> err;
            Result<KeyAndChain> kc = open_certificate_for_sync(store, id);
            if (!kc) {
                err = identity_unlock_error(kc.error());
            } else {
                auto env = upload_identity(key, u, info.name, info.valid_from, info.valid_until, *kc);
                if (!env) {
                    err = env.error();
                } else {
                    auto n = put_identity(remote, u, *env);
                    if (!n) {
                        err = n.error();
                    } else {
                        ++out.sent;
                        out.certificates_changed = true;
                        set_certificate_sync(store, id, SyncMeta{false, u, *n, vault()});
                    }
                }
            }
            if (err) {
                out.status[id] = item_note_text(*err);
                if (stopping(*err)) return err;
            }
        }
        return std::nullopt;
    }

    // Fetches what the account has and this device does not answer for. An item that cannot be
    // opened or stored gets a note under its item id, and the rest go on.
    std::optional<RemoteError> downloads() {
        std::vector<std::string> remaining;
        for (const auto& [id, rev] : listing)
            if (!seen.count(id)) remaining.push_back(id);
        // The listing is an unordered map; sorting gives new styles a stable order in the list.
        std::sort(remaining.begin(), remaining.end());
        for (const std::string& id : remaining) {
            auto item = remote.get_item(id);
            if (!item) {
                if (stopping(item.error())) return item.error();
                continue;
            }
            Result<json> value = open_item_json(key, item->kind, id, item->rev, item->envelope);
            if (!value) {
                out.status[id] = value.error();
                continue;
            }
            if (item->kind == "identity") {
                Result<KeyAndChain> kc = import_identity_item(*value);
                // Wipes the key text in the JSON after the import has read it, and before the
                // error check so that it happens on failure too. Indexing adds a null member when
                // there is none, which is_string then turns down.
                if (auto* k = value->is_object() ? &(*value)["pkcs8"] : nullptr; k && k->is_string())
                    zirn::vault::wipe_string(k->get_ref<std::string&>());
                if (!kc) {
                    out.status[id] = kc.error();
                    continue;
                }
                if (auto e = link_or_store_identity(store, SyncMeta{false, id, item->rev, vault()}, *kc)) {
                    out.status[id] = *e;
                    continue;
                }
                seen.insert(id);
                ++out.received;
                out.certificates_changed = true;
                continue;
            }
            if (!value->is_object() || !value->contains("style") || !(*value)["style"].is_object()) continue;
            json style = (*value)["style"];
            std::string sid = style_id(style);
            // The id must be unique among the styles handed back, including those downloaded just
            // before. An item id starting with "a1b2c3d4" gives "sa1b2c3d4".
            if (sid.empty() || has_style_with_id(output, sid)) style["id"] = "s" + id.substr(0, 8);
            output.push_back(write_appearance_sync(style, synced(id, item->rev, style)));
            seen.insert(id);
            ++out.received;
        }
        return std::nullopt;
    }

    // Records which linked items this device holds; the next run treats a known id that is missing
    // here as deleted by the user. Items kept local only are left out, so deleting one later does
    // not remove it from the account. Must come last, since it moves the styles out.
    void bookkeeping() {
        std::set<std::string> known;
        for (const json& style : output) {
            AppearanceSync s = parse_appearance_sync(style);
            if (s.uuid && s.rev != 0 && !s.off) known.insert(*s.uuid);
        }
        for (const CertInfo& info : list_certificates(store)) {
            Result<SyncMeta> m = read_certificate_sync(store, info.id);
            // A record from another vault does not count, so its id is not taken for an item of
            // this one.
            if (m && m->uuid && m->vault == state.vault_id && m->rev != 0 && !m->off) known.insert(*m->uuid);
        }
        state.known = std::move(known);
        state.last_run = format_unix_time(now_seconds());
        out.appearances = std::move(output);
    }
};

}  // namespace

// The early returns hand the styles back as they came and leave `known` and `last_run` alone.
// After the passes have started, the result carries whatever they achieved, even when an error
// stopped them.
SyncOutcome run_sync(zirn::VaultRemote& remote, const Key32& key, State& state, Certs& store,
                     std::vector<json> appearances, const std::string& device) {
    Run run{remote, key, state, store, device, {}, {}, {}, {}, {}};
    SyncOutcome& out = run.out;
    // Moves the caller's styles out, so it is usable once and only before first_pass takes them.
    auto as_sent = [&]() {
        out.appearances = std::move(appearances);
        return std::move(out);
    };
    if (!state.vault_id) {
        out.state = "off";
        return as_sent();
    }
    auto listing = remote.list();
    if (!listing) {
        outcome_error(out, listing.error());
        return as_sent();
    }
    if (!listing->vault) {
        outcome_error(out, RemoteError{RemoteError::Kind::VaultGone, 0, {}});
        return as_sent();
    }
    // Checked before anything is deleted or uploaded, as revisions and known ids of one vault mean
    // nothing in another.
    if (listing->vault->id != *state.vault_id) {
        out.state = "vault-changed";
        out.message = "Signature sync was set up again on another device. Enter the new sync passphrase to continue.";
        return as_sent();
    }
    for (const zirn::ItemRef& r : listing->items) run.listing[r.id] = r.rev;

    // An item kept on this device only is still here: it was not given up.
    std::set<std::string> local;
    for (const json& style : appearances) {
        AppearanceSync s = parse_appearance_sync(style);
        if (s.uuid) local.insert(*s.uuid);
    }
    for (const CertInfo& info : list_certificates(store)) {
        Result<SyncMeta> m = read_certificate_sync(store, info.id);
        if (m && m->uuid) local.insert(*m->uuid);
    }
    // Gives up items that were held here after the last run, are gone now and are still listed.
    // With a and b known, only a local and both listed, b is deleted.
    for (const std::string& id : state.known) {
        if (local.count(id) || !run.listing.count(id)) continue;
        // An empty list from the page may be a page that lost its storage,
        // not a person who deleted every style: then no style is given up,
        // and the styles come back through the downloads. Certificates live
        // here, so a deleted one is given up whatever the page sent.
        if (appearances.empty()) {
            auto item = remote.get_item(id);
            if (!item) {
                if (!stopping(item.error())) continue;
                outcome_error(out, item.error());
                return as_sent();
            }
            if (item->kind != "identity") continue;
        }
        zirn::RemoteDone d = remote.delete_item(id);
        if (d) {
            // Also keeps the downloads from bringing the deleted item straight back.
            run.listing.erase(id);
        } else if (stopping(d.error())) {
            outcome_error(out, d.error());
            return as_sent();
        }
    }

    std::vector<json> first = run.first_pass(std::move(appearances));
    run.second_pass(std::move(first));
    std::optional<RemoteError> stop = run.pending;
    if (!stop) {
        stop = run.certificate_pass();
        if (!stop) stop = run.downloads();
    }
    if (stop) outcome_error(out, *stop);
    // Runs after a stopping error too, so that uploads and downloads finished before it are
    // remembered.
    run.bookkeeping();
    return std::move(out);
}

// Only builds the path; quarantine_certificate creates the folder.
Result<std::string> quarantine_folder() {
    Result<std::string> data = app_data_folder();
    if (!data) return data;
    return Result<std::string>::ok(*data + "/sync-quarantine");
}

// Moves a certificate's files into a dated folder of their own instead of deleting them, and
// clears out folders past their term. Returns nothing on success and a message on failure.
std::optional<std::string> quarantine_certificate(Certs& store, const std::string& id) {
    // Comes first because the id becomes part of file paths below.
    if (auto bad = check_certificate_id(id)) return bad;
    Result<std::string> q = quarantine_folder();
    if (!q) return q.error();
    std::error_code ec;
    fs::create_directories(*q, ec);
    if (ec) return "The certificate could not be set aside (" + ec.message() + ").";
    // Uses the file clock, since its epoch may differ from the system clock's and the value is
    // compared with write times.
    auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24 * kQuarantineDays);
    for (fs::directory_iterator it(*q, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        // A separate error code keeps one stubborn folder from ending the sweep or failing the
        // call. On error last_write_time returns the earliest time, which would look expired,
        // hence the check of e2 after it.
        if (it->is_directory(e2) && it->last_write_time(e2) < cutoff && !e2) fs::remove_all(it->path(), e2);
    }
    std::string dest = *q + "/" + id + "-" + std::to_string(now_seconds());
    fs::create_directory(dest, ec);
    if (ec) return "The certificate could not be set aside (" + ec.message() + ").";
    {
        // Held across the moves, so that others taking this lock do not see a half-moved
        // certificate, and released before the session is told.
        std::lock_guard lock(certificate_files_mutex());
        // The certificate file goes first: once it is gone nothing lists the
        // certificate, and a move that fails later leaves the key in place.
        for (const char* ext : {"cer", "p12", "json"}) {
            std::string from = certificate_path(store, id, ext);
            // Looks at the entry itself rather than a link's target, so a dangling link is moved
            // as well. A missing file is skipped.
            if (!fs::exists(fs::symlink_status(from, ec))) continue;
            fs::rename(from, dest + "/" + id + "." + ext, ec);
            if (ec) return "The certificate could not be set aside (" + ec.message() + ").";
        }
    }
    // Reached only once the files present have been moved; a failed move returns earlier and
    // leaves the session as it was.
    session_forget(store, id);
    return std::nullopt;
}

}  // namespace tomel
