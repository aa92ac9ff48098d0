// The application's scheme: page assets, and the page's calls under __ipc/
// (application commands) and __shell/ (the shell's own operations).

#include <libsoup/soup.h>

#include <cstring>

#include "op_args.h"
#include "shell_impl.h"

namespace shell {

namespace {

const char* reason_for(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        default: return "Error";
    }
}

std::string read_body(WebKitURISchemeRequest* request) {
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);  // new reference or NULL
    if (!stream) return body;
    char buf[65536];
    for (;;) {
        gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        body.append(buf, static_cast<size_t>(n));
    }
    // A call's body may carry a password; the one copy kept is the caller's to wipe.
    explicit_bzero(buf, sizeof buf);
    g_object_unref(stream);
    return body;
}

Headers read_headers(WebKitURISchemeRequest* request) {
    Headers out;
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
    if (!h) return out;
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char* name;
    const char* value;
    while (soup_message_headers_iter_next(&it, &name, &value)) {
        std::string n(name);
        for (char& c : n) c = static_cast<char>(g_ascii_tolower(c));
        out.emplace_back(std::move(n), value ? value : "");
    }
    return out;
}

std::string percent_decoded(const std::string& s) {
    gchar* d = g_uri_unescape_string(s.c_str(), nullptr);
    std::string out = d ? d : s;
    g_free(d);
    return out;
}

}  // namespace

void Shell::Impl::finish(WebKitURISchemeRequest* request, int status, const std::string& type, const std::string& body,
                         const std::string& csp) {
    if (auto* seen = static_cast<bool*>(g_object_get_data(G_OBJECT(request), "zirn-finished"))) *seen = true;
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason_for(status));
    // Once custom headers are set the engine drops the separate content type, so it goes in the block too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void Shell::Impl::handle_scheme(WebKitURISchemeRequest* request) {
    // Nothing a handler throws may leave the main loop: it would end the process.
    bool finished = false;
    g_object_set_data(G_OBJECT(request), "zirn-finished", &finished);
    try {
        route(request);
    } catch (const std::exception& e) {
        log_failure("request", e.what());
        if (!finished) finish(request, 500, "application/json", json_string(std::string("the request failed: ") + e.what()));
    } catch (...) {
        log_failure("request", "an unknown exception");
        if (!finished) finish(request, 500, "application/json", json_string("the request failed"));
    }
    g_object_set_data(G_OBJECT(request), "zirn-finished", nullptr);
}

void Shell::Impl::route(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string prefix = origin + "/";
    if (!uri || std::strncmp(uri, prefix.c_str(), prefix.size()) != 0) {
        finish(request, 404, "text/plain; charset=utf-8", "Not found");
        return;
    }
    std::string rest(uri + prefix.size() - 1);  // keeps the leading "/"
    if (config.automation && rest.rfind("/__test/", 0) == 0) {
        handle_test_probe(request, rest.substr(8));
        return;
    }
    if (rest.rfind("/__ipc/", 0) == 0 || rest.rfind("/__shell/", 0) == 0) {
        bool shell_op = rest.rfind("/__shell/", 0) == 0;
        std::string name = rest.substr(shell_op ? 9 : 7);
        name = name.substr(0, name.find_first_of("?#"));
        name = percent_decoded(name);
        if (shell_op) {
            size_t slash = name.find('/');
            if (slash != std::string::npos) name[slash] = '.';  // area/name -> "area.name"
        }
        handle_ipc(request, name, shell_op);
        return;
    }
    AssetAnswer a = config.assets ? config.assets(rest) : AssetAnswer{404, "Not found", "text/plain", ""};
    finish(request, a.status, a.content_type, a.body, a.csp);
}

// Only the top frame's injected interface holds this load's secret.
bool Shell::Impl::refused_without_secret(WebKitURISchemeRequest* request, const Headers& headers) {
    std::string given;
    for (auto& [k, v] : headers)
        if (k == "tomel-secret") given = v;
    if (!given.empty() && given == secret) return false;
    finish(request, 403, "application/json", json_string("this call did not come from the application's window"));
    return true;
}

void Shell::Impl::handle_ipc(WebKitURISchemeRequest* request, const std::string& name, bool shell_op) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::strcmp(method, "POST") != 0) {
        finish(request, 405, "application/json", json_string("calls are POST requests"));
        return;
    }
    Headers headers = read_headers(request);
    if (refused_without_secret(request, headers)) return;

    Request r;
    r.body = read_body(request);  // before the responder: a failure here has nothing to answer twice
    r.name = name;
    r.headers = std::move(headers);
    auto type = r.header("content-type");
    r.raw = type && type->rfind("application/octet-stream", 0) == 0;
    r.window_label = config.window_label;
    g_object_ref(request);
    auto responder = std::make_shared<Responder>([request](Answer a) {
        auto finish_on_main = [request, a = std::move(a)] {
            int status = a.kind == Answer::Kind::Error ? 400 : 200;
            const char* type = a.kind == Answer::Kind::Bytes ? "application/octet-stream" : "application/json";
            if (Shell::Impl* self = current_impl())
                self->finish(request, status, type, a.body);
            g_object_unref(request);
        };
        Shell::post(std::move(finish_on_main));
    });

    r.responder = std::move(responder);

    std::shared_ptr<Responder> out = r.responder;
    if (shell_op) {
        std::string refusal = config.permissions.check(name, r.window_label, true);
        if (!refusal.empty()) {
            out->error(refusal);
            return;
        }
        guarded(name, *out, [&] { run_operation(name, r.raw ? std::string("{}") : r.body, out); });
        return;
    }
    guarded(name, *out, [&] {
        if (commands)
            commands(std::move(r));
        else
            out->error("Command " + name + " not found");
    });
}

// Transport probes for the end-to-end tests, present only under automation:
// "echo" returns the body as sent, "headers" the request's headers as JSON,
// "navigation" lets the driver's next navigation of the page through,
// "print-to" names the PDF file the next print writes ({"path"}),
// "save-to" the place the next save dialog answers ({"path"}, "" cancels).
void Shell::Impl::handle_test_probe(WebKitURISchemeRequest* request, const std::string& what) {
    Headers headers = read_headers(request);
    if (refused_without_secret(request, headers)) return;
    if (what == "echo") {
        finish(request, 200, "application/octet-stream", read_body(request));
    } else if (what == "headers") {
        std::string out = "{";
        for (size_t i = 0; i < headers.size(); ++i)
            out += (i ? "," : "") + json_string(headers[i].first) + ":" + json_string(headers[i].second);
        finish(request, 200, "application/json", out + "}");
    } else if (what == "navigation") {
        ++announced_navigations;
        finish(request, 200, "application/json", "null");
    } else if (what == "print-to") {
        OpArgs args("print-to", read_body(request));
        print_to = args.text("path");
        finish(request, 200, "application/json", "null");
    } else if (what == "save-to") {
        OpArgs args("save-to", read_body(request));
        save_to = args.text("path");
        finish(request, 200, "application/json", "null");
    } else {
        finish(request, 404, "application/json", json_string("no such probe"));
    }
}

}  // namespace shell
