// Re-keying a certificate from the account from an earlier vault's key to the
// held one: its refusals, and a write that fails part-way, which must never
// leave a key file only the new vault opens under a record naming the old.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "certs/cert_store_fixture.h"

using namespace tomel;
using namespace tomel::testing;

namespace {

const std::string kLabel = "account-item-7";

std::array<unsigned char, 32> key_of(unsigned char b) {
    std::array<unsigned char, 32> k{};
    k.fill(b);
    return k;
}

const std::array<unsigned char, 32> kOld = key_of(1), kNew = key_of(2);

struct Rekey : CertStore {
    void SetUp() override {
        CertStore::SetUp();
        set_vault_key(*store, std::string("vault-b"), kNew);
    }
    // A certificate from the account, kept under vault A's key.
    void from_vault_a(const std::string& id) {
        stored(id, derived_password(kOld, kLabel), CertMeta{"2025-01-01T00:00:00Z", {}, kLabel, std::string("vault-a")});
    }
    bool opens_with(const std::string& id, const std::array<unsigned char, 32>& vault) {
        std::ifstream in(path(id, "p12"), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return static_cast<bool>(read_key_file(bytes.str(), derived_password(vault, kLabel)));
    }
    CertMeta record(const std::string& id) {
        Result<CertMeta> m = read_certificate_meta_strict(*store, id);
        EXPECT_TRUE(m) << m.error();
        return m ? *m : CertMeta{};
    }
    bool stranded(const std::string& id) {
        Result<CertInfo> info = certificate_info(*store, id);
        EXPECT_TRUE(info) << info.error();
        return info && info->stranded;
    }
};

}  // namespace

TEST_F(Rekey, MovesTheKeyToTheHeldVaultAndRefusesWhatItCannotMove) {
    const std::string id = "0123456789abcdef01234567", local = "76543210fedcba9876543210";
    from_vault_a(id);
    stored(local, "right horse 1");
    EXPECT_TRUE(stranded(id));
    EXPECT_EQ(open_certificate(*store, id, std::nullopt).error().rfind("old-vault:", 0), 0u);

    EXPECT_EQ(rekey_old_vault_certificate(*store, local, kOld), "This certificate did not come from the account.");
    EXPECT_EQ(rekey_old_vault_certificate(*store, id, key_of(9)), "wrong:That passphrase does not open this certificate.");
    set_vault_key(*store, std::string("vault-b"), std::nullopt);
    EXPECT_EQ(rekey_old_vault_certificate(*store, id, kOld), "vault-locked:Unlock signature sync first.");
    EXPECT_TRUE(opens_with(id, kOld));

    set_vault_key(*store, std::string("vault-b"), kNew);
    EXPECT_EQ(rekey_old_vault_certificate(*store, id, kOld), std::nullopt);
    EXPECT_FALSE(stranded(id));
    EXPECT_TRUE(opens_with(id, kNew));
    EXPECT_FALSE(opens_with(id, kOld));
    EXPECT_TRUE(open_certificate(*store, id, std::nullopt));
    CertMeta m = record(id);
    EXPECT_EQ(m.derived_vault, "vault-b");
    EXPECT_EQ(m.rekey_vault, std::nullopt);
    EXPECT_EQ(m.added, "2025-01-01T00:00:00Z");
    EXPECT_EQ(keyring->size(), 0u);
}

// The writes, in order: the record naming both vaults, the new key file, the
// record naming the new vault alone. Whichever fails, the record still names
// the old vault as the one to re-key from, and a second re-key with the old
// key finishes the move.
TEST_F(Rekey, AWriteThatFailsPartWayLeavesACertificateASecondRekeyFinishes) {
    const char* ids[] = {"aaaaaaaaaaaaaaaaaaaaaaa1", "aaaaaaaaaaaaaaaaaaaaaaa2", "aaaaaaaaaaaaaaaaaaaaaaa3"};
    for (int failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE("write " + std::to_string(failing) + " fails");
        const std::string id = ids[failing - 1];
        from_vault_a(id);
        int writes = 0;
        const std::string refused = "The certificate could not be kept on this device (no space left on device).";
        KeepFile keep = [&](const std::string& p, std::string_view bytes) -> std::optional<std::string> {
            if (++writes == failing) return refused;
            return keep_file(p, bytes);
        };
        EXPECT_EQ(rekey_old_vault_certificate(*store, id, kOld, keep), refused);

        CertMeta m = record(id);
        EXPECT_EQ(m.derived_vault, "vault-a");
        EXPECT_TRUE(stranded(id));
        // What a record naming only the old vault promises: the old key opens the file.
        if (!m.rekey_vault) {
            EXPECT_TRUE(opens_with(id, kOld));
        }
        EXPECT_TRUE(opens_with(id, kOld) || opens_with(id, kNew));
        EXPECT_EQ(opens_with(id, kOld), failing < 3);

        EXPECT_EQ(rekey_old_vault_certificate(*store, id, kOld), std::nullopt);
        EXPECT_FALSE(stranded(id));
        EXPECT_TRUE(opens_with(id, kNew));
        EXPECT_TRUE(open_certificate(*store, id, std::nullopt));
        EXPECT_EQ(record(id).derived_vault, "vault-b");
        EXPECT_EQ(record(id).rekey_vault, std::nullopt);
    }
}

TEST_F(Rekey, TheRecordNamingBothVaultsReadsBackAndIsNeverUsableHalfWay) {
    const std::string id = "bbbbbbbbbbbbbbbbbbbbbbb1";
    from_vault_a(id);
    CertMeta half = record(id);
    half.rekey_vault = "vault-b";
    ASSERT_FALSE(write_certificate_meta(*store, id, half));
    EXPECT_EQ(record(id), half);
    // Both keys may be wanted, so neither the listing nor opening takes the held one on trust.
    Result<CertInfo> info = certificate_info(*store, id);
    ASSERT_TRUE(info) << info.error();
    EXPECT_TRUE(info->stranded);
    EXPECT_FALSE(info->unlocked);
    EXPECT_EQ(open_certificate(*store, id, std::nullopt).error().rfind("old-vault:", 0), 0u);
}
