#include "sync/items.h"

namespace tomel {

std::vector<std::pair<std::string, std::string>> stranded_certificates(Certs& store, const std::vector<CertInfo>& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const CertInfo& info : list) {
        if (!info.stranded) continue;
        CertMeta meta = read_certificate_meta(store, info.id);
        if (meta.derived_vault) out.emplace_back(info.id, *meta.derived_vault);
    }
    return out;
}

}  // namespace tomel
