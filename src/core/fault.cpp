/*
 * Throws the text as an InternalFault that owns its copy.
 */
#include "core/fault.hpp"

namespace rozodudo {

void fault(std::string_view text) { throw InternalFault(std::string(text)); }

}  // namespace rozodudo
