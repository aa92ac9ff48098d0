// libFuzzer target: texts from the account service through the vault's
// readers. Besides neither crashing nor hanging, each reader must accept
// one spelling only: what it reads, written back, reads the same, and
// base64url that decodes encodes to the very same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zirn/vault.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zirn::vault;
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            Outcome<VaultRecord> r = parse_vault_record(rest);
            if (r) {
                Outcome<VaultRecord> again = parse_vault_record(vault_record_text(*r));
                require(again && *again == *r);
                // The recovery road costs no Argon2id, so it can run on every input.
                (void)unlock_vault(*r, RecoveryKey{"AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4"});
            }
            break;
        }
        case 1: {
            Key32 key;
            (void)open_item(key, "appearance", "3b5d8c2e-9f41-4a6b-b7c8-0123456789ab", 1, rest);
            break;
        }
        case 2: {
            std::string out;
            if (base64url_decode(rest, out)) require(base64url_encode(out) == rest);
            break;
        }
        default: {
            auto key = parse_recovery_key(rest);
            if (key) require(parse_recovery_key(format_recovery_key(*key).view()) == key);
            break;
        }
    }
    return 0;
}
