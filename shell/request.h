// One call from the page, as the shell hands it to the application: plain C++,
// no GTK, so the same type serves the web view and the tests.
//
// Ownership: the request owns its responder. A responder answers at most once;
// one destroyed unanswered answers an error itself, so no page promise hangs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

struct Answer {
    enum class Kind { Json, Bytes, Error };
    Kind kind = Kind::Json;
    std::string body;  // JSON text, raw bytes, or the error value as JSON text
};

// Quotes a message as a JSON string (the error body the page receives).
std::string json_string(std::string_view text);

class Responder {
public:
    using Sink = std::function<void(Answer)>;
    explicit Responder(Sink sink) : sink_(std::move(sink)) {}
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void json(std::string json_text) { send({Answer::Kind::Json, std::move(json_text)}); }
    void bytes(std::string raw) { send({Answer::Kind::Bytes, std::move(raw)}); }
    // The message goes to the page unchanged, as a JSON string.
    void error(std::string_view message) { send({Answer::Kind::Error, json_string(message)}); }
    bool answered() const { return done_.load(); }

private:
    void send(Answer a);
    Sink sink_;
    std::atomic<bool> done_{false};
};

using Headers = std::vector<std::pair<std::string, std::string>>;  // names in lower case

struct Request {
    std::string name;
    // The body: JSON text, or raw bytes when `raw` is set.
    std::string body;
    bool raw = false;
    Headers headers;
    std::string window_label = "main";
    std::shared_ptr<Responder> responder;

    // The first header of that (lower-case) name, if any.
    std::optional<std::string_view> header(std::string_view name) const;
};

}  // namespace shell
