#include "files/records.h"

#include "shell/request.h"
#include "zirn/text.h"

namespace tomel {

namespace {

void append_escaped(std::string& out, std::string_view text) { out += shell::json_string(text); }

}  // namespace

void append_json_text(std::string& out, std::string_view text) {
    if (zirn::is_valid_utf8(text))
        append_escaped(out, text);
    else
        append_escaped(out, zirn::utf8_lossy(text));
}

const char* file_change_text(FileChangeKind kind) {
    switch (kind) {
        case FileChangeKind::Same: return "same";
        case FileChangeKind::Changed: return "changed";
        default: return "removed";
    }
}

void serialize_file_change(std::string& out, const FileChange& f) {
    out += "{\"id\":";
    append_escaped(out, f.id);
    out += ",\"change\":\"";
    out += file_change_text(f.change);
    out += "\"}";
}

void serialize_picked_file(std::string& out, const PickedFile& p) {
    out += "{\"token\":";
    append_escaped(out, p.token);
    out += ",\"name\":";
    append_json_text(out, p.name);
    out += '}';
}

void serialize_saved_file(std::string& out, const SavedFile& s) {
    out += "{\"name\":";
    append_json_text(out, s.name);
    out += '}';
}

void serialize_signed_copy(std::string& out, const SignedCopy& s) {
    out += "{\"chosen\":{\"id\":";
    append_escaped(out, s.chosen.id);
    out += ",\"name\":";
    append_json_text(out, s.chosen.name);
    out += "}}";
}

}  // namespace tomel
