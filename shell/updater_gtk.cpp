/*
 * Asks the update service once whether a newer version exists and hands the outcome to the
 * responder. check_for_update allocates a Check and starts the request; sent looks at the status
 * and the declared length, then read_more and got_piece take turns until the body ends. The Check
 * travels as a raw pointer: a callback wraps it in a unique_ptr and releases it only when another
 * asynchronous step follows, so an early return frees it. The deadline timer holds the same
 * pointer.
 */
#include <libsoup/soup.h>

#include <nlohmann/json.hpp>

#include "update_check.h"
#include "updater.h"

namespace shell {

namespace {

// One check in flight. The service is outside our control: its answer is read
// in pieces up to kUpdateAnswerLimit, and the whole check, body included, has
// one deadline (the session's own time-out only notices a silent peer, not a
// slow endless one).
struct Check {
    std::shared_ptr<Responder> out;
    std::string current;
    UpdateCheckLimits limits;
    SoupSession* session = nullptr;
    SoupMessage* message = nullptr;
    GInputStream* body = nullptr;
    GCancellable* cancel = g_cancellable_new();
    // The timer's source id, or 0 once it has fired, so that the destructor removes only a live
    // source.
    guint deadline = 0;
    // Set by the timer before it cancels, because a cancelled operation otherwise looks like any
    // transport error to fail_transport.
    bool timed_out = false;
    std::string received;

    ~Check() {
        if (deadline) g_source_remove(deadline);
        // Whatever is still coming is not read: the connection is dropped, not drained.
        g_cancellable_cancel(cancel);
        if (body) {
            g_input_stream_close(body, cancel, nullptr);
            g_object_unref(body);
        }
        g_object_unref(cancel);
        g_object_unref(message);
        g_object_unref(session);
    }
};

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

void answer(Check& check, const UpdateReply& reply) {
    if (reply.error)
        check.out->error(*reply.error);
    else if (!reply.newer)
        check.out->json("null");
    else
        check.out->json(nlohmann::json{{"version", *reply.newer}, {"currentVersion", check.current}}.dump());
}

void fail_transport(Check& check, GError* error) {
    std::string why = check.timed_out ? "it did not answer in time"
                      : error && error->message ? error->message
                                                : "no reason given";
    check.out->error("the update service could not be reached (" + why + ")");
}

void read_more(Check* check);

void got_piece(GObject* source, GAsyncResult* result, gpointer p) {
    std::unique_ptr<Check> check(static_cast<Check*>(p));
    GError* error = nullptr;
    GBytes* piece = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    if (!piece) {
        fail_transport(*check, error);
        if (error) g_error_free(error);
        return;
    }
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(piece, &size));
    if (size > 0) check->received.append(data, size);
    g_bytes_unref(piece);
    // An empty piece marks the end of the body. With a limit of 100, exactly 100 bytes lead to one
    // more read, which must come back empty; a 101st byte ends the check with an error.
    if (size > 0 && check->received.size() <= check->limits.answer_bytes) return read_more(check.release());
    if (check->received.size() > check->limits.answer_bytes) return check->out->error(kUpdateNotUnderstood);
    answer(*check, read_update_reply(soup_message_get_status(check->message), check->received, check->current));
}

void read_more(Check* check) {
    // One byte past the limit is enough to know the answer is too long.
    gsize room = check->limits.answer_bytes + 1 - check->received.size();
    // Room is at least 1 here, since got_piece goes on only while the limit is not exceeded; a
    // read of 0 bytes would look like the end of the body.
    g_input_stream_read_bytes_async(check->body, std::min<gsize>(room, 16384), G_PRIORITY_DEFAULT, check->cancel,
                                    got_piece, check);
}

void sent(GObject* source, GAsyncResult* result, gpointer p) {
    std::unique_ptr<Check> check(static_cast<Check*>(p));
    GError* error = nullptr;
    check->body = soup_session_send_finish(SOUP_SESSION(source), result, &error);
    if (!check->body) {
        fail_transport(*check, error);
        if (error) g_error_free(error);
        return;
    }
    unsigned status = soup_message_get_status(check->message);
    if (status != 200) return answer(*check, read_update_reply(status, "", check->current));
    goffset length = soup_message_headers_get_content_length(soup_message_get_response_headers(check->message));
    // A declared length over the limit ends the check before any reading. A missing length comes
    // back as 0 and passes; got_piece then does the counting.
    if (length > 0 && static_cast<guint64>(length) > check->limits.answer_bytes) return check->out->error(kUpdateNotUnderstood);
    read_more(check.release());
}

}  // namespace

void check_for_update(const std::vector<std::string>& endpoints, const std::string& current_version,
                      std::shared_ptr<Responder> out, UpdateCheckLimits limits) {
    if (endpoints.empty()) return out->error("no update service is configured for this build");
    std::string address = update_address(endpoints.front(), "linux", kArch, current_version);
    SoupMessage* message = soup_message_new("GET", address.c_str());
    if (!message) return out->error("the update service's address \"" + address + "\" is not usable");
    // A redirect could hand the check to another host: its status is the answer.
    soup_message_set_flags(message, SOUP_MESSAGE_NO_REDIRECT);
    SoupSession* session = soup_session_new();
    // Whole seconds, rounded up: 1500 ms gives 2, and 200 ms gives 1 where plain division would
    // give 0, which libsoup takes as no time-out.
    soup_session_set_timeout(session, static_cast<guint>((limits.whole.count() + 999) / 1000));
    soup_session_set_user_agent(session, ("Tomel/" + current_version).c_str());
    // Filled by position, so the first five fields of Check must keep their order. The Check takes
    // over the session and message references.
    auto* check = new Check{std::move(out), current_version, limits, session, message};
    check->deadline = g_timeout_add(
        static_cast<guint>(limits.whole.count()),
        +[](gpointer p) -> gboolean {
            auto* c = static_cast<Check*>(p);
            c->deadline = 0;
            c->timed_out = true;
            // The timer frees nothing: cancelling makes the pending send or read finish with an
            // error, and that callback reports it and deletes the Check.
            g_cancellable_cancel(c->cancel);
            return G_SOURCE_REMOVE;
        },
        check);
    soup_session_send_async(session, message, G_PRIORITY_DEFAULT, check->cancel, sent, check);
}

}  // namespace shell
