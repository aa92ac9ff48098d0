#include "records.h"

#include <cstdio>

#include "zirn/text.h"

namespace tomel {

namespace {

void append_escaped(std::string& out, std::string_view text) {
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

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
