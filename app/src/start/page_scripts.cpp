/*
 * Copies the page scripts and the icon, linked in as pairs of start and end symbols, into strings
 * for start-up.
 */
#include "start/page_scripts.h"

extern "C" {
// Declared as arrays, so each name is itself an address; the length is the distance between the
// two, which keeps zero bytes inside the PNG.
extern const char tomel_inject_core[], tomel_inject_core_end[];
extern const char tomel_inject_dialog[], tomel_inject_dialog_end[];
extern const char tomel_inject_process[], tomel_inject_process_end[];
extern const char tomel_inject_updater[], tomel_inject_updater_end[];
extern const char tomel_icon_png[], tomel_icon_png_end[];
}

namespace tomel {

std::vector<std::string> embedded_page_scripts() {
    return {
        std::string(tomel_inject_core, tomel_inject_core_end),
        std::string(tomel_inject_dialog, tomel_inject_dialog_end),
        std::string(tomel_inject_process, tomel_inject_process_end),
        std::string(tomel_inject_updater, tomel_inject_updater_end),
    };
}

std::string embedded_window_icon() { return std::string(tomel_icon_png, tomel_icon_png_end); }

}  // namespace tomel
