// The user's arguments by position.
#pragma once

#include <string_view>

#include "platform/platform.h"

namespace schaltix {

// Argument n of the vector (0 names the program); the empty text where there is none.
std::string_view argumentText(const Arguments& arguments, int n);

}  // namespace schaltix
