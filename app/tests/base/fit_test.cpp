// The first fit of the window: pure arithmetic, case by case.
#include <gtest/gtest.h>

#include <map>

#include "base/fit.h"

using namespace tomel;
using Kind = WindowFit::Kind;

// Outside Wayland the frame is taken off the work area: 1366 - 16 = 1350 and 728 - 39 = 689. The
// scaled minimum then wins over the space left, as 800 - 20 = 780 becomes 900. It never enlarges a
// window that was already narrower, so 600 stays 600. On Wayland a reserve of 96 times the scale
// comes off the height instead: 2000 - 192 = 1808, which 1720 fits and 1900 does not.
TEST(Fit, Cases) {
    struct Case {
        const char* what;
        double scale;
        bool wayland;
        uint32_t inner_w, inner_h, frame_w, frame_h, work_w, work_h;
        Kind kind;
        uint32_t w, h;
    } cases[] = {
        {"fits", 1, false, 1360, 860, 16, 39, 1920, 1040, Kind::Unchanged, 1360, 860},
        {"small laptop", 1, false, 1360, 860, 16, 39, 1366, 728, Kind::ResizeAndCentre, 1350, 689},
        {"scaled", 1.25, false, 1700, 1075, 20, 49, 1280, 680, Kind::ResizeAndCentre, 1260, 631},
        {"below minimum", 1.25, false, 1700, 1075, 20, 49, 800, 500, Kind::ResizeAndCentre, 900, 600},
        {"already narrow", 1, false, 600, 860, 0, 0, 1366, 700, Kind::ResizeAndCentre, 600, 700},
        {"wayland fits", 2, true, 2720, 1720, 0, 0, 3840, 2000, Kind::Unchanged, 2720, 1720},
        {"wayland maximises", 2, true, 2720, 1900, 0, 0, 3840, 2000, Kind::ResizeAndMaximise, 2720, 1808},
    };
    for (auto& c : cases) {
        // The table holds the frame's thickness, but FitInput takes the outer size, so the frame
        // is added to the inner size here.
        FitInput in{c.wayland, c.inner_w, c.inner_h, c.inner_w + c.frame_w, c.inner_h + c.frame_h, c.work_w, c.work_h,
                    scaled(720, c.scale), scaled(480, c.scale), scaled(96, c.scale)};
        WindowFit f = fit_window_to_work_area(in);
        EXPECT_EQ(f.kind, c.kind) << c.what;
        EXPECT_EQ(f.width, c.w) << c.what;
        EXPECT_EQ(f.height, c.h) << c.what;
    }
}

// The frame is the outer size less the inner one, and it is added to the new size before centring:
// 1350 + 16 fills 1366, which leaves an offset of 0. Without a frame, (1920 - 800) / 2 gives 560.
TEST(Fit, CentringKeepsTheFrameAndSaturates) {
    FitInput in{false, 1360, 860, 1376, 899, 1366, 728, 720, 480, 0};
    Point p = centred_position(0, 0, in, 1350, 689);
    EXPECT_EQ(p.x, 0);
    EXPECT_EQ(p.y, 0);
    FitInput scaled_in{false, 1700, 1075, 1720, 1124, 1280, 680, 900, 600, 0};
    p = centred_position(100, 50, scaled_in, 1260, 631);
    EXPECT_EQ(p.x, 100);
    EXPECT_EQ(p.y, 50);
    // 900 + 20 is wider than 800, and an unsigned difference would wrap to a huge offset. It has
    // to stop at zero, which leaves the work area's own origin.
    FitInput tiny{false, 1700, 1075, 1720, 1124, 800, 500, 900, 600, 0};
    p = centred_position(10, 20, tiny, 900, 600);  // larger than the work area: origin
    EXPECT_EQ(p.x, 10);
    EXPECT_EQ(p.y, 20);
    FitInput roomy{false, 1000, 700, 1000, 700, 1920, 1080, 720, 480, 0};
    p = centred_position(0, 0, roomy, 800, 600);
    EXPECT_EQ(p.x, 560);
    EXPECT_EQ(p.y, 240);
}

TEST(Fit, Scaling) {
    EXPECT_EQ(scaled(720, 1.25), 900u);
    EXPECT_EQ(scaled(96, 1.5), 144u);
    EXPECT_EQ(scaled(97, 1.33), 129u);  // the fraction is cut off
    // Converting a double outside the range of uint32_t is undefined in C++, so both ends must be
    // clamped first: below zero to 0, above the range to its largest value.
    EXPECT_EQ(scaled(-5, 1), 0u);
    EXPECT_EQ(scaled(1e12, 1), 4294967295u);
}

// The first name in the backend list decides, with spaces trimmed and case kept, so X11 does not
// count as x11. Wayland also needs a display that is set and not empty.
TEST(Fit, WaylandSession) {
    struct Case {
        const char* backend;  // nullptr: unset
        const char* display;
        bool wayland;
    } cases[] = {
        {"x11,wayland", "wayland-0", false}, {"wayland,x11", "wayland-0", true}, {"wayland", nullptr, false},
        {nullptr, "wayland-0", true},        {nullptr, "", false},               {"X11", "wayland-0", true},
        {" x11 ", "wayland-0", false},       {nullptr, nullptr, false},
    };
    for (auto& c : cases) {
        // Stands in for the environment, so the cases don't depend on the session running the
        // tests. An unset variable (nullopt) stays distinct from an empty one.
        auto env = [&](const char* name) -> std::optional<std::string> {
            const char* v = std::string(name) == "GDK_BACKEND" ? c.backend : c.display;
            if (!v) return std::nullopt;
            return std::string(v);
        };
        EXPECT_EQ(session_is_wayland(env), c.wayland) << (c.backend ? c.backend : "(unset)");
    }
}
