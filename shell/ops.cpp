// The shell's own operations, after the permission check, and the window
// handle the setup hook uses. All on the main thread.

#include <nlohmann/json.hpp>

#include "op_args.h"
#include "paths.h"
#include "shell_impl.h"
#include "update_check.h"
#include "updater.h"

namespace shell {

using nlohmann::json;

namespace {

// The last return answers both "SouthEast" and text that matches no branch. Its caller here reads
// the direction through args.choice with kEdges, so other text fails before it gets this far.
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

// A window that is not yet realised has no GdkWindow. The result is then no flags at all, so tests
// for maximised, fullscreen or iconified come out false instead of failing.
GdkWindowState state_of(GtkWidget* w) {
    GdkWindow* gw = gtk_widget_get_window(w);
    return gw ? gdk_window_get_state(gw) : static_cast<GdkWindowState>(0);
}

// GDK reports geometry in logical pixels while the page is given device pixels, so each position
// and size is multiplied by the monitor's own scale: a width of 1920 at scale 2 is sent as 3840. A
// null monitor becomes JSON null.
json monitor_json(GdkMonitor* m) {
    if (!m) return nullptr;
    GdkRectangle g, wa;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    // The model may be null, and a null char pointer must not be turned into JSON text, so the
    // name falls back to an empty string.
    return {{"name", model ? model : ""},
            {"position", {{"x", g.x * s}, {"y", g.y * s}}},
            {"size", {{"width", g.width * s}, {"height", g.height * s}}},
            {"workArea", {{"x", wa.x * s}, {"y", wa.y * s}, {"width", wa.width * s}, {"height", wa.height * s}}},
            {"scaleFactor", s}};
}

// The press that a drag continues from: a move started on the press itself
// would swallow the double-click, so the page starts it later with these.
struct Press {
    // These defaults stand until the first press arrives: the primary button at the screen origin,
    // with GDK_CURRENT_TIME in place of a real event time.
    guint button = 1;
    gint x = 0, y = 0;
    guint32 time = GDK_CURRENT_TIME;
};
// Written by the handler that track_presses connects and read by window.startDragging and
// window.startResizeDragging. It has no lock, so both sides must stay on the main thread.
Press g_last_press;

}  // namespace

// Connects to the view so that later drag requests have a press to continue from. Until this has
// run, the drag operations work with the defaults of Press.
void track_presses(GtkWidget* view) {
    g_signal_connect(view, "button-press-event", cb(+[](GtkWidget*, GdkEventButton* e, gpointer) -> gboolean {
                         // Root coordinates are kept because the begin-drag calls expect positions
                         // on the screen, not within the view.
                         g_last_press = {e->button, static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time};
                         // FALSE lets the event travel on, so the web view still handles the click
                         // itself.
                         return FALSE;
                     }),
                     nullptr);
}

namespace {

// Handed to OpArgs::colour as its `parse` argument. GdkRGBA already holds channels from 0 to 1,
// the range Colour uses, so nothing is rescaled; text that GDK cannot parse gives no colour.
std::optional<Colour> parse_colour_text(const std::string& text) {
    GdkRGBA c;
    if (!gdk_rgba_parse(&c, text.c_str())) return std::nullopt;
    return Colour{c.red, c.green, c.blue, c.alpha};
}

// Keep these names in step with edge_for: a name added here without a branch there would resize
// from the south-east corner. The array behind the list lasts as long as the list, since both are
// at namespace scope.
const std::initializer_list<std::string_view> kEdges = {"North",     "South",     "East",      "West",
                                                        "NorthWest", "NorthEast", "SouthWest", "SouthEast"};

// The shape follows what the page asked for, not how many places came back. With `many`, one place
// is still an array of one; without it, the place stands alone. An empty list is null in both
// cases.
json places_json(const std::vector<Place>& places, bool many) {
    if (places.empty()) return nullptr;
    if (!many) return places.front();
    return places;
}

// A message dialog's buttons, as the page names them, with the labels shown.
struct Button {
    // The names are string literals, so the pointer stays valid in copies of Button and after
    // show_message has returned.
    const char* name;
    GtkResponseType response;
    std::string label;
};

}  // namespace

// Shows the dialog and returns at once; the answer is sent later from the response handler, which
// is why the responder is shared. The arguments are read before any widget is created, so a bad
// one throws with nothing to clean up.
void Shell::Impl::show_message(const OpArgs& args, std::shared_ptr<Responder> out) {
    std::string text = args.text("message");
    std::optional<std::string> title = args.optional_text("title");
    std::string kind = args.has("kind") ? args.choice("kind", {"info", "warning", "error"}) : "info";
    std::string set = args.has("buttons") ? args.choice("buttons", {"Ok", "OkCancel", "YesNo", "YesNoCancel"}) : "Ok";
    // A label is read only when its button is in the chosen set, so a wrongly typed `cancelLabel`
    // goes unnoticed with "Ok". The underscore in the fallbacks marks the mnemonic letter.
    auto label = [&](const char* key, const char* fallback) { return args.optional_text(key).value_or(fallback); };
    std::vector<Button> buttons;
    // The order of the pushes matters twice: the first button becomes the default response, and
    // the last one is the answer when the dialog is dismissed. `set` is one of four names, each of
    // which adds at least one button, so front() and back() are valid.
    if (set == "Ok" || set == "OkCancel") buttons.push_back({"Ok", GTK_RESPONSE_OK, label("okLabel", "_OK")});
    if (set == "YesNo" || set == "YesNoCancel") {
        buttons.push_back({"Yes", GTK_RESPONSE_YES, label("yesLabel", "_Yes")});
        buttons.push_back({"No", GTK_RESPONSE_NO, label("noLabel", "_No")});
    }
    if (set == "OkCancel" || set == "YesNoCancel")
        buttons.push_back({"Cancel", GTK_RESPONSE_CANCEL, label("cancelLabel", "_Cancel")});

    GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
    // The message goes in through "%s" so that a percent sign in the page's text is shown and not
    // read as a format directive. GTK_BUTTONS_NONE leaves the dialog empty for the buttons added
    // below.
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window),
                                               static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, GTK_BUTTONS_NONE, "%s", text.c_str());
    if (title) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
    for (const Button& b : buttons) gtk_dialog_add_button(GTK_DIALOG(dialog), b.label.c_str(), b.response);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), buttons.front().response);

    // Closing the dialog without a button is the gentlest answer it offers.
    const char* dismissed = buttons.size() > 1 ? buttons.back().name : buttons.front().name;
    // What the response handler needs after this function has returned. It lives on the heap and
    // the handler deletes it.
    struct Wait {
        std::shared_ptr<Responder> out;
        std::vector<Button> buttons;
        const char* dismissed;
    };
    auto* wait = new Wait{std::move(out), buttons, dismissed};
    g_signal_connect(dialog, "response", cb(+[](GtkDialog* d, gint response, gpointer p) {
                         auto* w = static_cast<Wait*>(p);
                         // Starts from the dismissal answer because closing the window sends a
                         // response code that matches no button. "YesNoCancel" then answers
                         // "Cancel", "YesNo" answers "No" and "Ok" answers "Ok".
                         const char* chosen = w->dismissed;
                         for (const Button& b : w->buttons)
                             if (b.response == response) chosen = b.name;
                         // Answers first, then frees the wait, then destroys the dialog. `chosen`
                         // points at a literal, but the responder belongs to `w`, so the delete
                         // has to follow the answer.
                         w->out->json(json(chosen).dump());
                         delete w;
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     wait);
    gtk_widget_show(dialog);
}

// Serves both dialog.open and dialog.save. The arguments are read here, before choose_files is
// called, so a malformed one throws without a dialog appearing.
void Shell::Impl::show_file_dialog(const std::string& op, const OpArgs& args, std::shared_ptr<Responder> out) {
    bool saving = op == "dialog.save";
    // When saving, `directory` and `multiple` are not even read, so the dialog picks a single file
    // whatever they hold.
    bool folders = !saving && args.optional_yes_no("directory").value_or(false);
    bool many = !saving && args.optional_yes_no("multiple").value_or(false);
    std::optional<std::string> title = args.optional_text("title");
    std::optional<std::string> start = args.optional_text("defaultPath");
    std::vector<Filter> filters = args.filters("filters");
    GtkFileChooserAction action = saving    ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::vector<FileFilter> ff;
    // The names and extension lists are moved out, so `filters` must not be used after this loop.
    for (Filter& f : filters) ff.push_back({std::move(f.name), std::move(f.extensions)});
    choose_files(
        action, title ? *title : std::string(),
        [=](GtkFileChooser* c) {
            // The setup lambda captures by copy, so it holds its own title-independent settings,
            // start path and filters and does not refer back to this function's locals.
            gtk_file_chooser_set_select_multiple(c, many ? TRUE : FALSE);
            if (saving) gtk_file_chooser_set_do_overwrite_confirmation(c, TRUE);
            if (start && !start->empty()) {
                // An existing folder is opened as it is. Any other path is split: when saving,
                // "/tmp/report.pdf" opens "/tmp" and proposes "report.pdf". If the parent folder
                // does not exist the chooser keeps its own starting folder, and when opening, the
                // file name is dropped.
                if (g_file_test(start->c_str(), G_FILE_TEST_IS_DIR)) {
                    gtk_file_chooser_set_current_folder(c, start->c_str());
                } else {
                    gchar* dir = g_path_get_dirname(start->c_str());
                    gchar* base = g_path_get_basename(start->c_str());
                    if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(c, dir);
                    if (saving) gtk_file_chooser_set_current_name(c, base);
                    // GLib allocated both strings for the caller, so they are released here with
                    // g_free.
                    g_free(dir);
                    g_free(base);
                }
            }
            add_file_filters(c, ff);
        },
        [out, many](std::optional<std::vector<Place>> places) {
            // No value and an empty list are different results: the first is an error, the second
            // is answered with null by places_json.
            if (!places) return out->error("the file dialog could not be shown");
            out->json(places_json(*places, many).dump());
        });
}

// Tests the operation name from top to bottom, and the first match answers and returns. Most
// operations answer before returning; the dialogs, printing and the update check are given the
// shared responder instead. Bad arguments throw InvalidArgs out of this function. A name that
// matches nothing reaches the error on the last line.
void Shell::Impl::run_operation(const std::string& op, const std::string& body, std::shared_ptr<Responder> out_ptr) {
    OpArgs args(op, body);
    Responder& out = *out_ptr;
    GtkWindow* win = GTK_WINDOW(window);
    auto answer = [&](const json& v) { out.json(v.dump()); };
    // GTK measures in logical pixels and the page in device pixels. Sizes and positions below are
    // multiplied by this on the way out, and points from the page are divided by it on the way in.
    int scale = gtk_widget_get_scale_factor(window);
    // The reply is sent while the window still exists. `destroying` is set before the destroy call
    // because GTK runs destroy handlers inside that call, and they must already find it set.
    // Callers store `exit_code` or `restart` first for the same reason.
    auto end_loop = [&] {
        answer(nullptr);
        destroying = true;
        gtk_widget_destroy(window);
    };

    if (op == "app.name") return answer(config.product_name);
    if (op == "app.version") return answer(config.version);
    if (op == "app.identifier") return answer(config.app_id);
    if (op == "app.shellVersion") return answer("1.0.0");
    if (op == "app.bundleType") return answer(nullptr);
    if (op == "app.supportsMultipleWindows") return answer(false);
    // Nothing on this desktop raises application-level events; the page's
    // registrations are kept so a removal can be checked.
    if (op == "app.registerListener") {
        // One event may hold several handlers side by side, which is why removal below searches
        // the event's whole range for the number.
        app_listeners.emplace(args.text("event"), args.integer("handler", 0, INT64_MAX));
        return answer(nullptr);
    }
    if (op == "app.removeListener") {
        std::string event = args.text("event");
        int64_t id = args.integer("handler", 0, INT64_MAX);
        auto range = app_listeners.equal_range(event);
        // Returns straight after the erase, since the erased iterator can no longer be advanced.
        // Only one matching entry is removed, so a handler registered twice needs two removals.
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == id) return app_listeners.erase(it), answer(nullptr);
        return out.error("no listener " + std::to_string(id) + " is registered for " + event);
    }

    // Listeners live in the page; the native side delivers what is emitted.
    if (op == "event.listen") return answer(args.integer("handler", 0, INT64_MAX));
    if (op == "event.unlisten") {
        // These two reads are for their checks alone: a missing or wrongly typed member throws,
        // and the values are dropped.
        args.text("event");
        args.integer("eventId", 0, INT64_MAX);
        return answer(nullptr);
    }
    if (op == "event.emit" || op == "event.emitTo") {
        if (op == "event.emitTo") {
            std::string target = args.text("target");
            // The shell has one window, so its own label is the one target accepted.
            if (target != config.window_label) return out.error("there is no window \"" + target + "\" to emit to");
        }
        std::string name = args.text("event");
        json payload = args.has("payload") ? args.value("payload") : json(nullptr);
        // The replace handler swaps invalid UTF-8 for the replacement character. The default
        // handler would throw and the event would not be delivered.
        emit_now(name, payload.dump(-1, ' ', false, json::error_handler_t::replace));
        return answer(nullptr);
    }

    if (op == "resources.close") {
        // The id is still checked first, so a malformed request gets the argument error and a
        // well-formed one gets this refusal.
        int64_t rid = args.integer("rid", 0, INT64_MAX);
        return out.error("no resource " + std::to_string(rid) + " is held by this window");
    }

    // A path operation that matches none of the names leaves the try block and runs on to the
    // final "is not offered" error.
    if (op.rfind("path.", 0) == 0) {
        // A path without an extension or an unknown folder is the page's answer, not a fault.
        try {
            if (op == "path.basename") return answer(path_basename(args.text("path"), args.optional_text("ext").value_or("")));
            if (op == "path.dirname") return answer(path_dirname(args.text("path")));
            if (op == "path.extname") return answer(path_extname(args.text("path")));
            if (op == "path.isAbsolute") return answer(path_is_absolute(args.text("path")));
            if (op == "path.join") return answer(path_join(args.texts("paths")));
            if (op == "path.normalise") return answer(path_normalise(args.text("path")));
            if (op == "path.resolve") return answer(path_resolve(args.texts("paths")));
            if (op == "path.resolveDirectory") {
                std::string folder = known_folder(args.text("directory"), config.app_id);
                std::optional<std::string> below = args.optional_text("path");
                // path_join lets a later absolute part replace what came before, so an absolute
                // `path` is returned without the folder; a relative one is placed beneath it.
                return answer(below ? path_join({folder, *below}) : folder);
            }
        } catch (const InvalidArgs&) {
            // InvalidArgs derives from std::runtime_error, so it has to be caught first and passed
            // on. Otherwise the next handler would answer it as if it were a path result.
            throw;
        } catch (const std::runtime_error& e) {
            return out.error(e.what());
        }
    }

    if (op == "dialog.message") return show_message(args, out_ptr);
    if (op == "dialog.open" || op == "dialog.save") return show_file_dialog(op, args, out_ptr);

    if (op == "window.minimise") return gtk_window_iconify(win), answer(nullptr);
    if (op == "window.toggleMaximise" || op == "window.internalToggleMaximise") {
        // Decides from the state GDK last reported, not from a flag kept here, so a change made
        // through the window manager is taken into account.
        if (state_of(window) & GDK_WINDOW_STATE_MAXIMIZED)
            gtk_window_unmaximize(win);
        else
            gtk_window_maximize(win);
        return answer(nullptr);
    }
    // Closing only sends the page an event and leaves the window open; window.destroy is the
    // operation that ends it.
    if (op == "window.close") return emit_now("zirn://close-requested", "null"), answer(nullptr);
    if (op == "window.destroy") return end_loop();
    if (op == "window.setTitle") {
        std::string t = args.text("title");
        gtk_window_set_title(win, t.c_str());
        return answer(nullptr);
    }
    if (op == "window.title") return answer(gtk_window_get_title(win) ? gtk_window_get_title(win) : "");
    if (op == "window.startDragging") {
        // Uses the stored press, not the current pointer position, so the window manager continues
        // the drag from where the button went down.
        gtk_window_begin_move_drag(win, static_cast<gint>(g_last_press.button), g_last_press.x, g_last_press.y,
                                   g_last_press.time);
        return answer(nullptr);
    }
    if (op == "window.startResizeDragging") {
        gtk_window_begin_resize_drag(win, edge_for(args.choice("direction", kEdges)),
                                     static_cast<gint>(g_last_press.button), g_last_press.x, g_last_press.y,
                                     g_last_press.time);
        return answer(nullptr);
    }
    if (op == "window.setFullscreen") {
        if (args.yes_no("fullscreen"))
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
    // Fixed answers: the window is not asked for any of these.
    if (op == "window.isClosable" || op == "window.isMaximisable" || op == "window.isMinimisable" ||
        op == "window.isEnabled")
        return answer(true);
    if (op == "window.isAlwaysOnTop") return answer(false);
    if (op == "window.setBackgroundColour") {
        // Accepts the number array or a text that GDK can parse; parse_colour_text is what makes
        // the second form work.
        Colour c = args.colour("colour", parse_colour_text);
        GdkRGBA rgba{c.red, c.green, c.blue, c.alpha};
        webkit_web_view_set_background_color(view, &rgba);
        return answer(nullptr);
    }
    if (op == "window.innerSize") {
        GtkAllocation a;
        // Measures the web view, not the window, so anything the window shows around the view is
        // left out.
        gtk_widget_get_allocation(GTK_WIDGET(view), &a);
        return answer({{"width", a.width * scale}, {"height", a.height * scale}});
    }
    if (op == "window.outerSize" || op == "window.outerPosition" || op == "window.innerPosition") {
        GdkWindow* gw = gtk_widget_get_window(window);
        // Without a GdkWindow the rectangle stays zero, so the size and both positions are
        // answered as zeros and not as an error.
        GdkRectangle r{0, 0, 0, 0};
        if (gw) gdk_window_get_frame_extents(gw, &r);
        if (op == "window.outerSize") return answer({{"width", r.width * scale}, {"height", r.height * scale}});
        int x = r.x, y = r.y;
        // The frame extents include the window manager's border and title bar; the origin is where
        // the content begins. Only the inner position replaces the first with the second.
        if (op == "window.innerPosition" && gw) gdk_window_get_origin(gw, &x, &y);
        return answer({{"x", x * scale}, {"y", y * scale}});
    }
    if (op == "window.scaleFactor") return answer(scale);
    if (op == "window.theme") {
        // Initialised because g_object_get writes through the pointer. The answer reflects GTK's
        // prefer-dark setting, not the theme's name.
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
        double x = args.number("x"), y = args.number("y");
        // The page's device pixels are brought back to logical ones, and the cast drops the
        // fraction: x = 1931 at scale 2 asks for 965.
        GdkMonitor* m = gdk_display_get_monitor_at_point(display, static_cast<int>(x / scale), static_cast<int>(y / scale));
        return answer(monitor_json(m));
    }
    if (op == "window.cursorPosition") {
        gint x = 0, y = 0;
        GdkSeat* seat = gdk_display_get_default_seat(display);
        // With no seat the position stays at 0, 0. The pointer is read in screen coordinates, then
        // scaled for the page.
        if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        return answer({{"x", x * scale}, {"y", y * scale}});
    }
    if (op == "window.listWindows") return answer(json::array({config.window_label}));
    if (op == "window.activityName" || op == "window.sceneIdentifier") return answer(nullptr);

    if (op == "webview.setZoom") {
        double f = args.number("factor");
        // Both bounds are excluded, so 0.2 and 5 themselves are refused. fail does not return, so
        // the zoom level is set only with a factor inside the range.
        if (!(f > 0.2 && f < 5)) args.fail("factor", "expected a factor above 0.2 and below 5, found " + json(f).dump());
        webkit_web_view_set_zoom_level(view, f);
        return answer(nullptr);
    }
    if (op == "webview.print") return start_print(args, out_ptr);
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
        // The range passed to integer makes the cast to int lossless; without a `code` the exit
        // code is 0.
        exit_code = static_cast<int>(args.has("code") ? args.integer("code", INT32_MIN, INT32_MAX) : 0);
        return end_loop();
    }
    if (op == "process.restart") {
        restart = true;
        return end_loop();
    }

    if (op == "updater.site") {
        // Taken from the first endpoint alone. An empty list and an empty origin are both answered
        // with null.
        std::string site = config.update_endpoints.empty() ? "" : origin_of(config.update_endpoints.front());
        return site.empty() ? answer(nullptr) : answer(site);
    }
    if (op == "updater.check") return check_for_update(config.update_endpoints, config.version, out_ptr);
    // Must stay below the two updater operations above, because the prefix would match them as
    // well.
    if (op.rfind("updater.", 0) == 0) {
        if (config.update_endpoints.empty()) return out.error("no update service is configured for this build");
        return out.error("this build cannot install updates on this system");
    }
    out.error(op + " is not offered by this shell on this system");
}

// Like monitor_json, scales by the monitor's own factor, but returns just the work area. x and y
// stay signed, since a monitor can lie left of or above the origin.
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

// The size in device pixels, taken from GTK's logical window size. An empty width or height gives
// no value, so callers do not mistake it for a measurement.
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
    // The lower bound of 1 keeps the division below from dividing by zero.
    int s = std::max(1, gtk_widget_get_scale_factor(im.window));
    // Converts device pixels to GTK's logical ones. Integer division drops the remainder, so 801
    // at scale 2 asks for 400 and reads back as 800.
    gtk_window_resize(GTK_WINDOW(im.window), static_cast<int>(w) / s, static_cast<int>(h) / s);
}

void WindowHandle::set_outer_position(int32_t x, int32_t y) {
    auto& im = shell_.impl();
    int s = std::max(1, gtk_widget_get_scale_factor(im.window));
    // Division rounds toward zero, for negative positions too: -5 at scale 2 becomes -2.
    gtk_window_move(GTK_WINDOW(im.window), x / s, y / s);
}

void WindowHandle::maximise() { gtk_window_maximize(GTK_WINDOW(shell_.impl().window)); }

namespace {

// True once the outer frame is larger than the content in either direction. Equal sizes mean that
// no border or title bar has been added.
bool framed(GtkWidget* w) {
    GdkWindow* gw = gtk_widget_get_window(w);
    if (!gw) return false;
    GdkRectangle frame;
    gdk_window_get_frame_extents(gw, &frame);
    return frame.width > gdk_window_get_width(gw) || frame.height > gdk_window_get_height(gw);
}

// Carried through the map-event handler and the timer as their user data. poll_framed deletes it
// after the callback has run.
struct ShownWait {
    GtkWidget* window;
    std::function<void()> fn;
    int tries = 0;
};

// The window manager sets the frame a moment after the map; without one there
// is never a frame, so the wait is bounded.
gboolean poll_framed(gpointer p) {
    auto* wait = static_cast<ShownWait*>(p);
    // Counts only polls that found no frame; the twentieth gives up and runs the callback anyway.
    // At 25 ms a poll that is about half a second.
    if (framed(wait->window) || ++wait->tries >= 20) {
        wait->fn();
        delete wait;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

// Runs `fn` once from the main loop, when the window is framed or the wait has run out. It is not
// called from inside when_shown, even if the window is already mapped, because a mapped window may
// still lack its frame.
void WindowHandle::when_shown(std::function<void()> fn) {
    GtkWidget* w = shell_.impl().window;
    auto* wait = new ShownWait{w, std::move(fn)};
    if (gtk_widget_get_mapped(w)) {
        g_timeout_add(25, poll_framed, wait);
        return;
    }
    g_signal_connect(w, "map-event", cb(+[](GtkWidget* win, GdkEvent*, gpointer p) -> gboolean {
                         // Disconnects by the data pointer, which is unique to this wait. A later
                         // map would otherwise start a second poll on a ShownWait that is already
                         // deleted.
                         g_signal_handlers_disconnect_matched(win, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, p);
                         g_timeout_add(25, poll_framed, p);
                         return FALSE;
                     }),
                     wait);
}

}  // namespace shell
