// Sync records and items: what the certificate store and the sync run share.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "signing/certs.h"

namespace tomel {

// (certificate id, vault id) of each certificate, in list order, whose key
// is kept under a password derived from a vault other than the one the
// store follows; those naming no vault are left out.
std::vector<std::pair<std::string, std::string>> stranded_certificates(Certs& store, const std::vector<CertInfo>& list);

}  // namespace tomel
