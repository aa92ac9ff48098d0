// Printing the page: the webview.print operation. The engine ignores
// window.print() in a web view controlled by automation, and lays printed
// pages out on the print operation's page setup whatever the page's @page
// size says, so the page asks for its print here with the paper it drew
// its sheets for. Normally the GTK print dialog opens with that paper;
// under automation nothing waits for a person: the print goes straight to
// the PDF file the test named through the "print-to" probe, and a print
// without one is refused. The answer comes once the engine has drawn every
// page (or the dialog was cancelled): only then may the page take its
// printed sheets away.

#include <gtk/gtkunixprint.h>

#include "shell_impl.h"

namespace shell {

namespace {

// The paper the page names, with no margins of its own: the page places
// each sheet itself.
GtkPageSetup* page_setup_for(double width, double height) {
    GtkPageSetup* setup = gtk_page_setup_new();
    bool landscape = width > height;
    double shorter = landscape ? height : width, longer = landscape ? width : height;
    GtkPaperSize* paper = gtk_paper_size_new_custom("tomel-print", "Tomel", shorter, longer, GTK_UNIT_POINTS);
    gtk_page_setup_set_paper_size(setup, paper);
    gtk_paper_size_free(paper);
    gtk_page_setup_set_orientation(setup, landscape ? GTK_PAGE_ORIENTATION_LANDSCAPE : GTK_PAGE_ORIENTATION_PORTRAIT);
    gtk_page_setup_set_top_margin(setup, 0, GTK_UNIT_POINTS);
    gtk_page_setup_set_bottom_margin(setup, 0, GTK_UNIT_POINTS);
    gtk_page_setup_set_left_margin(setup, 0, GTK_UNIT_POINTS);
    gtk_page_setup_set_right_margin(setup, 0, GTK_UNIT_POINTS);
    return setup;
}

struct Job {
    std::shared_ptr<Responder> out;
    std::string failure;
};

// Answers {"printed": true} once the engine is done, or the failure.
void print_now(WebKitPrintOperation* op, std::shared_ptr<Responder> out) {
    auto* job = new Job{std::move(out), {}};
    g_signal_connect(op, "failed", cb(+[](WebKitPrintOperation*, GError* e, gpointer p) {
                         static_cast<Job*>(p)->failure = e && e->message ? e->message : "the print failed";
                     }),
                     job);
    g_signal_connect(op, "finished", cb(+[](WebKitPrintOperation* o, gpointer p) {
                         auto* j = static_cast<Job*>(p);
                         if (j->failure.empty())
                             j->out->json("{\"printed\":true}");
                         else
                             j->out->error(j->failure);
                         delete j;
                         g_object_unref(o);
                     }),
                     job);
    webkit_print_operation_print(op);
}

}  // namespace

void Shell::Impl::start_print(const OpArgs& args, std::shared_ptr<Responder> out) {
    double width = args.number("width"), height = args.number("height");
    // From an inch to two metres a side.
    if (!(width >= 72 && width <= 5670)) args.fail("width", "expected points from 72 to 5670");
    if (!(height >= 72 && height <= 5670)) args.fail("height", "expected points from 72 to 5670");
    std::string path;
    if (config.automation) {
        path.swap(print_to);
        if (path.empty()) return out->error("no file was named for this print under automation");
    }
    WebKitPrintOperation* op = webkit_print_operation_new(view);
    GtkPageSetup* setup = page_setup_for(width, height);
    webkit_print_operation_set_page_setup(op, setup);

    if (config.automation) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (!uri) {
            g_object_unref(setup);
            g_object_unref(op);
            return out->error("the file named for this print is not an absolute path");
        }
        GtkPrintSettings* settings = gtk_print_settings_new();
        gtk_print_settings_set_printer(settings, "Print to File");
        gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
        gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
        g_free(uri);
        webkit_print_operation_set_print_settings(op, settings);
        g_object_unref(settings);
        g_object_unref(setup);
        return print_now(op, std::move(out));
    }

    // The dialog is answered on the main loop, which keeps running meanwhile.
    GtkWidget* dialog = gtk_print_unix_dialog_new(nullptr, GTK_WINDOW(window));
    GtkPrintUnixDialog* unix_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
    gtk_print_unix_dialog_set_manual_capabilities(
        unix_dialog, static_cast<GtkPrintCapabilities>(GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE |
                                                       GTK_PRINT_CAPABILITY_REVERSE | GTK_PRINT_CAPABILITY_PAGE_SET));
    GtkPrintSettings* blank = gtk_print_settings_new();  // the file backend needs settings to start from
    gtk_print_unix_dialog_set_settings(unix_dialog, blank);
    g_object_unref(blank);
    // The sheets are drawn for this paper: the dialog offers printer, copies
    // and sides, not another paper.
    gtk_print_unix_dialog_set_page_setup(unix_dialog, setup);
    gtk_print_unix_dialog_set_embed_page_setup(unix_dialog, FALSE);
    g_object_unref(setup);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    auto* pending = new std::pair<WebKitPrintOperation*, std::shared_ptr<Responder>>(op, std::move(out));
    g_signal_connect(dialog, "response", cb(+[](GtkDialog* d, gint response, gpointer p) {
                         auto* pend = static_cast<std::pair<WebKitPrintOperation*, std::shared_ptr<Responder>>*>(p);
                         WebKitPrintOperation* o = pend->first;
                         std::shared_ptr<Responder> answer = std::move(pend->second);
                         delete pend;
                         if (response == GTK_RESPONSE_OK) {
                             auto* ud = GTK_PRINT_UNIX_DIALOG(d);
                             GtkPrintSettings* chosen = gtk_print_unix_dialog_get_settings(ud);  // new reference
                             webkit_print_operation_set_print_settings(o, chosen);
                             g_object_unref(chosen);
                             gtk_widget_destroy(GTK_WIDGET(d));
                             print_now(o, std::move(answer));
                             return;
                         }
                         gtk_widget_destroy(GTK_WIDGET(d));
                         g_object_unref(o);
                         answer->json("{\"printed\":false}");
                     }),
                     pending);
    gtk_widget_show(dialog);
}

}  // namespace shell
