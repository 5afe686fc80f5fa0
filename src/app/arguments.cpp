/*
 * Looks up one argument by position without copying its text.
 */
#include "app/arguments.h"

namespace schaltix {

std::string_view argumentText(const Arguments& arguments, int n) {
  // Building a string_view from a null pointer is undefined.
  if (n < 0 || n >= arguments.count || arguments.vector[n] == nullptr) return {};
  return arguments.vector[n];
}

}  // namespace schaltix
