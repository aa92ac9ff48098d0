/*
 * Runs the open and save dialogs and turns the places they answer into FileRefs. A place is sorted
 * by its shape: an absolute path, a "content:" address, a "file:" address that is decoded to a
 * path, or nothing usable. Opening drops unusable places, while saving fails on one. In both, a
 * missing answer means the dialog facility closed, and an empty answer means the user cancelled.
 */
#include "files/dialogs.h"

#include "base/desktop.h"

namespace tomel {

namespace {

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 characters pass through
// untouched.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

bool is_scheme_char(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

// The lower-cased scheme of an address, or none when the text has none.
std::optional<std::string> scheme_of(std::string_view text) {
    // The first colon ends the scheme, and everything before it must be a scheme character:
    // "a/b:c" has none because of the slash, and ":x" has none because nothing comes before the
    // colon.
    size_t colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    for (size_t i = 0; i < colon; ++i)
        if (!is_scheme_char(text[i], i == 0)) return std::nullopt;
    return lower_ascii(text.substr(0, colon));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The local path of a "file:" address, or none.
std::optional<std::string> local_path_of_file_address(std::string_view address) {
    // Needs a text whose scheme was found to be "file", in any case of letters; that guarantees
    // the five characters skipped here.
    std::string_view rest = address.substr(5);  // after "file:"
    // The query and fragment are cut off before decoding, so an encoded "%23" or "%3F" stays in
    // the path as "#" or "?".
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        size_t slash = rest.find('/');
        std::string_view host = rest.substr(0, slash);
        if (!host.empty() && lower_ascii(host) != "localhost") return std::nullopt;
        if (slash == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(slash);
    }
    if (rest.empty() || rest[0] != '/') return std::nullopt;
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        // "%20" gives 2 * 16 + 0 = 32, a space. A "%" without two hex digits after it is kept as
        // it stands. Decoding happens once, so "%2541" becomes "%41" and not "A".
        if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
            path += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
            i += 2;
        } else {
            path += rest[i];
        }
    }
    // A decoded "%00" would end the path early when it is handed to the system as a C string, and
    // so name a different file.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

}  // namespace

const std::vector<shell::FileFilter>& open_dialog_filters() {
    static const std::vector<shell::FileFilter> filters = {
        {"Documents and books",
         {"pdf", "PDF", "epub", "EPUB", "fb2", "FB2", "fbz", "mobi", "MOBI", "azw", "azw3", "AZW3", "cbz", "CBZ", "xps",
          "XPS", "oxps", "OXPS"}},
        {"PDF documents", {"pdf", "PDF"}},
        {"E-books", {"epub", "EPUB", "fb2", "FB2", "fbz", "mobi", "MOBI", "azw", "azw3", "AZW3"}},
        {"Comic books", {"cbz", "CBZ"}},
        {"XPS documents", {"xps", "XPS", "oxps", "OXPS"}},
        {"All files", {"*"}},
    };
    return filters;
}

shell::FileFilter save_dialog_filter(std::string_view suggested_name) {
    size_t dot = suggested_name.rfind('.');
    // A name ending in "." gives an empty extension, just like a name without a dot, and both fall
    // through to PDF.
    std::string ext = dot == std::string_view::npos ? std::string() : lower_ascii(suggested_name.substr(dot + 1));
    if (ext == "epub") return {"EPUB books", {"epub"}};
    if (ext == "fb2" || ext == "fbz") return {"FictionBook books", {"fb2", "fbz"}};
    if (ext == "mobi" || ext == "azw" || ext == "azw3" || ext == "prc") return {"Kindle books", {"mobi", "azw3", "azw", "prc"}};
    if (ext == "cbz") return {"Comic books", {"cbz"}};
    if (ext == "xps" || ext == "oxps") return {"XPS documents", {"xps", "oxps"}};
    if (ext == "json") return {"Annotations", {"json"}};
    return {"PDF documents", {"pdf"}};
}

std::optional<FileRef> file_ref_from_place(const shell::Place& place) {
    // A plain path is not percent-decoded: "/tmp/a%20b.pdf" keeps its "%20".
    if (!place.empty() && place[0] == '/') return FileRef::path(place);
    std::optional<std::string> scheme = scheme_of(place);
    if (!scheme) return std::nullopt;
    if (*scheme == "content") return FileRef::content_address(place);
    if (*scheme == "file") {
        if (auto path = local_path_of_file_address(place)) return FileRef::path(std::move(*path));
    }
    // Relative names, the empty place, other schemes and "file:" addresses without a local path
    // end here.
    return std::nullopt;
}

Result<std::vector<FileRef>> ask_open_paths(App& app, bool many) {
    shell::OpenDialog dialog = start_open_dialog(app);
    dialog.many = many;
    dialog.filters = open_dialog_filters();
    std::optional<std::vector<shell::Place>> places = show_open_dialog(app, dialog);
    if (!places) return Result<std::vector<FileRef>>::fail(kClosedChannel);
    std::vector<FileRef> refs;
    // Places that name no file are left out without a message, so the answer can be shorter than
    // the selection.
    for (const shell::Place& p : *places)
        if (auto ref = file_ref_from_place(p)) refs.push_back(std::move(*ref));
    return Result<std::vector<FileRef>>::ok(std::move(refs));
}

Result<std::optional<FileRef>> ask_save_path(App& app, const std::string& suggested_name) {
    return ask_save_target(app, suggested_name, save_dialog_filter(suggested_name));
}

Result<std::optional<FileRef>> ask_save_target(App& app, const std::string& suggested_name, shell::FileFilter filter) {
    using R = Result<std::optional<FileRef>>;
    shell::SaveDialog dialog = start_save_dialog(app);
    dialog.filters = {std::move(filter)};
    dialog.suggested_name = suggested_name;
    std::optional<shell::Place> place = show_save_dialog(app, dialog);
    if (!place) return R::fail(kClosedChannel);
    // Must come before the conversion, which answers none for an empty place and would turn a
    // cancelled dialog into kCannotWrite.
    if (place->empty()) return R::ok(std::nullopt);
    std::optional<FileRef> ref = file_ref_from_place(*place);
    if (!ref) return R::fail(kCannotWrite);
    return R::ok(std::move(ref));
}

// Fails only when the dialog does; files that are turned down are listed inside the Choice.
Result<Choice> pick_pdfs_body(App& app, Files& files) {
    Result<std::vector<FileRef>> refs = ask_open_paths(app, true);
    if (!refs) return Result<Choice>::fail(refs.error());
    return Result<Choice>::ok(open_picked_pdfs(files, *refs));
}

}  // namespace tomel
