#include "desktop.h"

#include "config.h"

namespace tomel {

std::optional<std::string> open_web_address(std::string_view url) { return zirn::open_web_address(url); }

zirn::FileDialog start_file_dialog(App&) { return zirn::start_file_dialog(); }

std::string tomel_software_agent() { return zirn::software_agent("Tomel", Identity{}.version); }

}  // namespace tomel
