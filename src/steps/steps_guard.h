// A step of the module never lets an exception out: what one throws (out of
// memory, most likely) becomes its failure, an error value like any other,
// since an exception cannot cross from the module into the program.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "error.h"
#include "steps.h"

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

// Runs `body`, the step named `step`, and returns its result, or its failure.
template <class Body>
auto guarded(std::string_view step, Body&& body) noexcept -> decltype(body()) {
    using Result = decltype(body());
    try {
        return body();
    } catch (...) {
        return failed_step<Result>(thrown(step));
    }
}

}  // namespace steps_guard
