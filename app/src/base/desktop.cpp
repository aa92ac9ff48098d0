/*
 * Connects the application to the shell's file dialogs and the zirn desktop helpers. The start
 * functions prepare a dialog with its starting folder, which the caller may complete before a show
 * function runs it through app.dialogs. Chosen local places are then handed to
 * zirn::dialog_returned.
 */
#include "base/desktop.h"

#include "base/config.h"

namespace tomel {

namespace {

// Only local paths name a folder to start in; addresses do not.
void remember(const std::vector<shell::Place>& places) {
    if (!places.empty() && !places.front().empty() && places.front()[0] == '/') zirn::dialog_returned(places);
}

}  // namespace

std::optional<std::string> open_web_address(std::string_view url) { return zirn::open_web_address(url); }

shell::OpenDialog start_open_dialog(App&) {
    shell::OpenDialog d;
    d.folder = zirn::dialog_start_folder().value_or("");
    return d;
}

shell::SaveDialog start_save_dialog(App&) {
    shell::SaveDialog d;
    d.folder = zirn::dialog_start_folder().value_or("");
    return d;
}

std::optional<std::vector<shell::Place>> show_open_dialog(App& app, const shell::OpenDialog& dialog) {
    // An App without dialogs gives an empty answer instead of following a null pointer.
    if (!app.dialogs) return std::nullopt;
    auto chosen = app.dialogs->open(dialog);
    if (chosen) remember(*chosen);
    return chosen;
}

std::optional<shell::Place> show_save_dialog(App& app, const shell::SaveDialog& dialog) {
    if (!app.dialogs) return std::nullopt;
    auto chosen = app.dialogs->save(dialog);
    // An empty place is still returned to the caller, but it is not remembered.
    if (chosen && !chosen->empty()) remember({*chosen});
    return chosen;
}

std::string tomel_software_agent() { return zirn::software_agent("Tomel", Identity{}.version); }

}  // namespace tomel
