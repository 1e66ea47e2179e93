#pragma once
// Failure causes: one payload struct per payload type (its code, its type name
// and its fields), one generic Cause around it. Texts come from the catalogue.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/quorvel/error.hpp"
#include "query/dynamic/value.hpp"
#include "query/error/failure.hpp"

namespace rozodudo::query {

template <class Payload>
class Cause final : public Diagnostic {
 public:
  template <class... A>
  explicit Cause(A&&... fields) : payload_{std::forward<A>(fields)...} {}

  FailureKindCode code() const override { return Payload::code; }
  TypeId128 type_id() const override {
    if constexpr (requires(const Payload& p) { p.type_id(); }) {
      return payload_.type_id();
    } else {
      static constexpr TypeId128 id = type_identity(Payload::type_name);
      return id;
    }
  }
  void write_message(std::string& out) const override {
    if constexpr (requires(const Payload& p, std::string& o) { p.write_message(o); }) {
      payload_.write_message(out);
    } else {
      std::apply([&](const auto&... f) { fill_template(out, failure_kind_template(Payload::code), f...); },
                 payload_.fields());
    }
  }
  void write_debug(std::string& out) const override {
    out += failure_kind_name(Payload::code);
    out += " { ";
    write_message(out);
    out += " }";
  }
  std::optional<std::string> hint() const override {
    if constexpr (requires(const Payload& p) { p.hint(); }) {
      return payload_.hint();
    } else {
      return Diagnostic::hint();
    }
  }
  const ErrorCause* source() const override {
    if constexpr (requires(const Payload& p) { p.source(); }) {
      return payload_.source();
    } else {
      return nullptr;
    }
  }

  const Payload& payload() const { return payload_; }

 private:
  Payload payload_;
};

struct MissingAttributePayload {
  static constexpr FailureKindCode code = FailureKindCode::MissingAttribute;
  static constexpr std::string_view type_name = "MissingAttribute<AttributeName>";
  AttributeName attribute;
  auto fields() const { return std::tie(attribute); }
};
using MissingAttributeCause = Cause<MissingAttributePayload>;

// `entity` is a node or edge index, by which the payload type differs.
struct MissingTraversedAttributePayload {
  static constexpr FailureKindCode code = FailureKindCode::MissingTraversedAttribute;
  AttributeName attribute;
  DynIndexOwned entity;
  auto fields() const { return std::tie(attribute, entity); }
  TypeId128 type_id() const {
    return entity.domain == IndexDomain::Edge ? type_identity("MissingTraversedAttribute<EdgeIndex>")
                                              : type_identity("MissingTraversedAttribute<NodeIndex>");
  }
};
using MissingTraversedAttributeCause = Cause<MissingTraversedAttributePayload>;

struct IncomparableValuesPayload {
  static constexpr FailureKindCode code = FailureKindCode::IncomparableValues;
  static constexpr std::string_view type_name = "IncomparableValues<DynValueOwned>";
  DynValueOwned first;
  DynValueOwned second;
  auto fields() const { return std::tie(first, second); }
};
using IncomparableValuesCause = Cause<IncomparableValuesPayload>;

enum class ArgumentMissingReason : std::uint8_t { Uncovered = 0, Empty = 1 };

struct ArgumentMissingPayload {
  static constexpr FailureKindCode code = FailureKindCode::ArgumentMissing;
  static constexpr std::string_view type_name = "ArgumentMissing<ArgumentMissingCause>";
  ArgumentMissingReason reason;
  void write_message(std::string& out) const {
    out += reason == ArgumentMissingReason::Uncovered ? "argument did not cover this index"
                                                      : "argument provided no value for this lookup";
  }
};
using ArgumentMissingCause = Cause<ArgumentMissingPayload>;

struct DuplicateIndexPayload {
  static constexpr FailureKindCode code = FailureKindCode::DuplicateIndex;
  static constexpr std::string_view type_name = "DuplicateIndex<DynIndexOwned>";
  DynIndexOwned index;
  auto fields() const { return std::tie(index); }
};
using DuplicateIndexCause = Cause<DuplicateIndexPayload>;

// A node, edge or group index that the record does not hold.
struct UnresolvedIndexPayload {
  static constexpr FailureKindCode code = FailureKindCode::UnresolvedIndex;
  DynIndexOwned index;
  auto fields() const { return std::tie(index); }
  TypeId128 type_id() const {
    switch (index.domain) {
      case IndexDomain::Edge:
        return type_identity("UnresolvedIndex<EdgeIndex>");
      case IndexDomain::Group:
        return type_identity("UnresolvedIndex<GroupIndex>");
      default:
        return type_identity("UnresolvedIndex<NodeIndex>");
    }
  }
};
using UnresolvedIndexCause = Cause<UnresolvedIndexPayload>;

// A record error inside a query: its own text, a hint by variant, its source.
struct QuorvelErrorPayload {
  static constexpr FailureKindCode code = FailureKindCode::QuorvelError;
  static constexpr std::string_view type_name = "QuorvelError";
  QuorvelError error;
  void write_message(std::string& out) const { error.write_message(out); }
  std::optional<std::string> hint() const;
  const ErrorCause* source() const;
};
using QuorvelErrorCause = Cause<QuorvelErrorPayload>;

}  // namespace rozodudo::query
