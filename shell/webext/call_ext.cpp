// Loaded by the engine into its web process. It hands the top frame a
// function, `__zirnCall(secret, command, args, done)`, that carries a call to
// the native side and calls `done(kind, value)` with its answer: "json" or
// "error" with the answer's text, "bytes" with an ArrayBuffer read straight
// from the memory file it came in. A second, `__zirnGiveBackMemory(everything)`,
// returns the allocator's free memory to the system, and with `everything` the
// engine's as well.
//
// Calls go through the call channel (call_wire.h), a socket the native side
// hands this process once at its start: the application's main loop, busy
// whenever the window paints, is then on neither road. Calls made before the
// socket arrives wait for it, in order; without one they travel as user
// messages through that main loop. The scheme road moves answers 8 KiB per
// main-loop turn (about 30 MB/s); both of these move them at memory speed.
//
// It checks nothing itself: the native side refuses a call without this load's
// secret, as it does on the scheme. The injected interface takes the function
// into its closure and removes the global before any page script runs.

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <dlfcn.h>
#include <malloc.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "call_wire.h"

namespace {

void answer(JSCValue* done, const char* kind, JSCValue* value) {
    JSCValue* r = jsc_value_function_call(done, G_TYPE_STRING, kind, JSC_TYPE_VALUE, value, G_TYPE_NONE);
    if (r) g_object_unref(r);
}

void answer_text(JSCValue* done, const char* kind, const char* text) {
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(done), text);
    answer(done, kind, v);
    g_object_unref(v);
}

void answer_error(JSCValue* done, const std::string& message) {
    // The page reads an error body as JSON text, as on the scheme.
    std::string quoted = "\"";
    for (char c : message) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
    }
    quoted += '"';
    answer_text(done, "error", quoted.c_str());
}

// A new ArrayBuffer of the page's heap (the engine refuses buffers it did not
// allocate in this process) holding `size` bytes, from a memory file or from
// `inline_bytes`.
JSCValue* buffer_from(JSCContext* ctx, int fd, const char* inline_bytes, guint64 size, std::string& failure) {
    JSCValue* ctor = jsc_context_get_value(ctx, "ArrayBuffer");
    JSCValue* buf = jsc_value_constructor_call(ctor, G_TYPE_DOUBLE, static_cast<double>(size), G_TYPE_NONE);
    g_object_unref(ctor);
    gsize got = 0;
    char* out = buf && jsc_value_is_array_buffer(buf) ? static_cast<char*>(jsc_value_array_buffer_get_data(buf, &got)) : nullptr;
    if (size > 0 && (!out || got != size)) {
        failure = "the answer did not fit in memory";
        if (buf) g_object_unref(buf);
        return nullptr;
    }
    if (size == 0) return buf;
    if (fd < 0) {
        std::memcpy(out, inline_bytes, size);
        return buf;
    }
    if (!shell::wire::read_file_into(fd, out, size)) {
        failure = "the answer arrived short";
        g_object_unref(buf);
        return nullptr;
    }
    return buf;
}

// A bytes answer, from either road.
void answer_bytes(JSCValue* done, int fd, const char* inline_bytes, guint64 size) {
    std::string failure;
    JSCValue* buf = buffer_from(jsc_value_get_context(done), fd, inline_bytes, size, failure);
    if (buf) {
        answer(done, "bytes", buf);
        g_object_unref(buf);
    } else {
        answer_error(done, failure);
    }
}

// --- the user-message road ---------------------------------------------------

void message_replied(GObject* source, GAsyncResult* result, gpointer data) {
    auto* done = static_cast<JSCValue*>(data);
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    if (!reply) {
        answer_error(done, std::string("the call got no answer: ") + (error ? error->message : "unknown"));
        g_clear_error(&error);
    } else {
        std::string kind = webkit_user_message_get_name(reply);
        GVariant* params = webkit_user_message_get_parameters(reply);
        if (kind == "bytes" && params && g_variant_is_of_type(params, G_VARIANT_TYPE_UINT64)) {
            guint64 size = g_variant_get_uint64(params);
            GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
            int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
            if (size == 0 || fd >= 0)
                answer_bytes(done, fd, nullptr, size);
            else
                answer_error(done, "the answer's bytes were missing");
            if (fd >= 0) close(fd);
        } else if ((kind == "json" || kind == "error") && params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) {
            answer_text(done, kind.c_str(), g_variant_get_string(params, nullptr));
        } else {
            answer_error(done, "the call got an answer of an unknown kind");
        }
        g_object_unref(reply);
    }
    g_object_unref(done);
}

void send_as_message(WebKitWebPage* page, const std::string& secret, const std::string& command,
                     const std::string& args, JSCValue* done) {
    WebKitUserMessage* message =
        webkit_user_message_new("zirn-call", g_variant_new("(sss)", secret.c_str(), command.c_str(), args.c_str()));
    webkit_web_page_send_message_to_view(page, message, nullptr, message_replied, g_object_ref(done));
}

// --- the call channel --------------------------------------------------------

struct Queued {
    WebKitWebPage* page;
    std::string secret, command, args;
    JSCValue* done;
};

struct Channel {
    enum class State { Asking, Open, Closed } state = State::Asking;
    int socket = -1;
    guint watch = 0;
    uint32_t next_id = 1;
    std::unordered_map<uint32_t, JSCValue*> waiting;  // calls sent, by id
    std::vector<Queued> queued;                       // calls made while asking
};

Channel channel;

void close_channel(const char* why) {
    if (channel.watch) g_source_remove(channel.watch);
    channel.watch = 0;
    if (channel.socket >= 0) close(channel.socket);
    channel.socket = -1;
    channel.state = Channel::State::Closed;
    auto waiting = std::move(channel.waiting);
    channel.waiting.clear();
    for (auto& [id, done] : waiting) {
        answer_error(done, std::string("the call got no answer: ") + why);
        g_object_unref(done);
    }
}

void deliver(const shell::wire::Message& m) {
    std::string failure;
    std::optional<shell::wire::ReplyHead> head = shell::wire::read_reply_head(m, failure);
    if (!head) {
        close_channel(failure.c_str());
        return;
    }
    auto at = channel.waiting.find(head->id);
    if (at == channel.waiting.end()) return;
    JSCValue* done = at->second;
    channel.waiting.erase(at);
    const char* inline_bytes = m.data.data() + shell::wire::kReplyHead;
    int fd = head->attached ? m.fd : -1;
    if (head->kind == shell::wire::Kind::Bytes) {
        answer_bytes(done, fd, inline_bytes, head->size);
    } else {
        std::string text;
        if (fd < 0) {
            text.assign(inline_bytes, head->size);
        } else {
            text.resize(head->size);
            if (!shell::wire::read_file_into(fd, text.data(), head->size)) failure = "the answer arrived short";
        }
        if (failure.empty())
            answer_text(done, head->kind == shell::wire::Kind::Error ? "error" : "json", text.c_str());
        else
            answer_error(done, failure);
    }
    g_object_unref(done);
}

gboolean readable(gint fd, GIOCondition, gpointer) {
    for (;;) {
        shell::wire::Message m;
        int got = shell::wire::receive_frame(fd, m, false);
        if (got > 0) {
            deliver(m);
            if (channel.state != Channel::State::Open) return G_SOURCE_REMOVE;
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
        channel.watch = 0;  // removed by returning
        close_channel(got == 0 ? "the application closed the channel" : "the channel failed");
        return G_SOURCE_REMOVE;
    }
}

// A channel that can no longer be written to is closed, and the call takes
// the user-message road, as every later one will.
void send_on_channel(WebKitWebPage* page, const std::string& secret, const std::string& command,
                     const std::string& args, JSCValue* done) {
    uint32_t id = channel.next_id++;
    int attach = -1;
    std::optional<std::string> frame = shell::wire::call_frame(id, secret, command, args, attach);
    if (!frame) {
        answer_error(done, "the call could not be sent");
        return;
    }
    bool sent = shell::wire::send_frame(channel.socket, *frame, attach);
    if (attach >= 0) close(attach);
    if (!sent) {
        close_channel("the channel failed");
        send_as_message(page, secret, command, args, done);
        return;
    }
    channel.waiting.emplace(id, JSC_VALUE(g_object_ref(done)));
}

void flush_queued() {
    auto queued = std::move(channel.queued);
    channel.queued.clear();
    for (Queued& q : queued) {
        if (channel.state == Channel::State::Open)
            send_on_channel(q.page, q.secret, q.command, q.args, q.done);
        else
            send_as_message(q.page, q.secret, q.command, q.args, q.done);
        g_object_unref(q.done);
        g_object_unref(q.page);
    }
}

void channel_given(GObject* source, GAsyncResult* result, gpointer) {
    WebKitUserMessage* reply =
        webkit_web_extension_send_message_to_context_finish(WEBKIT_WEB_EXTENSION(source), result, nullptr);
    GUnixFDList* fds = reply && std::string(webkit_user_message_get_name(reply)) == "channel"
                           ? webkit_user_message_get_fd_list(reply)
                           : nullptr;
    int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
    if (reply) g_object_unref(reply);
    if (fd >= 0) {
        channel.socket = fd;
        channel.state = Channel::State::Open;
        channel.watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), readable, nullptr);
    } else {
        channel.state = Channel::State::Closed;
    }
    flush_queued();
}

void call(const char* secret, const char* command, const char* args, JSCValue* done, gpointer page) {
    if (!done || !jsc_value_is_function(done)) return;
    std::string s = secret ? secret : "", c = command ? command : "", a = args ? args : "{}";
    switch (channel.state) {
        case Channel::State::Open: send_on_channel(WEBKIT_WEB_PAGE(page), s, c, a, done); break;
        case Channel::State::Asking:
            channel.queued.push_back({WEBKIT_WEB_PAGE(g_object_ref(page)), s, c, a, JSC_VALUE(g_object_ref(done))});
            break;
        case Channel::State::Closed: send_as_message(WEBKIT_WEB_PAGE(page), s, c, a, done); break;
    }
}

// The engine's own answer to the system running short of memory: a full
// collection, its caches emptied and its allocator's free memory returned. It
// has no public call, so it is looked up by its name in this release's
// library; when the name is gone only the C allocator is trimmed.
using PressureHandler = void* (*)();
using ReleaseMemory = void (*)(void* handler, bool critical, bool synchronous);

gboolean release_engine_memory(gpointer) {
    static auto singleton = reinterpret_cast<PressureHandler>(dlsym(RTLD_DEFAULT, "_ZN3WTF21MemoryPressureHandler9singletonEv"));
    static auto release = reinterpret_cast<ReleaseMemory>(
        dlsym(RTLD_DEFAULT, "_ZN3WTF21MemoryPressureHandler13releaseMemoryENS_8CriticalENS_11SynchronousE"));
    if (singleton && release) release(singleton(), true, true);
    malloc_trim(0);
    return G_SOURCE_REMOVE;
}

// The allocator keeps what closed documents freed (their pages' pixels and
// decoded pictures) as its own free memory; this gives it back to the system.
// With `everything` (no document left open) the engine's heap and caches go
// too; that runs once the page's script has returned, with no script running.
void give_back_memory(gboolean everything) {
    if (everything)
        g_idle_add(release_engine_memory, nullptr);
    else
        malloc_trim(0);
}

void window_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    // Book frames share the page's origin: only the top frame gets the function.
    if (!webkit_frame_is_main_frame(frame)) return;
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* f = jsc_value_new_function(ctx, "__zirnCall", G_CALLBACK(call), page, nullptr, G_TYPE_NONE, 4,
                                         G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE);
    JSCValue* global = jsc_context_get_global_object(ctx);
    jsc_value_object_define_property_data(global, "__zirnCall", JSC_VALUE_PROPERTY_CONFIGURABLE, f);
    JSCValue* t = jsc_value_new_function(ctx, "__zirnGiveBackMemory", G_CALLBACK(give_back_memory), nullptr,
                                         nullptr, G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
    jsc_value_object_define_property_data(global, "__zirnGiveBackMemory", JSC_VALUE_PROPERTY_CONFIGURABLE, t);
    g_object_unref(t);
    g_object_unref(global);
    g_object_unref(f);
    g_object_unref(ctx);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(window_cleared), nullptr);
    webkit_web_extension_send_message_to_context(extension, webkit_user_message_new("zirn-channel", nullptr), nullptr,
                                                 channel_given, nullptr);
}
