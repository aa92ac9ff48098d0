/*
 * Works out how large a window may be on its monitor's work area, where its outer corner then
 * goes, and whether the session counts as Wayland. Width and height go through the same axis rule
 * separately, and the outcome says whether anything must change. Centring takes the new inner
 * size, so that has to be settled first.
 */
#include "base/fit.h"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstdlib>

namespace tomel {

namespace {

uint32_t sat_sub(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

// The frame's share, outer minus inner, comes off the work area first, and the result never
// exceeds inner, so a window only shrinks. Without the margin, inner 1200, outer 1240, work 1000
// and min 600 give 960; a min of 980 would win over that.
uint32_t fit_axis(bool wayland, uint32_t inner, uint32_t outer, uint32_t work, uint32_t min, uint32_t margin) {
    uint32_t available = work;
    if (wayland) available = sat_sub(available, margin);
    available = sat_sub(available, sat_sub(outer, inner));
    uint32_t fitted = std::min(available, inner);
    uint32_t floor = std::min(min, inner);
    return std::max(floor, fitted);
}

}  // namespace

WindowFit fit_window_to_work_area(const FitInput& in) {
    WindowFit f;
    f.width = fit_axis(in.wayland, in.inner_w, in.outer_w, in.work_w, in.min_w, in.margin);
    f.height = fit_axis(in.wayland, in.inner_h, in.outer_h, in.work_h, in.min_h, in.margin);
    if (f.width == in.inner_w && f.height == in.inner_h)
        f.kind = WindowFit::Kind::Unchanged;
    else
        f.kind = in.wayland ? WindowFit::Kind::ResizeAndMaximise : WindowFit::Kind::ResizeAndCentre;
    return f;
}

Point centred_position(int32_t work_x, int32_t work_y, const FitInput& in, uint32_t new_w, uint32_t new_h) {
    uint32_t outer_w = sat_sub(in.outer_w, in.inner_w) + new_w;
    uint32_t outer_h = sat_sub(in.outer_h, in.inner_h) + new_h;
    Point p;
    // Added as unsigned so that a negative work origin wraps back correctly: -1920 plus 460 gives
    // -1460. A window larger than the work area gets offset 0.
    p.x = static_cast<int32_t>(static_cast<uint32_t>(work_x) + sat_sub(in.work_w, outer_w) / 2);
    p.y = static_cast<int32_t>(static_cast<uint32_t>(work_y) + sat_sub(in.work_h, outer_h) / 2);
    return p;
}

uint32_t scaled(double logical, double scale) {
    double v = std::trunc(logical * scale);
    // Written as a negation so that NaN gives 0 too; converting NaN to an integer is undefined.
    if (!(v > 0)) return 0;
    if (v > 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(v);
}

bool session_is_wayland(const std::function<std::optional<std::string>(const char*)>& getenv) {
    std::string backend = getenv("GDK_BACKEND").value_or("");
    // Only the first backend of a comma list counts: "x11,wayland" means X11 whatever
    // WAYLAND_DISPLAY holds.
    backend = backend.substr(0, backend.find(','));
    auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!backend.empty() && space(backend.back())) backend.pop_back();
    size_t start = 0;
    while (start < backend.size() && space(backend[start])) ++start;
    if (backend.substr(start) == "x11") return false;
    auto display = getenv("WAYLAND_DISPLAY");
    return display && !display->empty();
}

bool session_is_wayland() {
    return session_is_wayland([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    });
}

}  // namespace tomel
