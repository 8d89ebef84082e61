// HTML5 named character references ("&amp;", "&auml;", ...).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace markdown::detail {

// The UTF-8 text of the reference `name` (written without '&' and ';'), or
// nothing when HTML5 has no such name. Names are case-sensitive.
std::optional<std::string_view> lookup_entity(std::string_view name);

// Longest name in the table; a scanner need not look further for the ';'.
inline constexpr std::size_t kMaxEntityName = 32;

}  // namespace markdown::detail
