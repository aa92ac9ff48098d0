#include <libsoup/soup.h>

#include <nlohmann/json.hpp>

#include "update_check.h"
#include "updater.h"

namespace shell {

namespace {

struct Check {
    std::shared_ptr<Responder> out;
    std::string current;
    SoupMessage* message = nullptr;
};

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

void finished(GObject* source, GAsyncResult* result, gpointer p) {
    std::unique_ptr<Check> check(static_cast<Check*>(p));
    GError* error = nullptr;
    GBytes* bytes = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
    if (!bytes) {
        std::string why = error && error->message ? error->message : "no reason given";
        if (error) g_error_free(error);
        check->out->error("the update service could not be reached (" + why + ")");
    } else {
        gsize size = 0;
        const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        UpdateReply reply = read_update_reply(soup_message_get_status(check->message), std::string_view(data ? data : "", size),
                                              check->current);
        g_bytes_unref(bytes);
        if (reply.error)
            check->out->error(*reply.error);
        else if (!reply.newer)
            check->out->json("null");
        else
            check->out->json(nlohmann::json{{"version", *reply.newer}, {"currentVersion", check->current}}.dump());
    }
    g_object_unref(check->message);
    g_object_unref(source);
}

}  // namespace

void check_for_update(const std::vector<std::string>& endpoints, const std::string& current_version,
                      std::shared_ptr<Responder> out) {
    if (endpoints.empty()) return out->error("no update service is configured for this build");
    std::string address = update_address(endpoints.front(), "linux", kArch, current_version);
    SoupMessage* message = soup_message_new("GET", address.c_str());
    if (!message) return out->error("the update service's address \"" + address + "\" is not usable");
    SoupSession* session = soup_session_new();
    soup_session_set_timeout(session, 30);
    soup_session_set_user_agent(session, ("Tomel/" + current_version).c_str());
    auto* check = new Check{std::move(out), current_version, message};
    soup_session_send_and_read_async(session, message, G_PRIORITY_DEFAULT, nullptr, finished, check);
}

}  // namespace shell
