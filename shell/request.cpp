#include "request.h"

#include <cstdio>

namespace shell {

std::string json_string(std::string_view text) {
    std::string out = "\"";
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
    return out + "\"";
}

void Responder::send(Answer a) {
    if (done_.exchange(true)) return;
    if (sink_) sink_(std::move(a));
}

Responder::~Responder() {
    if (!done_.load()) error("the command ended without an answer");
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (k == name) return std::string_view(v);
    return std::nullopt;
}

}  // namespace shell
