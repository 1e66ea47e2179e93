#pragma once
// The attributes of one node or edge: name to value, hashed with fresh random keys
// per map, so no input can be crafted to collide and iteration order is not stable.
#include "core/hash_table.hpp"

#include "core/quorvel/datatypes/identifier.hpp"
#include "core/quorvel/datatypes/identity.hpp"
#include "core/quorvel/datatypes/value.hpp"

namespace rozodudo {

using AttributeMap = HashMap<AttributeName, Value, IdentifierHash, IdentifierEq>;

}  // namespace rozodudo
