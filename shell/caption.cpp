#include "caption.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace shell {

namespace {

std::atomic<bool> g_integrated{false};
std::mutex g_layout_lock;
std::string g_layout = ":minimize,maximize,close";

}  // namespace

std::string caption_buttons(std::string_view gtk_layout) {
    size_t colon = gtk_layout.find(':');
    std::string_view sides[2] = {gtk_layout.substr(0, colon),
                                 colon == std::string_view::npos ? std::string_view() : gtk_layout.substr(colon + 1)};
    std::vector<std::string_view> seen;
    std::string out[2];
    for (int side = 0; side < 2; ++side) {
        std::string_view rest = sides[side];
        while (true) {
            size_t comma = rest.find(',');
            std::string_view name = rest.substr(0, comma);
            bool known = name == "minimize" || name == "maximize" || name == "close";
            if (known && std::find(seen.begin(), seen.end(), name) == seen.end()) {
                seen.push_back(name);
                if (!out[side].empty()) out[side] += ',';
                out[side] += name;
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return out[0] + ":" + out[1];
}

bool caption_integrated() { return g_integrated.load(std::memory_order_relaxed); }

std::string caption_layout() {
    std::lock_guard l(g_layout_lock);
    return g_layout;
}

void set_caption_integrated(bool on) { g_integrated.store(on, std::memory_order_relaxed); }

void set_caption_layout(std::string layout) {
    std::lock_guard l(g_layout_lock);
    g_layout = std::move(layout);
}

}  // namespace shell
