// The program's error value: one line of text made by the operation that failed.
#pragma once

#include <string>

struct Error {
    std::string text;
    friend bool operator==(const Error&, const Error&) = default;
};
