// The native end of the web-process bridge (shell/webext/): a page call that
// arrives as a user message instead of a scheme request. Same secret, same
// dispatcher, same answers; a bytes answer travels as a sealed memory file,
// so a 16 MiB range costs two copies instead of two thousand main-loop turns.

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "shell_impl.h"

#ifndef ZIRN_WEBEXT_DIR
#define ZIRN_WEBEXT_DIR ""
#endif

namespace shell {

namespace {

// A sealed memory file holding `bytes`, or -1.
int memory_file(const std::string& bytes) {
    int fd = memfd_create("zirn-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

void reply_with(WebKitUserMessage* message, const Answer& a) {
    WebKitUserMessage* reply = nullptr;
    if (a.kind == Answer::Kind::Bytes) {
        int fd = a.body.empty() ? -1 : memory_file(a.body);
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
