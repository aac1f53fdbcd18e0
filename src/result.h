// Failure vocabulary of every computation: checked errors travel up as Result<T>, aborts as Panic.
#pragma once

#include <charconv>
#include <concepts>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vesk {

// An abort: a violated assertion or bounds check. Reaches Python as PanicException.
class Panic : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A checked error: a fixed message text that reaches Python as ValueError.
struct Error {
    std::string message;
};

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    explicit operator bool() const noexcept { return state_.index() == 0; }
    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const Error& error() const { return std::get<1>(state_); }

  private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    explicit operator bool() const noexcept { return !failed_; }
    const Error& error() const { return error_; }

  private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

namespace detail {

inline void append(std::string& out, std::string_view text) { out.append(text); }

template <class N>
    requires(std::integral<N> && !std::same_as<N, bool>)
void append(std::string& out, N number) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, end);
}

inline void format_into(std::string& out, std::string_view pattern) { out.append(pattern); }

template <class First, class... Rest>
void format_into(std::string& out, std::string_view pattern, const First& first, const Rest&... rest) {
    auto slot = pattern.find("{}");
    if (slot == std::string_view::npos) {
        out.append(pattern);
        return;
    }
    out.append(pattern.substr(0, slot));
    append(out, first);
    format_into(out, pattern.substr(slot + 2), rest...);
}

}  // namespace detail

// Fills the "{}" slots of a message template, left to right, with decimal integers or texts.
template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
    std::string out;
    detail::format_into(out, pattern, args...);
    return out;
}

template <class... Args>
Error error(std::string_view pattern, const Args&... args) {
    return Error{format(pattern, args...)};
}

// For a step that cannot fail where it is called: a failure would be an internal fault.
inline void expect_ok(const Status& status) {
    if (!status) throw Panic(status.error().message);
}

[[noreturn, gnu::cold, gnu::noinline]] inline void index_out_of_bounds(std::size_t index, std::size_t len) {
    throw Panic(format("index out of bounds: the len is {} but the index is {}", len, index));
}

// The bounds check behind every checked element access.
inline void check_index(std::size_t index, std::size_t len) {
    if (index >= len) [[unlikely]]
        index_out_of_bounds(index, len);
}

// The check of an index that the caller's own sizes promise to lie below `dim`.
inline void assert_below(std::size_t index, std::size_t dim) {
    if (index >= dim) [[unlikely]]
        throw Panic("assertion failed: index < dim");
}

// The columns [lb, ub) of a chunk: lb > ub aborts, since the width ub - lb would wrap around.
inline void check_chunk_order(std::size_t lb, std::size_t ub) {
    if (lb > ub) [[unlikely]]
        throw Panic(format("chunk lower bound {} is larger than its upper bound {}", lb, ub));
}

// The check before reading the pointer pair (ptr[index], ptr[index + 1]) of an array of `len` pointers.
inline void check_pointer_pair(std::size_t index, std::size_t len) {
    if (len == 0 || index >= len - 1) [[unlikely]]
        index_out_of_bounds(index + 1, len);
}

}  // namespace vesk
