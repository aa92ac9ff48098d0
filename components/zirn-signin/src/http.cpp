/*
 * Sends one HTTP request through libcurl and blocks until it ends or times out. perform turns a
 * Call into curl options and a header list, while two callbacks write the body and the Retry-After
 * value straight into the caller's Reply. Failure speaks of transport only: a 500 is Failure::None
 * with its status in the Reply. The body is appended to, so each request needs a fresh Reply.
 */
#include "http.h"

#include <curl/curl.h>

#include <mutex>
#include <string_view>

#include "zirn/keyring.h"

namespace zirn::http {

namespace {

// The data has no terminating zero, hence the explicit length. Returning less than was offered
// would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Keeps the last Retry-After of the final answer; earlier answers (a 100
// Continue) reset it.
size_t header_line(char* data, size_t size, size_t count, void* out) {
    auto* reply = static_cast<Reply*>(out);
    std::string_view line(data, size * count);
    // A status line opens each answer, so a value from an interim answer is dropped here.
    if (line.rfind("HTTP/", 0) == 0) reply->retry_after.reset();
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon);
        static constexpr std::string_view want = "retry-after";
        bool same = name.size() == want.size();
        for (size_t i = 0; same && i < name.size(); ++i) {
            // Header names ignore case. Folding just A to Z by hand keeps the result free of the
            // locale.
            char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
            same = c == want[i];
        }
        if (same) {
            // Only the line end goes: "Retry-After: 30" leaves " 30", with the space for the
            // reader of the value to strip.
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
            reply->retry_after = std::string(value);
        }
    }
    return size * count;
}

}  // namespace

// Concurrent first callers wait here until the one set-up has finished. perform calls it itself,
// so calling it earlier is optional.
void install_tls_provider() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Failure perform(const Call& call, Reply& reply) {
    install_tls_provider();
    CURL* curl = curl_easy_init();
    if (!curl) return Failure::NoClient;
    curl_slist* headers = nullptr;
    std::string auth;
    if (call.bearer) {
        auth = "Authorization: Bearer " + *call.bearer;
        headers = curl_slist_append(headers, auth.c_str());
    }
    // An empty POST would otherwise claim to carry a form; "Name:" removes it.
    if (call.json_body) headers = curl_slist_append(headers, "Content-Type: application/json");
    else if (call.post) headers = curl_slist_append(headers, "Content-Type:");
    // Removes the header libcurl may add to larger POSTs, which would hold back the body while
    // waiting for a 100 Continue.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back as a plain 3xx answer, so the bearer token is not carried on to
    // another address.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Time-outs must not use signals, which are process-wide and unsuited to a program with
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, call.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(call.connect.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(call.total.count()));
    // libcurl keeps the pointer and does not copy the list, so it may be freed only after the
    // transfer.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_line);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    if (call.post) {
        const std::string& body = call.json_body ? *call.json_body : std::string();
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // The size goes first because COPYPOSTFIELDS uses it to know how much to copy. An empty
        // POST needs both as well, or libcurl would ask its read callback for a body.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
    CURLcode code = curl_easy_perform(curl);
    // On failure the status stays as the caller passed it, though part of a body may already have
    // been collected.
    if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    wipe_text(auth);
    if (code == CURLE_OK) return Failure::None;
    // The connect limit and the total limit both end up as TimedOut.
    return code == CURLE_OPERATION_TIMEDOUT ? Failure::TimedOut : Failure::Unreachable;
}

}  // namespace zirn::http
