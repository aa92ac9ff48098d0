// A value or the one text that says why there is none. The failure texts are
// the clauses and sentences callers pass on to the page unchanged.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace tomel {

template <class T>
class Result {
public:
    static Result ok(T value) { return Result(std::move(value), {}); }
    static Result fail(std::string error) { return Result(std::nullopt, std::move(error)); }

    explicit operator bool() const { return value_.has_value(); }
    const T& operator*() const { return *value_; }
    T& operator*() { return *value_; }
    const T* operator->() const { return &*value_; }
    T* operator->() { return &*value_; }
    // Empty when there is a value.
    const std::string& error() const { return error_; }

private:
    Result(std::optional<T> v, std::string e) : value_(std::move(v)), error_(std::move(e)) {}
    std::optional<T> value_;
    std::string error_;
};

}  // namespace tomel
