// The first fit of the window to its monitor's work area. Pure arithmetic on
// physical pixels, so every case is testable without a window.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tomel {

struct FitInput {
    bool wayland = false;
    uint32_t inner_w = 0, inner_h = 0;
    uint32_t outer_w = 0, outer_h = 0;
    uint32_t work_w = 0, work_h = 0;
    uint32_t min_w = 0, min_h = 0;
    uint32_t margin = 0;
};

struct WindowFit {
    enum class Kind { Unchanged, ResizeAndCentre, ResizeAndMaximise };
    Kind kind = Kind::Unchanged;
    uint32_t width = 0, height = 0;
};

WindowFit fit_window_to_work_area(const FitInput& in);

// Top-left of the outer rectangle centred on the work area (saturating maths).
struct Point {
    int32_t x = 0, y = 0;
};
Point centred_position(int32_t work_x, int32_t work_y, const FitInput& in, uint32_t new_w, uint32_t new_h);

// Logical pixels times the scale, cut to an unsigned 32-bit integer.
uint32_t scaled(double logical, double scale);

// Reads GDK_BACKEND and WAYLAND_DISPLAY through `getenv` (a seam for tests).
bool session_is_wayland(const std::function<std::optional<std::string>(const char*)>& getenv);
bool session_is_wayland();

}  // namespace tomel
