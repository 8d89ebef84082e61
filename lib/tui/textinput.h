// The one-line text-input widget.
#pragma once

#include <string>

#include "tui/tui.h"

namespace tui {

class TextInput {
public:
    std::string value() const { return value_; }
    void set_value(std::string v) { value_ = std::move(v); }
    void set_placeholder(std::string p) { placeholder_ = std::move(p); }
    const std::string& placeholder() const { return placeholder_; }
    void focus() { focused_ = true; }
    bool focused() const { return focused_; }

private:
    std::string value_;
    std::string placeholder_;
    bool focused_ = false;
};

}  // namespace tui
