#pragma once
// Grouping turns the elements one bucket collected back into a single or
// definite lane: the bucket must hold at most one, or exactly one, element.
#include <optional>
#include <type_traits>
#include <vector>

#include "core/result.hpp"
#include "query/dynamic/stream.hpp"
#include "query/error/causes.hpp"

namespace rozodudo::query {

// The lane form of a bucket of arity A: an optional element (Single) or one element (Definite).
template <Arity A, class E>
using BucketElement = std::conditional_t<A == Arity::Single, std::optional<E>, E>;

// The bucket's one element for a single or definite lane, or an
// InvalidPartitionBucketArity failure; the elements are consumed either way.
template <Arity A, class E>
  requires(A == Arity::Single || A == Arity::Definite)
Result<BucketElement<A, E>, FailureRef> partition_bucket_arity_check(std::vector<E> elements) {
  const std::size_t n = elements.size();
  if (n == 1) return BucketElement<A, E>(std::move(elements.front()));
  if (A == Arity::Single && n == 0) return BucketElement<A, E>();
  elements.clear();
  constexpr std::string_view expected = A == Arity::Single ? "at most one" : "exactly one";
  return Err{new_failure<InvalidPartitionBucketArityCause>("partition construction", expected, std::uint64_t{n})};
}

}  // namespace rozodudo::query
