// A step of the module never lets an exception out: what one throws (out of
// memory, most likely) becomes its failure, an error value like any other,
// since an exception cannot cross from the module into the program.
#pragma once

#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "model.h"

namespace steps_guard {

// The exception being handled as the failure of `step`. Called in a catch block.
inline Error thrown(std::string_view step) {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return Error{std::string(step) + ": out of memory"};
    } catch (const std::exception& e) {
        return Error{std::string(step) + ": unexpected failure: " + e.what()};
    } catch (...) {
        return Error{std::string(step) + ": unexpected failure"};
    }
}

// A step's result that says it failed with `e`.
template <class R>
struct Failed;
template <>
struct Failed<std::optional<Error>> {
    static std::optional<Error> with(Error e) { return e; }
};
template <class T>
struct Failed<std::expected<T, Error>> {
    static std::expected<T, Error> with(Error e) { return std::unexpected(std::move(e)); }
};
template <>
struct Failed<std::pair<gitMessages, std::optional<Error>>> {
    static std::pair<gitMessages, std::optional<Error>> with(Error e) { return {{}, std::move(e)}; }
};
// A connection made ahead: none, and the step that uses it reports why.
template <class T>
struct Failed<std::shared_ptr<T>> {
    static std::shared_ptr<T> with(Error) { return nullptr; }
};

// Runs `body`, the step named `step`, and returns its result, or its failure.
template <class Body>
auto guarded(std::string_view step, Body&& body) noexcept -> decltype(body()) {
    using Result = decltype(body());
    try {
        return body();
    } catch (...) {
        return Failed<Result>::with(thrown(step));
    }
}

}  // namespace steps_guard
