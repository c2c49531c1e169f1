/*
 * Throws an owned copy of the message, independent of the caller's buffer.
 */
#include "common/fatal.hpp"

namespace common {

void fatal(std::string_view message) { throw FatalStop(std::string(message)); }

}  // namespace common
