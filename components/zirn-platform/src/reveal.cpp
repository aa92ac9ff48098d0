#include "zirn/reveal.h"

#include <gio/gio.h>
#include <sys/stat.h>

namespace zirn {

namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr int kBusTimeoutMs = 2000;  // the bus daemon itself answers these

std::string file_uri(const std::string& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    std::string out = uri ? uri : "";
    g_free(uri);
    g_object_unref(file);
    return out;
}

GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* args, const char* reply) {
    GError* error = nullptr;
    GVariant* out = g_dbus_connection_call_sync(bus, kBus, kBusPath, kBus, method, args, G_VARIANT_TYPE(reply),
                                                G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    return out;
}

// Running now, or startable by the bus on the first call.
bool file_manager_on_bus(GDBusConnection* bus) {
    bool found = false;
    if (GVariant* owner = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kFileManager), "(b)")) {
        g_variant_get(owner, "(b)", &found);
        g_variant_unref(owner);
    }
    if (found) return true;
    if (GVariant* names = ask_bus(bus, "ListActivatableNames", nullptr, "(as)")) {
        GVariantIter* it = nullptr;
        const char* name = nullptr;
        g_variant_get(names, "(as)", &it);
        while (!found && g_variant_iter_next(it, "&s", &name)) found = g_strcmp0(name, kFileManager) == 0;
        g_variant_iter_free(it);
        g_variant_unref(names);
    }
    return found;
}

// No reply is asked for: the file manager may take its time to appear.
bool show_in_file_manager(const std::string& path) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (!bus) return false;
    bool sent = false;
    if (file_manager_on_bus(bus)) {
        std::string uri = file_uri(path);
        const char* uris[] = {uri.c_str(), nullptr};
        GDBusMessage* call = g_dbus_message_new_method_call(kFileManager, kFileManagerPath, kFileManager, "ShowItems");
        g_dbus_message_set_body(call, g_variant_new("(^ass)", uris, ""));
        g_dbus_message_set_flags(call, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
        sent = !uri.empty() && g_dbus_connection_send_message(bus, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error) &&
               g_dbus_connection_flush_sync(bus, nullptr, &error);
        g_clear_error(&error);
        g_object_unref(call);
    }
    g_object_unref(bus);
    return sent;
}

bool open_folder_of(const std::string& path) {
    char* folder = g_path_get_dirname(path.c_str());
    std::string uri = file_uri(folder);
    g_free(folder);
    GError* error = nullptr;
    bool started = !uri.empty() && g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
    g_clear_error(&error);
    return started;
}

std::string names_of(const std::vector<RevealRoad>& roads) {
    std::string out;
    for (size_t i = 0; i < roads.size(); ++i) {
        if (i > 0) out += i + 1 == roads.size() ? " and " : ", ";
        out += roads[i].name;
    }
    return out;
}

}  // namespace

std::optional<std::string> reveal_with(const std::string& path, const std::vector<RevealRoad>& roads) {
    if (path.empty() || path[0] != '/') return std::string(kRevealNoLocation);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::string(kRevealGone);
    for (const RevealRoad& road : roads)
        if (road.run(path)) return std::nullopt;
    return "The folder could not be opened (" + names_of(roads) + " did not run).";
}

std::vector<RevealRoad> desktop_reveal_roads() {
    return {{"the file manager", show_in_file_manager}, {"the default folder application", open_folder_of}};
}

std::optional<std::string> reveal_path(const std::string& path) { return reveal_with(path, desktop_reveal_roads()); }

}  // namespace zirn
