// The account's vault store in memory, with the service's revision rules and
// a fault that can be set on any one operation.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "zirn/vault_store.h"

namespace tomel::testing {

// Keeps one vault record and its items in plain public members, so a test can seed or inspect them
// directly. Each operation first passes through faulted, which counts the call and may fail it
// before anything stored is read or changed. Writes succeed only when the caller's base equals the
// current revision, with 0 standing for something not there yet, and then store and return the
// next revision.
class MemoryRemote : public zirn::VaultRemote {
public:
    using RemoteError = zirn::RemoteError;
    struct Item {
        std::string kind, envelope;
        uint64_t rev = 0;
    };
    std::optional<zirn::ItemRef> vault;
    // Meaningful only while vault is set, which also holds its revision. delete_vault leaves this
    // text in place, and get_record looks at vault first.
    std::string record;
    std::map<std::string, Item> items;
    // Set to fail the named operation ("list", "get_item", "put_item",
    // "delete_item"), after `fault_after` calls of it went through.
    std::string fault_on;
    // Compared with the count in calls, which runs from construction and not from when fault_on
    // was set. With 2, the first two calls pass and the third and later ones fail.
    int fault_after = 0;
    RemoteError fault{RemoteError::Kind::Offline, 0, "offline:Could not reach the test service."};
    std::map<std::string, int> calls;
    // Includes puts refused for their revision, but not those stopped by a fault.
    std::vector<std::pair<std::string, uint64_t>> puts;  // (id, base) of each put item

    // Matches any operation name passed below, so "get_record", "put_record" and "delete_vault"
    // can be made to fail too.
    std::optional<RemoteError> faulted(const std::string& op) {
        int n = calls[op]++;
        if (op == fault_on && n >= fault_after) return fault;
        return std::nullopt;
    }
    zirn::RemoteResult<zirn::VaultListing> list() override {
        if (auto f = faulted("list")) return *f;
        zirn::VaultListing l;
        l.vault = vault;
        for (const auto& [id, it] : items) l.items.push_back({id, it.rev});
        return l;
    }
    zirn::RemoteResult<zirn::RemoteRecord> get_record() override {
        if (auto f = faulted("get_record")) return *f;
        if (!vault) return RemoteError{RemoteError::Kind::Missing, 0, {}};
        return zirn::RemoteRecord{record, vault->rev};
    }
    zirn::RemoteResult<uint64_t> put_record(uint64_t base, const std::string& r) override {
        if (auto f = faulted("put_record")) return *f;
        uint64_t cur = vault ? vault->rev : 0;
        // The refusal carries the current revision, so the caller can tell what it missed.
        if (base != cur) return RemoteError{RemoteError::Kind::Rev, cur, {}};
        record = r;
        // A rewrite keeps the vault's id; a first write, with base 0, creates "v" at revision 1.
        vault = zirn::ItemRef{vault ? vault->id : "v", cur + 1};
        return cur + 1;
    }
    zirn::RemoteDone delete_vault() override {
        if (auto f = faulted("delete_vault")) return *f;
        vault.reset();
        items.clear();
        return std::monostate{};
    }
    zirn::RemoteResult<zirn::RemoteItem> get_item(const std::string& id) override {
        if (auto f = faulted("get_item")) return *f;
        auto it = items.find(id);
        if (it == items.end()) return RemoteError{RemoteError::Kind::Missing, 0, {}};
        return zirn::RemoteItem{it->second.kind, it->second.envelope, it->second.rev};
    }
    zirn::RemoteResult<uint64_t> put_item(const std::string& id, const std::string& kind, uint64_t base,
                                          const std::string& envelope) override {
        if (auto f = faulted("put_item")) return *f;
        puts.emplace_back(id, base);
        auto it = items.find(id);
        uint64_t cur = it == items.end() ? 0 : it->second.rev;
        // With revision 3 stored, base 2 is refused with 3 in the error, and base 3 stores
        // revision 4.
        if (base != cur) return RemoteError{RemoteError::Kind::Rev, cur, {}};
        items[id] = Item{kind, envelope, cur + 1};
        return cur + 1;
    }
    zirn::RemoteDone delete_item(const std::string& id) override {
        if (auto f = faulted("delete_item")) return *f;
        // Takes no base, so an item goes whatever its revision. Putting the same id again starts
        // over from base 0.
        if (!items.erase(id)) return RemoteError{RemoteError::Kind::Missing, 0, {}};
        return std::monostate{};
    }
};

}  // namespace tomel::testing
