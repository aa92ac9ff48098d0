// The native end of the web-process bridge (shell/webext/). Each web process
// asks once for a call channel (call_channel.h): one end of a socket pair,
// handed over in the answer, so its calls skip the main loop both ways. A call
// that comes before or without a channel arrives as a user message instead.
// Same secret, same dispatcher, same answers either way; a bytes answer
// travels as a sealed memory file, so a 16 MiB range costs two copies instead
// of two thousand main-loop turns.

#include <gio/gunixfdlist.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shell_impl.h"

#ifndef ZIRN_WEBEXT_DIR
#define ZIRN_WEBEXT_DIR ""
#endif

namespace shell {

namespace {

void reply_with(WebKitUserMessage* message, const Answer& a) {
    WebKitUserMessage* reply = nullptr;
    if (a.kind == Answer::Kind::Bytes) {
        int fd = a.body.empty() ? -1 : wire::memory_file(a.body.data(), a.body.size());
        if (a.body.empty()) {
            reply = webkit_user_message_new("bytes", g_variant_new_uint64(0));
        } else if (fd >= 0) {
            GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
            reply = webkit_user_message_new_with_fd_list("bytes", g_variant_new_uint64(a.body.size()), fds);
            g_object_unref(fds);
        } else {
            reply = webkit_user_message_new("error", g_variant_new_string(json_string("the answer could not be passed on").c_str()));
        }
    } else {
        reply = webkit_user_message_new(a.kind == Answer::Kind::Error ? "error" : "json", g_variant_new_string(a.body.c_str()));
    }
    webkit_user_message_send_reply(message, reply);
}

}  // namespace

std::string webext_folder() {
    // A build runs its extension from beside the program; an installed one from its library folder.
    if (gchar* exe = g_file_read_link("/proc/self/exe", nullptr)) {
        gchar* dir = g_path_get_dirname(exe);
        std::string beside = std::string(dir) + "/webext";
        g_free(dir);
        g_free(exe);
        if (g_file_test(beside.c_str(), G_FILE_TEST_IS_DIR)) return beside;
    }
    return ZIRN_WEBEXT_DIR;
}

bool Shell::Impl::handle_channel_request(WebKitUserMessage* message) {
    if (std::string(webkit_user_message_get_name(message)) != "zirn-channel") return false;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        webkit_user_message_send_reply(message, webkit_user_message_new("error", nullptr));
        return true;
    }
    // Forget the channels of web processes that have gone.
    std::erase_if(channels, [](const std::shared_ptr<CallChannel>& c) { return !c->open(); });
    std::shared_ptr<LoadSecret> known = shared_secret;
    channels.push_back(CallChannel::start(
        pair[0], [known](std::string_view given) { return known->matches(given); },
        [this](Request r) {
            if (commands)
                commands(std::move(r));
            else
                r.responder->error("Command " + r.name + " not found");
        },
        config.window_label));
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&pair[1], 1);  // takes the descriptor
    webkit_user_message_send_reply(message, webkit_user_message_new_with_fd_list("channel", nullptr, fds));
    g_object_unref(fds);
    return true;
}

bool Shell::Impl::handle_user_message(WebKitUserMessage* message) {
    if (std::string(webkit_user_message_get_name(message)) != "zirn-call") return false;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) {
        reply_with(message, {Answer::Kind::Error, json_string("a call must name its command")});
        return true;
    }
    const char *given = nullptr, *name = nullptr, *args = nullptr;
    g_variant_get(params, "(&s&s&s)", &given, &name, &args);
    if (secret.empty() || secret != given) {
        reply_with(message, {Answer::Kind::Error, json_string("this call did not come from the application's window")});
        return true;
    }
    Request r;
    r.name = name;
    r.body = args;
    r.headers = {{"content-type", "application/json"}};
    r.window_label = config.window_label;
    g_object_ref(message);
    r.responder = std::make_shared<Responder>([message](Answer a) {
        Shell::post([message, a = std::move(a)] {
            reply_with(message, a);
            g_object_unref(message);
        });
    });
    std::shared_ptr<Responder> out = r.responder;
    guarded(r.name, *out, [&] {
        if (commands)
            commands(std::move(r));
        else
            out->error("Command " + std::string(name) + " not found");
    });
    return true;
}

}  // namespace shell
