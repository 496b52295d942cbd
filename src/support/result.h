#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quellix {

// The error side of a Result: a display text, passed on unchanged between modules.
struct Error {
    std::string text;
};

inline Error err(std::string text) { return Error{std::move(text)}; }

// A value or an error. Nothing throws across a module boundary; fallible functions return this. The error
// is a display text (`Error`) unless callers must tell errors apart: then `E` carries a code beside it
// (the protocol's `IoError`, the agent's `AgentError`).
template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // The error; for a plain `Error`, its text.
    decltype(auto) error() const {
        if constexpr (std::is_same_v<E, Error>) {
            return (std::get<1>(state_).text);
        } else {
            return (std::get<1>(state_));
        }
    }
    E take_error() && { return std::get<1>(std::move(state_)); }

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : error_(std::move(error)) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    // A success has an empty text.
    decltype(auto) error() const {
        if constexpr (std::is_same_v<E, Error>) {
            static const std::string none;
            return (error_ ? error_->text : none);
        } else {
            return (*error_);
        }
    }
    E take_error() && { return std::move(*error_); }

private:
    std::optional<E> error_;
};

inline Result<void> ok() { return {}; }

}  // namespace quellix
