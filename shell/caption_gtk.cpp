// The window's side of the page's caption. A client-side-decorated window
// whose title bar is an empty, hidden widget keeps GTK's own frame around the
// page on X11 and Wayland alike: shadows and resizing outside the page where
// a compositor runs, a thin solid border that resizes where none does, none
// when maximised or tiled. An undecorated window would lose all of that and
// leave every edge to the page.

#include "caption.h"
#include "shell_impl.h"

namespace shell {

namespace {

void record_layout(GtkSettings* settings) {
    gchar* layout = nullptr;
    g_object_get(settings, "gtk-decoration-layout", &layout, nullptr);
    // Unset means GTK's own default.
    set_caption_layout(caption_buttons(layout ? layout : "menu:minimize,maximize,close"));
    g_free(layout);
}

}  // namespace

void setup_caption(GtkWindow* window, bool page_caption) {
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window));
    record_layout(settings);
    g_signal_connect(settings, "notify::gtk-decoration-layout",
                     cb(+[](GtkSettings* s, GParamSpec*, gpointer) { record_layout(s); }), nullptr);
    if (page_caption) {
        GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        // Never shown, so it takes no height whatever the theme gives a title bar.
        gtk_widget_set_no_show_all(bar, TRUE);
        gtk_window_set_titlebar(window, bar);
    }
    set_caption_integrated(page_caption);
}

}  // namespace shell
