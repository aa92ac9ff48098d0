/* The peer of the window benchmarks: one GTK window holding one
 * WebKitWebView and nothing else. It loads the address it is given and, when
 * the page sets a title starting "DONE", prints the rest and quits. A second
 * argument WIDTHxHEIGHT sizes the window (1280x900 by default).
 * The benchmarks build it themselves:
 *   cc plain_window.c $(pkg-config --cflags --libs webkit2gtk-4.1) */
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static void title_changed(WebKitWebView *view, GParamSpec *spec, gpointer data) {
    const char *title = webkit_web_view_get_title(view);
    (void)spec, (void)data;
    if (title && strncmp(title, "DONE", 4) == 0) {
        g_print("%s\n", title + 4);
        gtk_main_quit();
    }
}

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    if (argc < 2) return 2;
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    int width = 1280, height = 900;
    if (argc > 2 && sscanf(argv[2], "%dx%d", &width, &height) != 2) return 2;
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    GtkWidget *view = webkit_web_view_new();
    WebKitSettings *settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    /* As the application does under Xvfb, which has no GPU. */
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "notify::title", G_CALLBACK(title_changed), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_main();
    return 0;
}
