// The shell's own operations, after the permission check, and the window
// handle the setup hook uses. All on the main thread.

#include <nlohmann/json.hpp>

#include "shell_impl.h"

namespace shell {

using nlohmann::json;

namespace {

GdkWindowEdge edge_for(const std::string& d) {
    if (d == "North") return GDK_WINDOW_EDGE_NORTH;
    if (d == "South") return GDK_WINDOW_EDGE_SOUTH;
    if (d == "East") return GDK_WINDOW_EDGE_EAST;
    if (d == "West") return GDK_WINDOW_EDGE_WEST;
    if (d == "NorthWest") return GDK_WINDOW_EDGE_NORTH_WEST;
    if (d == "NorthEast") return GDK_WINDOW_EDGE_NORTH_EAST;
    if (d == "SouthWest") return GDK_WINDOW_EDGE_SOUTH_WEST;
    return GDK_WINDOW_EDGE_SOUTH_EAST;
}

GdkWindowState state_of(GtkWidget* w) {
    GdkWindow* gw = gtk_widget_get_window(w);
    return gw ? gdk_window_get_state(gw) : static_cast<GdkWindowState>(0);
}

json monitor_json(GdkMonitor* m) {
    if (!m) return nullptr;
    GdkRectangle g, wa;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    return {{"name", model ? model : ""},
            {"position", {{"x", g.x * s}, {"y", g.y * s}}},
            {"size", {{"width", g.width * s}, {"height", g.height * s}}},
            {"workArea", {{"x", wa.x * s}, {"y", wa.y * s}, {"width", wa.width * s}, {"height", wa.height * s}}},
            {"scaleFactor", s}};
}

// The press that a drag continues from: a move started on the press itself
// would swallow the double-click, so the page starts it later with these.
struct Press {
    guint button = 1;
    gint x = 0, y = 0;
    guint32 time = GDK_CURRENT_TIME;
};
Press g_last_press;

}  // namespace

void track_presses(GtkWidget* view) {
    g_signal_connect(view, "button-press-event", cb(+[](GtkWidget*, GdkEventButton* e, gpointer) -> gboolean {
                         g_last_press = {e->button, static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time};
                         return FALSE;
                     }),
                     nullptr);
}

void Shell::Impl::run_operation(const std::string& op, const std::string& args_json, Responder& out) {
    json args = json::parse(args_json.empty() ? "{}" : args_json, nullptr, false);
    if (args.is_discarded() || !args.is_object()) args = json::object();
    GtkWindow* win = GTK_WINDOW(window);
    auto answer = [&](const json& v) { out.json(v.dump()); };
    int scale = gtk_widget_get_scale_factor(window);

    if (op == "app.name") return answer(config.product_name);
    if (op == "app.version") return answer(config.version);
    if (op == "app.identifier") return answer(config.app_id);
    if (op == "app.shellVersion") return answer("1.0.0");
    if (op == "app.bundleType") return answer(nullptr);
    if (op == "app.supportsMultipleWindows") return answer(false);
    if (op.rfind("event.", 0) == 0) return answer(nullptr);  // events live in the page

    if (op == "window.minimise") return gtk_window_iconify(win), answer(nullptr);
    if (op == "window.toggleMaximise" || op == "window.internalToggleMaximise") {
        if (state_of(window) & GDK_WINDOW_STATE_MAXIMIZED)
            gtk_window_unmaximize(win);
        else
            gtk_window_maximize(win);
        return answer(nullptr);
    }
    if (op == "window.close") return emit_now("zirn://close-requested", "null"), answer(nullptr);
    if (op == "window.destroy") {
        answer(nullptr);
        destroying = true;
        gtk_widget_destroy(window);
        return;
    }
    if (op == "window.setTitle") {
        std::string t = args.value("title", std::string());
        gtk_window_set_title(win, t.c_str());
        return answer(nullptr);
    }
    if (op == "window.title") return answer(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
    if (op == "window.startDragging") {
        gtk_window_begin_move_drag(win, static_cast<gint>(g_last_press.button), g_last_press.x, g_last_press.y,
                                   g_last_press.time);
        return answer(nullptr);
    }
    if (op == "window.startResizeDragging") {
        gtk_window_begin_resize_drag(win, edge_for(args.value("direction", std::string())),
                                     static_cast<gint>(g_last_press.button), g_last_press.x, g_last_press.y,
                                     g_last_press.time);
        return answer(nullptr);
    }
    if (op == "window.setFullscreen") {
        if (args.value("fullscreen", false))
            gtk_window_fullscreen(win);
        else
            gtk_window_unfullscreen(win);
        return answer(nullptr);
    }
    if (op == "window.isFullscreen") return answer((state_of(window) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (op == "window.isMaximised") return answer((state_of(window) & GDK_WINDOW_STATE_MAXIMIZED) != 0);
    if (op == "window.isMinimised") return answer((state_of(window) & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (op == "window.isFocused") return answer(gtk_window_is_active(win) != 0);
    if (op == "window.isVisible") return answer(gtk_widget_is_visible(window) != 0);
    if (op == "window.isDecorated") return answer(gtk_window_get_decorated(win) != 0);
    if (op == "window.isResizable") return answer(gtk_window_get_resizable(win) != 0);
    if (op == "window.isClosable" || op == "window.isMaximisable" || op == "window.isMinimisable" ||
        op == "window.isEnabled")
        return answer(true);
    if (op == "window.isAlwaysOnTop") return answer(false);
    if (op == "window.setBackgroundColour") {
        GdkRGBA c{1, 1, 1, 1};
        json col = args.value("colour", json());
        if (col.is_array() && col.size() >= 3) {
            c.red = col[0].get<double>() / 255.0;
            c.green = col[1].get<double>() / 255.0;
            c.blue = col[2].get<double>() / 255.0;
            c.alpha = col.size() > 3 ? col[3].get<double>() / 255.0 : 1.0;
        } else if (col.is_string()) {
            gdk_rgba_parse(&c, col.get<std::string>().c_str());
        }
        webkit_web_view_set_background_color(view, &c);
        return answer(nullptr);
    }
    if (op == "window.innerSize") {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(view), &a);
        return answer({{"width", a.width * scale}, {"height", a.height * scale}});
    }
    if (op == "window.outerSize" || op == "window.outerPosition" || op == "window.innerPosition") {
        GdkWindow* gw = gtk_widget_get_window(window);
        GdkRectangle r{0, 0, 0, 0};
        if (gw) gdk_window_get_frame_extents(gw, &r);
        if (op == "window.outerSize") return answer({{"width", r.width * scale}, {"height", r.height * scale}});
        int x = r.x, y = r.y;
        if (op == "window.innerPosition" && gw) gdk_window_get_origin(gw, &x, &y);
        return answer({{"x", x * scale}, {"y", y * scale}});
    }
    if (op == "window.scaleFactor") return answer(scale);
    if (op == "window.theme") {
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return answer(dark ? "dark" : "light");
    }
    GdkDisplay* display = gtk_widget_get_display(window);
    if (op == "window.currentMonitor") {
        GdkWindow* gw = gtk_widget_get_window(window);
        return answer(gw ? monitor_json(gdk_display_get_monitor_at_window(display, gw)) : json(nullptr));
    }
    if (op == "window.primaryMonitor") return answer(monitor_json(gdk_display_get_primary_monitor(display)));
    if (op == "window.availableMonitors") {
        json all = json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        return answer(all);
    }
    if (op == "window.monitorFromPoint") {
        GdkMonitor* m = gdk_display_get_monitor_at_point(display, args.value("x", 0) / scale, args.value("y", 0) / scale);
        return answer(monitor_json(m));
    }
    if (op == "window.cursorPosition") {
        gint x = 0, y = 0;
        GdkSeat* seat = gdk_display_get_default_seat(display);
        if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        return answer({{"x", x * scale}, {"y", y * scale}});
    }
    if (op == "window.listWindows") return answer(json::array({config.window_label}));
    if (op == "window.activityName" || op == "window.sceneIdentifier") return answer(nullptr);

    if (op == "webview.setZoom") {
        double f = args.value("factor", 1.0);
        if (!(f > 0.2 && f < 5)) return out.error("the zoom factor is out of range");
        webkit_web_view_set_zoom_level(view, f);
        return answer(nullptr);
    }
    if (op == "webview.list") return answer(json::array({config.window_label}));
    if (op == "webview.position") return answer({{"x", 0}, {"y", 0}});
    if (op == "webview.size") {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(view), &a);
        return answer({{"width", a.width * scale}, {"height", a.height * scale}});
    }
    if (op == "webview.toggleDevtools") {
        if (WebKitWebInspector* ins = webkit_web_view_get_inspector(view)) webkit_web_inspector_show(ins);
        return answer(nullptr);
    }

    if (op == "process.exit") {
        exit_code = args.value("code", 0);
        answer(nullptr);
        destroying = true;
        gtk_widget_destroy(window);
        return;
    }
    if (op == "process.restart") {
        restart = true;
        answer(nullptr);
        destroying = true;
        gtk_widget_destroy(window);
        return;
    }
    out.error(op + " is not offered by this shell on this system");
}

std::optional<WorkArea> monitor_area(GdkMonitor* m) {
    if (!m) return std::nullopt;
    GdkRectangle wa;
    gdk_monitor_get_workarea(m, &wa);
    int s = gdk_monitor_get_scale_factor(m);
    return WorkArea{wa.x * s, wa.y * s, static_cast<uint32_t>(wa.width * s), static_cast<uint32_t>(wa.height * s),
                    static_cast<double>(s)};
}

std::optional<WorkArea> WindowHandle::current_monitor() const {
    auto& im = shell_.impl();
    GdkWindow* gw = gtk_widget_get_window(im.window);
    if (!gw) return std::nullopt;
    return monitor_area(gdk_display_get_monitor_at_window(gtk_widget_get_display(im.window), gw));
}

std::optional<WorkArea> WindowHandle::primary_monitor() const {
    auto& im = shell_.impl();
    return monitor_area(gdk_display_get_primary_monitor(gtk_widget_get_display(im.window)));
}

std::optional<Size> WindowHandle::inner_size() const {
    auto& im = shell_.impl();
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(im.window), &w, &h);
    int s = gtk_widget_get_scale_factor(im.window);
    if (w <= 0 || h <= 0) return std::nullopt;
    return Size{static_cast<uint32_t>(w * s), static_cast<uint32_t>(h * s)};
}

std::optional<Size> WindowHandle::outer_size() const {
    auto& im = shell_.impl();
    GdkWindow* gw = gtk_widget_get_window(im.window);
    if (!gw) return std::nullopt;
    GdkRectangle r;
    gdk_window_get_frame_extents(gw, &r);
    int s = gtk_widget_get_scale_factor(im.window);
    auto inner = inner_size();
    if (!inner) return std::nullopt;
    // Before the window manager frames the window, the frame is the window.
    uint32_t w = std::max<uint32_t>(static_cast<uint32_t>(r.width * s), inner->w);
    uint32_t h = std::max<uint32_t>(static_cast<uint32_t>(r.height * s), inner->h);
    return Size{w, h};
}

void WindowHandle::set_inner_size(uint32_t w, uint32_t h) {
    auto& im = shell_.impl();
    int s = std::max(1, gtk_widget_get_scale_factor(im.window));
    gtk_window_resize(GTK_WINDOW(im.window), static_cast<int>(w) / s, static_cast<int>(h) / s);
}

void WindowHandle::set_outer_position(int32_t x, int32_t y) {
    auto& im = shell_.impl();
    int s = std::max(1, gtk_widget_get_scale_factor(im.window));
    gtk_window_move(GTK_WINDOW(im.window), x / s, y / s);
}

void WindowHandle::maximise() { gtk_window_maximize(GTK_WINDOW(shell_.impl().window)); }

namespace {

bool framed(GtkWidget* w) {
    GdkWindow* gw = gtk_widget_get_window(w);
    if (!gw) return false;
    GdkRectangle frame;
    gdk_window_get_frame_extents(gw, &frame);
    return frame.width > gdk_window_get_width(gw) || frame.height > gdk_window_get_height(gw);
}

struct ShownWait {
    GtkWidget* window;
    std::function<void()> fn;
    int tries = 0;
};

// The window manager sets the frame a moment after the map; without one there
// is never a frame, so the wait is bounded.
gboolean poll_framed(gpointer p) {
    auto* wait = static_cast<ShownWait*>(p);
    if (framed(wait->window) || ++wait->tries >= 20) {
        wait->fn();
        delete wait;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

void WindowHandle::when_shown(std::function<void()> fn) {
    GtkWidget* w = shell_.impl().window;
    auto* wait = new ShownWait{w, std::move(fn)};
    if (gtk_widget_get_mapped(w)) {
        g_timeout_add(25, poll_framed, wait);
        return;
    }
    g_signal_connect(w, "map-event", cb(+[](GtkWidget* win, GdkEvent*, gpointer p) -> gboolean {
                         g_signal_handlers_disconnect_matched(win, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, p);
                         g_timeout_add(25, poll_framed, p);
                         return FALSE;
                     }),
                     wait);
}

}  // namespace shell
