// The page's files, built into the executable (tools/asset_pack.cpp writes the
// table). Lookup is one perfect-hash probe and one comparison; each request
// gets its own copy, so the table is shared freely between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/assets_data.h"

namespace tomel {

class AssetTable {
public:
    explicit AssetTable(const assets_data::AssetIndex& index) : ix_(&index) {}

    // The embedded table of this executable.
    static AssetTable embedded();

    // The asset's bytes, or none when no entry has exactly that path.
    std::optional<std::string> find_asset(std::string_view path) const;

    // Every script hash (sorted), then the page's own inline-script hashes.
    std::vector<std::string> script_hashes_for(std::string_view page) const;

    // All entry paths, for the shell's own use and for tests.
    std::vector<std::string_view> paths() const;

private:
    const assets_data::AssetRecord* record(std::string_view path) const;
    const assets_data::AssetIndex* ix_;
};

// What the asset service answers for one address path.
struct AssetReply {
    int status = 200;
    std::string body;
    std::string content_type;
    std::string csp;  // set on HTML pages only
};

std::string content_type_for(std::string_view path);

// Serves the address path (what follows the origin, query and fragment
// included) from the table. An unknown path is a 404, never the entry page:
// falling back would hide a missing script behind a page that "loads".
AssetReply serve_asset(const AssetTable& table, std::string_view address_path, std::string_view base_policy);

}  // namespace tomel
