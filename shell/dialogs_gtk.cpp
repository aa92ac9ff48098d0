// The system's file dialogs through the portal-aware native chooser, shown on
// the main loop and answered to the waiting task through a promise.

#include <future>
#include <memory>

#include "shell_impl.h"

namespace shell {

namespace {

struct Pending {
    GtkFileChooserNative* dialog = nullptr;
    std::function<void(std::optional<std::vector<Place>>)> done;
};

Place place_of(GFile* f) {
    gchar* path = g_file_get_path(f);
    Place p;
    if (path) {
        p = path;
        g_free(path);
    } else {
        gchar* uri = g_file_get_uri(f);
        if (uri) p = uri;
        g_free(uri);
    }
    return p;
}

// Shows the dialog on the main loop; the answer arrives through the future.
std::optional<std::vector<Place>> show(GtkFileChooserAction action, std::function<void(GtkFileChooser*)> prepare) {
    auto answer = std::make_shared<std::promise<std::optional<std::vector<Place>>>>();
    auto result = answer->get_future();
    Shell::post([answer, action, prepare = std::move(prepare)] {
        choose_files(action, {}, prepare, [answer](std::optional<std::vector<Place>> p) { answer->set_value(std::move(p)); });
    });
    try {
        return result.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

}  // namespace

void add_file_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const FileFilter& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const std::string& ext : f.extensions)
            gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

void choose_files(GtkFileChooserAction action, const std::string& title, std::function<void(GtkFileChooser*)> prepare,
                  std::function<void(std::optional<std::vector<Place>>)> done) {
    Shell::Impl* im = current_impl();
    if (!im || !im->window) return done(std::nullopt);
    auto* pending = new Pending{nullptr, std::move(done)};
    // Untitled, the chooser shows the application's name.
    pending->dialog = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), GTK_WINDOW(im->window),
                                                  action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->dialog), TRUE);
    prepare(GTK_FILE_CHOOSER(pending->dialog));
    g_signal_connect(pending->dialog, "response", cb(+[](GtkNativeDialog* d, gint response, gpointer p) {
                         auto* held = static_cast<Pending*>(p);
                         std::vector<Place> places;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
                             for (GSList* l = files; l; l = l->next) places.push_back(place_of(G_FILE(l->data)));
                             g_slist_free_full(files, g_object_unref);
                         }
                         auto done = std::move(held->done);
                         g_object_unref(held->dialog);
                         delete held;
                         done(std::move(places));
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->dialog));
}

namespace {

class GtkDialogs final : public Dialogs {
public:
    std::optional<std::vector<Place>> open(const OpenDialog& d) override {
        return show(GTK_FILE_CHOOSER_ACTION_OPEN, [d](GtkFileChooser* c) {
            gtk_file_chooser_set_select_multiple(c, d.many ? TRUE : FALSE);
            if (!d.folder.empty()) gtk_file_chooser_set_current_folder(c, d.folder.c_str());
            add_file_filters(c, d.filters);
        });
    }

    std::optional<Place> save(const SaveDialog& d) override {
        // Under automation no dialog is shown: the place the "save-to" probe
        // named answers once ("" cancels), and with none named the dialog
        // answers nothing at all.
        auto scripted = std::make_shared<std::promise<std::optional<std::optional<Place>>>>();
        auto was = scripted->get_future();
        Shell::post([scripted] {
            Shell::Impl* im = current_impl();
            if (!im || !im->config.automation) return scripted->set_value(std::nullopt);
            std::optional<Place> named;
            named.swap(im->save_to);
            scripted->set_value(std::optional<std::optional<Place>>(std::move(named)));
        });
        try {
            if (auto answer = was.get()) return *answer;
        } catch (const std::future_error&) {
            return std::nullopt;
        }
        auto places = show(GTK_FILE_CHOOSER_ACTION_SAVE, [d](GtkFileChooser* c) {
            gtk_file_chooser_set_do_overwrite_confirmation(c, TRUE);
            if (!d.folder.empty()) gtk_file_chooser_set_current_folder(c, d.folder.c_str());
            add_file_filters(c, d.filters);
            gtk_file_chooser_set_current_name(c, d.suggested_name.c_str());
        });
        if (!places) return std::nullopt;
        return places->empty() ? Place() : places->front();
    }
};

}  // namespace

Dialogs& window_dialogs() {
    static GtkDialogs dialogs;
    return dialogs;
}

}  // namespace shell
