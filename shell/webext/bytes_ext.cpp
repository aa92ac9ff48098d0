// Loaded by the engine into its web process. It hands the top frame a
// function, `__zirnBytes(secret, command, args, done)`, that carries a call to
// the native side as a user message; a bytes answer comes back as a memory
// file read straight into an ArrayBuffer. A second, `__zirnGiveBackMemory(everything)`,
// returns the allocator's free memory to the system, and with `everything` the
// engine's as well. The scheme road moves answers 8 KiB
// per main-loop turn (about 30 MB/s); this one moves them at memory speed.
//
// It checks nothing itself: the native side refuses a call without this load's
// secret, as it does on the scheme. The injected interface takes the function
// into its closure and removes the global before any page script runs.

#include <gio/gunixfdlist.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <dlfcn.h>
#include <malloc.h>

#include <cerrno>
#include <string>

namespace {

struct Pending {
    JSCValue* done;
};

void answer(JSCValue* done, const char* kind, JSCValue* value) {
    JSCValue* r = jsc_value_function_call(done, G_TYPE_STRING, kind, JSC_TYPE_VALUE, value, G_TYPE_NONE);
    if (r) g_object_unref(r);
}

void answer_error(JSCValue* done, const std::string& message) {
    JSCContext* ctx = jsc_value_get_context(done);
    // The page reads an error body as JSON text, as on the scheme.
    std::string quoted = "\"";
    for (char c : message) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
    }
    quoted += '"';
    JSCValue* v = jsc_value_new_string(ctx, quoted.c_str());
    answer(done, "error", v);
    g_object_unref(v);
}

// Reads the whole memory file into a new ArrayBuffer of the page's heap (the
// engine refuses buffers it did not allocate in this process).
JSCValue* buffer_from(JSCContext* ctx, int fd, guint64 size, std::string& failure) {
    JSCValue* ctor = jsc_context_get_value(ctx, "ArrayBuffer");
    JSCValue* buf = jsc_value_constructor_call(ctor, G_TYPE_DOUBLE, static_cast<double>(size), G_TYPE_NONE);
    g_object_unref(ctor);
    gsize got = 0;
    char* out = buf && jsc_value_is_array_buffer(buf) ? static_cast<char*>(jsc_value_array_buffer_get_data(buf, &got)) : nullptr;
    if (!out || got != size) {
        failure = "the answer did not fit in memory";
        if (buf) g_object_unref(buf);
        return nullptr;
    }
    guint64 done = 0;
    while (done < size) {
        ssize_t n = pread(fd, out + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure = "the answer arrived short";
            g_object_unref(buf);
            return nullptr;
        }
        done += static_cast<guint64>(n);
    }
    return buf;
}

void replied(GObject* source, GAsyncResult* result, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    JSCContext* ctx = jsc_value_get_context(p->done);
    if (!reply) {
        answer_error(p->done, std::string("the call got no answer: ") + (error ? error->message : "unknown"));
        g_clear_error(&error);
    } else {
        const char* kind = webkit_user_message_get_name(reply);
        GVariant* params = webkit_user_message_get_parameters(reply);
        if (std::string(kind) == "bytes" && params && g_variant_is_of_type(params, G_VARIANT_TYPE_UINT64)) {
            guint64 size = g_variant_get_uint64(params);
            GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
            int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
            std::string failure;
            JSCValue* buf = nullptr;
            if (size == 0) {
                JSCValue* ctor = jsc_context_get_value(ctx, "ArrayBuffer");
                buf = jsc_value_constructor_call(ctor, G_TYPE_DOUBLE, 0.0, G_TYPE_NONE);
                g_object_unref(ctor);
            } else if (fd >= 0) {
                buf = buffer_from(ctx, fd, size, failure);
            } else {
                failure = "the answer's bytes were missing";
            }
            if (fd >= 0) close(fd);
            if (buf) {
                answer(p->done, "bytes", buf);
                g_object_unref(buf);
            } else {
                answer_error(p->done, failure);
            }
        } else if ((std::string(kind) == "json" || std::string(kind) == "error") && params &&
                   g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) {
            JSCValue* v = jsc_value_new_string(ctx, g_variant_get_string(params, nullptr));
            answer(p->done, kind, v);
            g_object_unref(v);
        } else {
            answer_error(p->done, "the call got an answer of an unknown kind");
        }
        g_object_unref(reply);
    }
    g_object_unref(p->done);
    delete p;
}

void call(const char* secret, const char* command, const char* args, JSCValue* done, gpointer page) {
    if (!done || !jsc_value_is_function(done)) return;
    auto* p = new Pending{JSC_VALUE(g_object_ref(done))};
    WebKitUserMessage* message = webkit_user_message_new(
        "zirn-call", g_variant_new("(sss)", secret ? secret : "", command ? command : "", args ? args : "{}"));
    webkit_web_page_send_message_to_view(WEBKIT_WEB_PAGE(page), message, nullptr, replied, p);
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
    JSCValue* f = jsc_value_new_function(ctx, "__zirnBytes", G_CALLBACK(call), page, nullptr, G_TYPE_NONE, 4,
                                         G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE);
    JSCValue* global = jsc_context_get_global_object(ctx);
    jsc_value_object_define_property_data(global, "__zirnBytes", JSC_VALUE_PROPERTY_CONFIGURABLE, f);
    JSCValue* t = jsc_value_new_function(ctx, "__zirnGiveBackMemory", G_CALLBACK(give_back_memory), nullptr,
                                         nullptr, G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
    jsc_value_object_define_property_data(global, "__zirnGiveBackMemory", JSC_VALUE_PROPERTY_CONFIGURABLE, t);
    g_object_unref(t);
    g_object_unref(global);
    g_object_unref(f);
    g_object_unref(ctx);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(window_cleared), nullptr);
}
