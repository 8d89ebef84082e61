// What every conversion must satisfy, whatever the input: checked by the
// fuzz targets, which abort on the first violation.
#pragma once

#include <string_view>

#include "markdown/markdown.h"

namespace fuzz {

// Options from the first bytes of the input, which are consumed: the
// commonmark set, the page set, or each flag from a bit.
markdown::Options pick_options(std::string_view& data);

// What rule `html`, converted from `input`, breaks, or nullptr: output not
// bounded by the input's size, invalid UTF-8 from valid UTF-8 input, or, when
// the input holds no '<' (so no raw HTML), tags that do not nest.
const char* violation(std::string_view input, std::string_view html);

// Aborts with the message if there is a violation.
void check(std::string_view input, std::string_view html);

}  // namespace fuzz
