// What a command body gives back, and the value-or-message type the readers
// and bodies share. Plain C++.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tomel {

// A message for the page (an optional code, a colon, then the sentence).
struct Failure {
    std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

// A value, or the message that says why there is none.
template <class T>
class Expected {
public:
    Expected(T value) : v_(std::move(value)) {}
    Expected(Failure f) : v_(std::move(f)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& operator*() { return std::get<0>(v_); }
    const T& operator*() const { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    const std::string& error() const { return std::get<1>(v_).message; }

private:
    std::variant<T, Failure> v_;
};

// A command's answer: JSON text, raw bytes, or a message.
struct Outcome {
    enum class Kind { Json, Bytes, Error };
    Kind kind = Kind::Json;
    std::string body;

    static Outcome json(std::string text) { return {Kind::Json, std::move(text)}; }
    static Outcome null() { return {Kind::Json, "null"}; }
    static Outcome bytes(std::string raw) { return {Kind::Bytes, std::move(raw)}; }
    static Outcome error(std::string message) { return {Kind::Error, std::move(message)}; }
    Outcome(Failure f) : kind(Kind::Error), body(std::move(f.message)) {}
    Outcome(Kind k, std::string b) : kind(k), body(std::move(b)) {}
};

}  // namespace tomel
