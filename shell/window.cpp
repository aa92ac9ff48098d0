// The window, its web view, page scripts, window events, drag and drop and the
// automation hand-over.

#include <sys/prctl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "shell_impl.h"

namespace shell {

// Returns two lower-case hex digits for each random byte, so 32 bytes become 64 characters.
// getrandom may deliver fewer bytes than asked, so the loop continues from where the last call
// stopped.
std::string random_hex(size_t bytes) {
    std::string raw(bytes, '\0');
    size_t got = 0;
    while (got < bytes) {
        ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    static const char* d = "0123456789abcdef";
    std::string out;
    // The byte must be unsigned: a negative char shifted right would index before the digit table.
    // 0xA7 gives 'a' from the high half and '7' from the low half.
    for (unsigned char c : raw) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

namespace {

Shell::Impl* g_impl = nullptr;  // the one window's shell, main thread only

// Replaces the first occurrence only; text without the marker comes back unchanged.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

bool same_document(const char* from, const char* to) {
    if (!from || !to) return false;
    std::string a(from), b(to);
    size_t ha = a.find('#'), hb = b.find('#');
    if (hb == std::string::npos) return false;  // no fragment: a new document
    return a.substr(0, ha) == b.substr(0, hb);
}

}  // namespace

// Null until run() has started and again after it has returned, so callers must check it.
Shell::Impl* current_impl() { return g_impl; }

// Spends one permission to load a new document and says whether there was one. The shell's own
// flag goes first and leaves the announced count untouched; each permission covers a single
// navigation, so a second load needs another.
bool Shell::Impl::take_navigation_permit() {
    if (own_navigation) {
        own_navigation = false;
        return true;
    }
    if (announced_navigations > 0) {
        --announced_navigations;
        return true;
    }
    return false;
}

// A new secret for every document: the injected interface carries it in its
// closure, and requests with an older one are refused.
void Shell::Impl::rotate_secret() {
    // The shared copy changes together with the member, before any script is built from it. User
    // scripts stay registered across loads, so the old set has to be removed or the next document
    // would also receive a script with the previous secret.
    secret = random_hex(32);
    shared_secret->set(secret);
    webkit_user_content_manager_remove_all_scripts(content);
    for (size_t i = 0; i < config.page_scripts.size(); ++i) {
        // A copy on purpose: the configured script keeps its placeholder, which the next rotation
        // has to find again. Only the first script is given the secret.
        std::string source = config.page_scripts[i];
        if (i == 0) source = replace_once(source, "__ZIRN_LOAD_SECRET__", secret);
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
}

// Calls the page's event hook with the current secret, the name and the payload. The name is
// quoted as a string, but the payload goes into the script as it stands, so it must be valid JSON;
// an empty one becomes null. A page that has not defined the hook yet misses the event, since
// nothing is queued. Main thread only, as it touches the view.
void Shell::Impl::emit_now(const std::string& name, const std::string& payload_json) {
    if (!view || destroying) return;
    std::string js = "window.__zirnShellEvent && window.__zirnShellEvent(" + json_string(secret) + ", " +
                     json_string(name) + ", " + (payload_json.empty() ? "null" : payload_json) + ");";
    webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

// The way to emit from another thread. The shell is looked up when the posted function runs, not
// now, because run() may have ended in between; the event is then dropped.
void Shell::emit(std::string name, std::string json_payload) {
    post([name = std::move(name), payload = std::move(json_payload)] {
        if (g_impl) g_impl->emit_now(name, payload);
    });
}

// Runs fn on the thread of the default main context. Called from that thread while it is
// dispatching, GLib runs fn at once, before post returns; from another thread it is queued. Code
// that posts while holding a lock must allow for both.
void Shell::post(std::function<void()> fn) {
    // The function lives on the heap until GLib calls the destroy notify below, which happens
    // after the single run, whether direct or queued.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            // An exception unwinding into the main loop would end the process.
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (const std::exception& e) {
                log_failure("main loop", e.what());
            } catch (...) {
                log_failure("main loop", "an unknown exception");
            }
            return G_SOURCE_REMOVE;
        },
        boxed, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Ends a drop once both its signal and its data are in: the page hears only that a drop happened,
// while the paths go to the native handler.
void Shell::Impl::deliver_drop() {
    drop_pending = false;
    std::vector<std::string> paths;
    // Swapping empties the member before the handler runs, so these paths cannot turn up again in
    // the next drag.
    paths.swap(drag_paths);
    emit_now("zirn://drag-drop", "null");
    if (!drops) return;
    // This runs inside a GTK signal handler, and a C++ exception must not unwind through GTK's C
    // frames.
    try {
        drops(std::move(paths));
    } catch (const std::exception& e) {
        log_failure("drop", e.what());
    }
}

// Watches drags over the view beside the engine's own handling. The drop signal and the dragged
// data can come in either order, so each handler stores its half and whichever comes second calls
// deliver_drop. The page sees one enter, then either a leave or a drop.
void Shell::Impl::install_drag_handlers() {
    GtkWidget* w = GTK_WIDGET(view);
    g_signal_connect(w, "drag-data-received",
                     cb(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer p) {
                         auto* self = static_cast<Impl*>(p);
                         gchar** uris = gtk_selection_data_get_uris(data);
                         // Null when the data is not a list of URIs; the paths collected so far
                         // are then left alone.
                         if (uris) {
                             self->drag_paths.clear();
                             for (gchar** u = uris; *u; ++u) {
                                 gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
                                 if (path) self->drag_paths.emplace_back(path);
                                 g_free(path);
                             }
                             g_strfreev(uris);
                         }
                         // The drop came first and was waiting for this data. If no local file was
                         // in it, the handler still runs, with an empty list.
                         if (self->drop_pending) self->deliver_drop();
                     }),
                     this);
    g_signal_connect(w, "drag-motion",
                     cb(+[](GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer p) -> gboolean {
                         auto* self = static_cast<Impl*>(p);
                         // The pointer is back over the view, so a leave still waiting in the
                         // timer was not a real one.
                         if (self->leave_timer) {
                             g_source_remove(self->leave_timer);
                             self->leave_timer = 0;
                         }
                         if (!self->drag_inside) {
                             self->drag_inside = true;
                             self->emit_now("zirn://drag-enter", "null");
                         }
                         // FALSE lets the engine's own drag handling run as well; the handlers
                         // here only observe.
                         return FALSE;
                     }),
                     this);
    g_signal_connect(w, "drag-leave", cb(+[](GtkWidget*, GdkDragContext*, guint, gpointer p) {
                         auto* self = static_cast<Impl*>(p);
                         if (self->leave_timer) g_source_remove(self->leave_timer);
                         // A drop follows a leave at once; only a leave with no drop is one.
                         self->leave_timer = g_timeout_add(
                             120,
                             +[](gpointer q) -> gboolean {
                                 auto* s = static_cast<Impl*>(q);
                                 s->leave_timer = 0;
                                 // Still inside after the wait means that neither a motion nor a
                                 // drop followed. The paths are forgotten too, or a later drop
                                 // would find them and be delivered before its own data arrived.
                                 if (s->drag_inside && !s->drop_pending) {
                                     s->drag_inside = false;
                                     s->drag_paths.clear();
                                     s->emit_now("zirn://drag-leave", "null");
                                 }
                                 return G_SOURCE_REMOVE;
                             },
                             self);
                     }),
                     this);
    g_signal_connect(w, "drag-drop",
                     cb(+[](GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer p) -> gboolean {
                         auto* self = static_cast<Impl*>(p);
                         if (self->leave_timer) {
                             g_source_remove(self->leave_timer);
                             self->leave_timer = 0;
                         }
                         // Cleared without a leave event, because the page is told of the drop
                         // instead. The next drag then begins with a fresh enter.
                         self->drag_inside = false;
                         self->drop_pending = true;
                         // With no paths yet, the drop stays pending and drag-data-received
                         // delivers it.
                         if (!self->drag_paths.empty()) self->deliver_drop();
                         return FALSE;
                     }),
                     this);
}

Shell::Shell() : impl_(std::make_unique<Impl>()) { impl_->owner = this; }
Shell::~Shell() { g_impl = nullptr; }

// Builds the window and runs the main loop until the window is destroyed, then returns the exit
// code. It throws if no display can be opened. The order matters: handlers are stored before any
// signal can use them, the context exists before the view, and the scripts are installed before
// the first load.
int Shell::run(Config config, CommandHandler commands, DropHandler drops, SetupHook setup) {
    Impl& im = *impl_;
    im.config = std::move(config);
    im.commands = std::move(commands);
    im.drops = std::move(drops);
    im.setup = std::move(setup);
    im.origin = im.config.scheme + "://" + im.config.host;
    g_impl = &im;

    if (im.config.automation) {
        // The driver that started us owns our life.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
    } else {
        // WebKitGTK opens a remote inspector server when this variable is set, so an ordinary run
        // removes it before the web context is created. An automation run keeps it.
        unsetenv("WEBKIT_INSPECTOR_SERVER");
    }
    // The program class stays the identifier (the desktop file's name); windows
    // without a title of their own, such as an untitled file chooser, show the name.
    g_set_prgname(im.config.app_id.c_str());
    g_set_application_name(im.config.title.c_str());
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");

    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", im.config.data_dir.c_str(), "base-cache-directory", im.config.cache_dir.c_str(), nullptr);
    im.context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
    // The context holds its own reference from its construction on, so the local one can go.
    g_object_unref(data);
    // The document-viewer model turns the memory cache off: every script the
    // preload scanner has fetched is then fetched again when the parser gets
    // to it, one round trip at a time before the first paint.
    webkit_web_context_set_cache_model(im.context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    // Sent before the engine starts a web process, the moment at which the extension folder can
    // still be set. With no folder found, the engine starts without an extension.
    g_signal_connect(im.context, "initialize-web-extensions", cb(+[](WebKitWebContext* c, gpointer) {
                         std::string dir = webext_folder();
                         if (!dir.empty()) webkit_web_context_set_web_extensions_directory(c, dir.c_str());
                     }),
                     nullptr);
    // Messages to the context come from the extension as a whole, such as its request for the call
    // channel at start-up. Calls from a page arrive on the view instead, in the handler connected
    // further down.
    g_signal_connect(im.context, "user-message-received",
                     cb(+[](WebKitWebContext*, WebKitUserMessage* m, gpointer p) -> gboolean {
                         return static_cast<Impl*>(p)->handle_channel_request(m);
                     }),
                     &im);
    webkit_web_context_register_uri_scheme(
        im.context, im.config.scheme.c_str(),
        +[](WebKitURISchemeRequest* r, gpointer p) { static_cast<Impl*>(p)->handle_scheme(r); }, &im, nullptr);
    // Secure, so crypto.subtle and the clipboard exist for the page.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(im.context);
    webkit_security_manager_register_uri_scheme_as_secure(security, im.config.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, im.config.scheme.c_str());

    if (im.config.automation) {
        webkit_web_context_set_automation_allowed(im.context, TRUE);
        g_signal_connect(im.context, "automation-started",
                         cb(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
                             auto* self = static_cast<Impl*>(p);
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, self->config.product_name.c_str());
                             webkit_application_info_set_version(info, 0, 8, 0);
                             webkit_automation_session_set_application_info(session, info);
                             webkit_application_info_unref(info);
                             // The driver gets the window's existing view rather than a new one.
                             // WebKit accepts only a view built with is-controlled-by-automation
                             // set, which is why that property is given at construction. The view
                             // is read when the driver asks, as it does not exist yet here.
                             g_signal_connect(session, "create-web-view",
                                              cb(+[](WebKitAutomationSession*, gpointer q) -> WebKitWebView* {
                                                  return static_cast<Impl*>(q)->view;
                                              }),
                                              self);
                         }),
                         &im);
    }

    im.content = webkit_user_content_manager_new();
    // The context, the content manager and the automation flag can only be set at construction, so
    // they are passed here and not among the settings below.
    im.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", im.context, "user-content-manager",
                                           im.content, "is-controlled-by-automation",
                                           im.config.automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(im.view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, im.config.automation ? TRUE : FALSE);
    // The window holds one document and never goes back to an earlier one, so
    // the cache model that keeps the memory cache on need not keep old pages.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    if (im.config.automation) {
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
        // Xvfb has no GPU.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }

    // Only the application's own pages; a dropped file must never be opened by the engine.
    g_signal_connect(im.view, "decide-policy",
                     cb(+[](WebKitWebView* v, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                            gpointer p) -> gboolean {
                         auto* self = static_cast<Impl*>(p);
                         // Links and scripts that ask for a new window are refused, as this shell
                         // has only one.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                             webkit_policy_decision_ignore(d);
                             return TRUE;
                         }
                         // Decisions about responses are left to the engine's default.
                         if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                         auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
                         WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                         const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                         std::string prefix = self->origin + "/";
                         std::string blob = "blob:" + prefix;
                         auto starts = [uri](const std::string& p) { return std::strncmp(uri, p.c_str(), p.size()) == 0; };
                         if (!uri) {
                             webkit_policy_decision_ignore(d);
                             return TRUE;
                         }
                         // Frames (books) load from blobs or blank documents of their own; the
                         // policy keeps them off the origin, so an origin navigation is the page's.
                         if (starts(blob) || std::strcmp(uri, "about:blank") == 0 || std::strcmp(uri, "about:srcdoc") == 0) {
                             webkit_policy_decision_use(d);
                             return TRUE;
                         }
                         if (!starts(prefix)) {
                             webkit_policy_decision_ignore(d);
                             return TRUE;
                         }
                         // A move to a fragment keeps the document and the secret in its closure,
                         // so it neither spends a permit nor rotates. Rotating there would leave
                         // the living page with a secret that is refused.
                         if (!same_document(webkit_web_view_get_uri(v), uri)) {
                             // The interface is this window's one document: a reload or a form
                             // submission the page starts would close every open document.
                             if (!self->take_navigation_permit()) {
                                 log_failure("navigation", std::string("refused the page's own navigation to ") + uri);
                                 webkit_policy_decision_ignore(d);
                                 return TRUE;
                             }
                             // Must happen before the decision is used: the scripts are injected
                             // at document start, and the new document has to receive the new
                             // secret.
                             self->rotate_secret();
                         }
                         webkit_policy_decision_use(d);
                         return TRUE;
                     }),
                     &im);
    g_signal_connect(im.view, "user-message-received",
                     cb(+[](WebKitWebView*, WebKitUserMessage* m, gpointer p) -> gboolean {
                         return static_cast<Impl*>(p)->handle_user_message(m);
                     }),
                     &im);
    // The page zooms the document itself; the engine's own pinch magnification
    // would zoom the whole interface, so a pinch becomes Ctrl+wheel steps the
    // page understands (62 CSS px per smooth-scroll unit in this engine).
    g_signal_connect(im.view, "event", cb(+[](GtkWidget* w, GdkEvent* e, gpointer p) -> gboolean {
                         if (e->type != GDK_TOUCHPAD_PINCH) return FALSE;
                         auto* self = static_cast<Impl*>(p);
                         const GdkEventTouchpadPinch& pinch = e->touchpad_pinch;
                         if (pinch.phase == GDK_TOUCHPAD_GESTURE_PHASE_BEGIN) self->pinch_scale = 1;
                         // Begin, end and cancel are swallowed without a scroll step. The scale
                         // must be above zero because its logarithm is taken below.
                         if (pinch.phase != GDK_TOUCHPAD_GESTURE_PHASE_UPDATE || !(pinch.scale > 0)) return TRUE;
                         // GDK reports the scale relative to the start of the gesture, so each
                         // step is the ratio to the last one seen.
                         double previous = self->pinch_scale > 0 ? self->pinch_scale : 1;
                         self->pinch_scale = pinch.scale;
                         GdkEvent* scroll = gdk_event_new(GDK_SCROLL);
                         // gdk_event_free drops a reference to the event's window, so the event
                         // needs one of its own.
                         scroll->scroll.window = GDK_WINDOW(g_object_ref(pinch.window));
                         scroll->scroll.send_event = TRUE;
                         scroll->scroll.time = pinch.time;
                         scroll->scroll.x = pinch.x;
                         scroll->scroll.y = pinch.y;
                         scroll->scroll.x_root = pinch.x_root;
                         scroll->scroll.y_root = pinch.y_root;
                         scroll->scroll.state = static_cast<GdkModifierType>(pinch.state | GDK_CONTROL_MASK);
                         scroll->scroll.direction = GDK_SCROLL_SMOOTH;
                         scroll->scroll.delta_x = 0;
                         // The logarithm makes equal ratios equal steps: from 1 to 1.1, and again
                         // from 1.1 to 1.21, gives about -0.154 each, or -9.5 CSS px. Spreading
                         // the fingers scrolls up; pinching back by the same ratio cancels it.
                         scroll->scroll.delta_y = -100.0 * std::log(pinch.scale / previous) / 62.0;
                         gdk_event_set_device(scroll, gdk_event_get_device(e));
                         // This enters the same "event" handler again, but as a scroll it is
                         // passed on at the top and reaches the engine.
                         gtk_widget_event(w, scroll);
                         gdk_event_free(scroll);
                         return TRUE;
                     }),
                     &im);
    // The page draws every menu itself.
    g_signal_connect(im.view, "context-menu",
                     cb(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(im.view, "web-process-terminated",
                     cb(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer p) {
                         // The reload goes through decide-policy, which refuses a new document
                         // without a permit, so the permit is set first.
                         static_cast<Impl*>(p)->own_navigation = true;
                         webkit_web_view_reload(v);
                     }),
                     &im);
    im.install_drag_handlers();
    track_presses(GTK_WIDGET(im.view));

    im.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(im.window), im.config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(im.window), im.config.width, im.config.height);
    // The minimum belongs to the page's area: on the web view, GTK adds its own
    // client-side frame and shadow to the window's minimum.
    gtk_widget_set_size_request(GTK_WIDGET(im.view), im.config.min_width, im.config.min_height);
    if (!im.config.icon_png.empty()) {
        // The loader must be closed before its picture is complete, and it owns that picture; the
        // window takes its own reference, so the loader can be released afterwards. An icon that
        // cannot be decoded just leaves the window without one.
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(im.config.icon_png.data()),
                                    im.config.icon_png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr))
            gtk_window_set_icon(GTK_WINDOW(im.window), gdk_pixbuf_loader_get_pixbuf(loader));
        g_object_unref(loader);
    }
    gtk_container_add(GTK_CONTAINER(im.window), GTK_WIDGET(im.view));
    setup_caption(GTK_WINDOW(im.window), im.config.page_caption);

    // The page may hold a close to ask about unsaved work; it answers with destroy.
    g_signal_connect(im.window, "delete-event", cb(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                         auto* self = static_cast<Impl*>(p);
                         // FALSE lets GTK destroy the window, TRUE keeps it open. The close goes
                         // straight through when destruction has already begun, or when the web
                         // process does not respond and so could not answer the question.
                         if (self->destroying) return FALSE;
                         if (!webkit_web_view_get_is_web_process_responsive(self->view)) return FALSE;
                         self->emit_now("zirn://close-requested", "null");
                         return TRUE;
                     }),
                     &im);
    g_signal_connect(im.window, "destroy", cb(+[](GtkWidget*, gpointer p) {
                         // Set before the loop ends, so that emit_now no longer touches a view
                         // that is being taken down.
                         static_cast<Impl*>(p)->destroying = true;
                         gtk_main_quit();
                     }),
                     &im);
    g_signal_connect(im.window, "configure-event", cb(+[](GtkWidget* w, GdkEventConfigure* e, gpointer p) -> gboolean {
                         auto* self = static_cast<Impl*>(p);
                         int scale = gtk_widget_get_scale_factor(w);
                         // GTK counts in logical pixels and the page is told device pixels: 800 by
                         // 600 at scale 2 is sent as 1600 by 1200. The signal also comes when the
                         // window only moves, so the same size may be sent repeatedly.
                         self->emit_now("zirn://resized", "{\"width\":" + std::to_string(e->width * scale) +
                                                              ",\"height\":" + std::to_string(e->height * scale) + "}");
                         return FALSE;
                     }),
                     &im);
    g_signal_connect(im.window, "focus-in-event", cb(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                         static_cast<Impl*>(p)->emit_now("zirn://focus-changed", "true");
                         return FALSE;
                     }),
                     &im);
    g_signal_connect(im.window, "focus-out-event", cb(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                         static_cast<Impl*>(p)->emit_now("zirn://focus-changed", "false");
                         return FALSE;
                     }),
                     &im);

    // The first document needs its scripts and secret in place before the load starts.
    im.rotate_secret();
    std::string start = im.origin + "/" + im.config.page;
    // The start address is a page on the origin, which decide-policy admits as a new document only
    // with a permit.
    im.own_navigation = true;
    webkit_web_view_load_uri(im.view, start.c_str());
    gtk_widget_show_all(im.window);
    gtk_widget_grab_focus(GTK_WIDGET(im.view));
    // The hook finds the window shown and the load requested, but runs before the main loop
    // starts.
    if (im.setup) im.setup(*this);

    gtk_main();
    // No call reaches the application once run() has returned.
    for (auto& c : im.channels) c->stop();
    im.channels.clear();
    // Functions posted earlier may still run later; with these two cleared, an emit does nothing.
    im.view = nullptr;
    g_impl = nullptr;
    if (im.restart) {
        // Same program, same arguments.
        char exe[4096];
        // readlink adds no terminator, so one byte of the buffer is kept back for it.
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) {
            exe[n] = '\0';
            std::vector<char*> argv;
            gchar* contents = nullptr;
            gsize len = 0;
            if (g_file_get_contents("/proc/self/cmdline", &contents, &len, nullptr)) {
                // The arguments are stored one after another, each ended by a zero byte: "app",
                // "-x" takes 7 bytes and gives entries at 0 and 4. An empty argument still
                // advances by one. The entries point into contents, which must therefore stay
                // allocated until execv.
                for (gsize i = 0; i < len; i += std::strlen(contents + i) + 1) argv.push_back(contents + i);
                argv.push_back(nullptr);
                // On success this does not return, as the new program replaces the process. On
                // failure control falls through and run() returns the exit code as usual.
                execv(exe, argv.data());
            }
        }
    }
    return im.exit_code;
}

}  // namespace shell
