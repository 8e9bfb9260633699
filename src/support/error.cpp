/*
 * Builds the longer message anew and leaves the inner error unchanged.
 */
#include "support/error.hpp"

namespace morvane::support {

Error wrap(std::string_view context, const Error& inner) {
  return Error(concat(context, ": ", inner.message()));
}

}  // namespace morvane::support
