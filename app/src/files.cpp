#include "files.h"

#include <sys/random.h>
#include <sys/stat.h>

#include "../../shell/request.h"

namespace tomel {

std::string new_random_id() {
    unsigned char raw[16];
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string display_name(const FileRef& ref) {
    if (ref.is_content_address()) return "Document.pdf";
    std::string t = ref.text;
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    size_t slash = t.rfind('/');
    return slash == std::string::npos ? t : t.substr(slash + 1);
}

namespace {

// Until kinds are recognised from their bytes, a readable, non-empty file is taken.
std::string refusal_for(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "it cannot be read";
    if (st.st_size == 0) return "it is empty";
    return {};
}

}  // namespace

Choice open_launch_paths(Files& files, const std::vector<std::string>& paths) {
    Choice choice;
    for (const std::string& p : paths) {
        FileRef ref{p};
        std::string name = display_name(ref);
        std::string refusal = refusal_for(p);
        if (!refusal.empty()) {
            choice.refused.push_back({name, refusal});
            continue;
        }
        DocumentId id = new_random_id();
        auto guard = files.mu.lock();
        if (!guard) {
            choice.refused.push_back({name, "the open files are in an unknown state"});
            continue;
        }
        files.map.emplace(id, ref);
        choice.opened.push_back({id, name});
    }
    return choice;
}

std::string serialize_choice(const Choice& c) {
    std::string out = "{\"opened\":[";
    for (size_t i = 0; i < c.opened.size(); ++i)
        out += (i ? "," : "") + std::string("{\"id\":") + shell::json_string(c.opened[i].id) +
               ",\"name\":" + shell::json_string(c.opened[i].name) + "}";
    out += "],\"refused\":[";
    for (size_t i = 0; i < c.refused.size(); ++i)
        out += (i ? "," : "") + std::string("{\"name\":") + shell::json_string(c.refused[i].name) +
               ",\"reason\":" + shell::json_string(c.refused[i].reason) + "}";
    return out + "]}";
}

}  // namespace tomel
