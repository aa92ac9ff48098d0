/* A window that offers files as a drag source, so end-to-end tests can drop
 * real files on the application through X's drag-and-drop protocol.
 * usage: tomel_drag_source X Y FILE... (the window is placed at X,Y)
 * It prints "ready" once shown and quits when a drag ends, after "failed N"
 * (a GtkDragResult) if the drop was not taken: killed sooner, it may never
 * send the drop or hand over the files. */
#include <gtk/gtk.h>

static char** uris;

static void on_get(GtkWidget* w, GdkDragContext* c, GtkSelectionData* data, guint info, guint time, gpointer p) {
    gtk_selection_data_set_uris(data, uris);
}

static gboolean on_failed(GtkWidget* w, GdkDragContext* c, GtkDragResult result, gpointer p) {
    printf("failed %d\n", (int)result);
    fflush(stdout);
    return FALSE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 4) return 2;
    uris = g_new0(char*, argc - 2);
    for (int i = 3; i < argc; ++i) {
        GFile* f = g_file_new_for_commandline_arg(argv[i]);
        uris[i - 3] = g_file_get_uri(f);
        g_object_unref(f);
    }
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "drag-source");
    gtk_window_set_default_size(GTK_WINDOW(win), 160, 120);
    gtk_window_move(GTK_WINDOW(win), atoi(argv[1]), atoi(argv[2]));
    GtkWidget* label = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(win), label);
    GtkTargetEntry target = {"text/uri-list", 0, 0};
    gtk_drag_source_set(label, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(label, "drag-data-get", G_CALLBACK(on_get), NULL);
    g_signal_connect(label, "drag-failed", G_CALLBACK(on_failed), NULL);
    g_signal_connect(label, "drag-end", G_CALLBACK(gtk_main_quit), NULL);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(win);
    printf("ready\n");
    fflush(stdout);
    gtk_main();
    return 0;
}
