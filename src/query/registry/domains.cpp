/*
 * Looks a descriptor up in the domain table by linear scan and cuts type names down for messages.
 */
#include "query/registry/domains.hpp"

namespace rozodudo::query {

std::optional<Domain> known_domain(const DomainDescriptor& descriptor) {
  for (int i = 0; i < kDomainCount; ++i)
    if (domain(static_cast<Domain>(i)) == descriptor) return static_cast<Domain>(i);
  return std::nullopt;
}

std::string_view short_type_name(std::string_view full_name) {
  const std::size_t at = full_name.rfind("::");
  // Without a "::" the whole name is returned, as for "usize".
  return at == std::string_view::npos ? full_name : full_name.substr(at + 2);
}

}  // namespace rozodudo::query
