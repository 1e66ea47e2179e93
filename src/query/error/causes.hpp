#pragma once
// Failure causes: one payload struct per payload type (its code, its fields and,
// where several payload types share a kind, the form that tells them apart), one
// generic Cause around it. Message templates, hints and field names come from
// the catalogue; a payload adds code only where its text is not a plain template.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/quorvel/datatypes/data_type.hpp"
#include "core/quorvel/errors/error.hpp"
#include "query/dynamic/value.hpp"
#include "query/error/failure.hpp"

namespace rozodudo::query {

// Debug pieces of the query's own field types; the record's are in the core.
void write_piece_debug(std::string& out, std::uint64_t number);
void write_piece_debug(std::string& out, std::string_view text);
void write_piece_debug(std::string& out, const DynValueOwned& value);
void write_piece_debug(std::string& out, const DynIndexOwned& index);
void write_piece_debug(std::string& out, const FailureRef& failure);
using rozodudo::write_piece_debug;

// "Name { field: value, ... }" over the catalogue's field names, "Name" alone
// for a payload without fields.
template <class Tuple>
void write_fields_debug(std::string& out, FailureKindCode code, const Tuple& fields) {
  out += failure_kind_name(code);
  if constexpr (std::tuple_size_v<Tuple> != 0) {
    const auto names = failure_kind_fields(code);
    std::size_t i = 0;
    out += " {";
    std::apply(
        [&](const auto&... field) {
          ((out += i == 0 ? " " : ", ", out += i < names.size() ? names[i] : std::string_view("_"), ++i,
            out += ": ", write_piece_debug(out, field)),
           ...);
        },
        fields);
    out += " }";
  }
}

template <class Payload>
class Cause final : public Diagnostic {
 public:
  template <class... A>
  explicit Cause(A&&... fields) : payload_{std::forward<A>(fields)...} {}

  FailureKindCode code() const override { return Payload::code; }
  TypeId128 type_id() const override {
    if constexpr (requires(const Payload& p) { p.type_id(); }) {
      return payload_.type_id();
    } else if constexpr (requires { Payload::identity; }) {
      return Payload::identity;
    } else {
      static constexpr TypeId128 id = type_identity(Payload::type_name);
      return id;
    }
  }
  void write_message(std::string& out) const override {
    if constexpr (requires(const Payload& p, std::string& o) { p.write_message(o); }) {
      payload_.write_message(out);
    } else if constexpr (requires(const Payload& p) { p.text_args(); }) {
      std::apply([&](const auto&... f) { fill_template(out, failure_kind_template(Payload::code), f...); },
                 payload_.text_args());
    } else {
      std::apply([&](const auto&... f) { fill_template(out, failure_kind_template(Payload::code), f...); },
                 payload_.fields());
    }
  }
  void write_debug(std::string& out) const override {
    if constexpr (requires(const Payload& p, std::string& o) { p.write_debug(o); }) {
      payload_.write_debug(out);
    } else if constexpr (requires(const Payload& p) { p.fields(); }) {
      write_fields_debug(out, Payload::code, payload_.fields());
    } else {
      out += failure_kind_name(Payload::code);
      out += " { ";
      write_message(out);
      out += " }";
    }
  }
  std::optional<std::string> hint() const override {
    if constexpr (requires(const Payload& p) { p.hint(); }) {
      return payload_.hint();
    } else {
      return Diagnostic::hint();
    }
  }
  bool write_hint(std::string& out) const override {
    if constexpr (requires(const Payload& p) { p.hint(); }) {
      auto text = payload_.hint();
      if (text) out += *text;
      return text.has_value();
    } else {
      return Diagnostic::write_hint(out);
    }
  }
  const ErrorCause* source() const override {
    if constexpr (requires(const Payload& p) { p.source(); }) {
      return payload_.source();
    } else {
      return nullptr;
    }
  }

  std::shared_ptr<const Diagnostic> with_entity(DynIndexOwned entity) const override {
    if constexpr (requires(const Payload& p) { p.with_entity(std::move(entity)); }) {
      return std::make_shared<const Cause>(payload_.with_entity(std::move(entity)));
    } else {
      return nullptr;
    }
  }
  void write_message_for_entity(std::string& out, const DynIndexOwned& entity) const override {
    if constexpr (requires(const Payload& p) { p.fields_with(entity); }) {
      std::apply([&](const auto&... f) { fill_template(out, failure_kind_template(Payload::code), f...); },
                 payload_.fields_with(entity));
    } else {
      Diagnostic::write_message_for_entity(out, entity);
    }
  }

  const Payload& payload() const { return payload_; }

 private:
  Payload payload_;
};

// The forms a payload field takes where one kind has several payload types:
// each form is its own type identity under the kind's name.
template <std::size_t N>
struct FormName {
  char text[N];
  constexpr FormName(const char (&name)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
};

template <class T, FormName Name>
struct PayloadForm {
  using type = T;
  static constexpr std::string_view name{Name.text, sizeof(Name.text) - 1};
};

using ValueForm = PayloadForm<Value, "Value">;
using AttributeNameForm = PayloadForm<AttributeName, "AttributeName">;
using NodeIndexForm = PayloadForm<NodeIndex, "NodeIndex">;
using GroupIndexForm = PayloadForm<GroupIndex, "GroupIndex">;
using PositionForm = PayloadForm<std::uint64_t, "usize">;
using RoleWordForm = PayloadForm<std::string_view, "&str">;
using DynValueForm = PayloadForm<DynValueOwned, "DynValueOwned">;
using DynIndexForm = PayloadForm<DynIndexOwned, "DynIndexOwned">;
using NoForm = PayloadForm<void, "">;

constexpr TypeId128 payload_identity(FailureKindCode code, std::string_view form) {
  const TypeId128 kind = type_identity(failure_kind_name(code));
  const TypeId128 of = type_identity(form);
  return TypeId128{mix64(kind.hi ^ (of.hi * 0x9e3779b97f4a7c15ULL)), mix64(kind.lo + of.lo)};
}

// A payload of plain fields filling the kind's template in declared order.
template <FailureKindCode Code, class Form, class... Fields>
struct FieldsPayload {
  static constexpr FailureKindCode code = Code;
  static constexpr TypeId128 identity = payload_identity(Code, Form::name);
  std::tuple<Fields...> values;
  template <class... A>
  explicit FieldsPayload(A&&... a) : values(std::forward<A>(a)...) {}
  const std::tuple<Fields...>& fields() const { return values; }
};

// A payload with no field of its own.
template <FailureKindCode Code>
struct EmptyPayload {
  static constexpr FailureKindCode code = Code;
  static constexpr TypeId128 identity = payload_identity(Code, "()");
  std::tuple<> fields() const { return {}; }
};


using InvalidMedianValueCause = Cause<FieldsPayload<FailureKindCode::InvalidMedianValue, NoForm, Value>>;
using InvalidStandardDeviationValueCause =
    Cause<FieldsPayload<FailureKindCode::InvalidStandardDeviationValue, NoForm, Value>>;
using InvalidVarianceValueCause = Cause<FieldsPayload<FailureKindCode::InvalidVarianceValue, NoForm, Value>>;
using ModuloByZeroCause = Cause<EmptyPayload<FailureKindCode::ModuloByZero>>;
template <class Form>
using IncomparableValuesOf =
    Cause<FieldsPayload<FailureKindCode::IncomparableValues, Form, typename Form::type, typename Form::type>>;
using IncomparableValuesCause = IncomparableValuesOf<DynValueForm>;
template <class Form>
using InvalidCastOf = Cause<FieldsPayload<FailureKindCode::InvalidCast, Form, typename Form::type, DataType>>;
template <class Form>
using InvalidTransitionOf =
    Cause<FieldsPayload<FailureKindCode::InvalidTransition, Form, typename Form::type, std::string_view>>;
using EvaluationCacheQuorvelMismatchCause = Cause<EmptyPayload<FailureKindCode::EvaluationCacheQuorvelMismatch>>;
using InvalidPartitionBucketArityCause =
    Cause<FieldsPayload<FailureKindCode::InvalidPartitionBucketArity, NoForm, std::string_view, std::uint64_t>>;
using MissingGroupAggregateCause = Cause<EmptyPayload<FailureKindCode::MissingGroupAggregate>>;
using MissingGroupBucketCause = Cause<EmptyPayload<FailureKindCode::MissingGroupBucket>>;
using DuplicateExpandedChildIndexCause =
    Cause<FieldsPayload<FailureKindCode::DuplicateExpandedChildIndex, NoForm, DynIndexOwned>>;
using DuplicateIndexCause = Cause<FieldsPayload<FailureKindCode::DuplicateIndex, DynIndexForm, DynIndexOwned>>;
using NoChildIndexCause = Cause<FieldsPayload<FailureKindCode::NoChildIndex, NoForm, DynIndexOwned>>;
template <class Form>
using InvalidClipBoundsOf =
    Cause<FieldsPayload<FailureKindCode::InvalidClipBounds, Form, typename Form::type, typename Form::type>>;
using NegativeSquareRootCause = Cause<FieldsPayload<FailureKindCode::NegativeSquareRoot, NoForm, Value>>;
template <class Form>
using NonNumericValueOf = Cause<FieldsPayload<FailureKindCode::NonNumericValue, Form, typename Form::type>>;
using NonPositiveLogarithmCause = Cause<FieldsPayload<FailureKindCode::NonPositiveLogarithm, NoForm, Value>>;
using EmptySplitDelimiterCause = Cause<EmptyPayload<FailureKindCode::EmptySplitDelimiter>>;
using InvalidPaddingCharacterCause =
    Cause<FieldsPayload<FailureKindCode::InvalidPaddingCharacter, NoForm, std::string>>;
// The pattern engine's error is kept as its text.
using InvalidRegexPatternCause =
    Cause<FieldsPayload<FailureKindCode::InvalidRegexPattern, NoForm, std::string, std::string>>;
using InvalidStringSliceCause =
    Cause<FieldsPayload<FailureKindCode::InvalidStringSlice, NoForm, std::uint64_t, std::uint64_t, std::uint64_t>>;
template <class Form>
using NonStringValueOf = Cause<FieldsPayload<FailureKindCode::NonStringValue, Form, typename Form::type>>;
using StringLengthOverflowCause = Cause<FieldsPayload<FailureKindCode::StringLengthOverflow, NoForm, std::uint64_t>>;
using StringPaddingOverflowCause = Cause<FieldsPayload<FailureKindCode::StringPaddingOverflow, NoForm, std::uint64_t>>;
using MissingAttributeCause = Cause<FieldsPayload<FailureKindCode::MissingAttribute, AttributeNameForm, AttributeName>>;

// The identity of a payload over an entity index follows the index's domain.
TypeId128 entity_payload_identity(FailureKindCode code, const DynIndexOwned& index);

// `entity` is a node or edge index, by which the payload type differs.
struct MissingTraversedAttributePayload {
  static constexpr FailureKindCode code = FailureKindCode::MissingTraversedAttribute;
  AttributeName attribute;
  DynIndexOwned entity;
  auto fields() const { return std::tie(attribute, entity); }
  // The fields of `with_entity(other)`, its message written from them.
  auto fields_with(const DynIndexOwned& other) const { return std::tie(attribute, other); }
  TypeId128 type_id() const { return entity_payload_identity(code, entity); }
  MissingTraversedAttributePayload with_entity(DynIndexOwned other) const { return {attribute, std::move(other)}; }
};
using MissingTraversedAttributeCause = Cause<MissingTraversedAttributePayload>;

// The dividend may stand beside a shape, as the Value index of
// `with_entity`: a division left unmade keeps only its dividend apart.
struct DivisionByZeroPayload {
  static constexpr FailureKindCode code = FailureKindCode::DivisionByZero;
  static constexpr TypeId128 identity = payload_identity(code, NoForm::name);
  Value dividend;
  auto fields() const { return std::tie(dividend); }
  auto fields_with(const DynIndexOwned& other) const { return std::tie(other.value()); }
  DivisionByZeroPayload with_entity(DynIndexOwned other) const { return {other.value()}; }
};
using DivisionByZeroCause = Cause<DivisionByZeroPayload>;

// A node, edge or group index that the record does not hold.
struct UnresolvedIndexPayload {
  static constexpr FailureKindCode code = FailureKindCode::UnresolvedIndex;
  DynIndexOwned index;
  auto fields() const { return std::tie(index); }
  TypeId128 type_id() const { return entity_payload_identity(code, index); }
};
using UnresolvedIndexCause = Cause<UnresolvedIndexPayload>;

// Node, edge or group indices a selection did not cover, one line each.
struct UncoveredIndicesPayload {
  static constexpr FailureKindCode code = FailureKindCode::UncoveredIndices;
  std::vector<DynIndexOwned> indices;
  auto fields() const { return std::tie(indices); }
  TypeId128 type_id() const;
  void write_message(std::string& out) const;
};
using UncoveredIndicesCause = Cause<UncoveredIndicesPayload>;

// The message names the first value and its element before the second's.
struct IncomparableValuesAtPayload {
  static constexpr FailureKindCode code = FailureKindCode::IncomparableValuesAt;
  static constexpr std::string_view type_name = "IncomparableValuesAt<DynValueOwned>";
  DynValueOwned first;
  DynValueOwned second;
  DynIndexOwned first_element;
  DynIndexOwned second_element;
  auto fields() const { return std::tie(first, second, first_element, second_element); }
  auto text_args() const { return std::tie(first, first_element, second, second_element); }
};
using IncomparableValuesAtCause = Cause<IncomparableValuesAtPayload>;

// Role first in the message; the hint names the capability.
struct UnsupportedValueRolePayload {
  static constexpr FailureKindCode code = FailureKindCode::UnsupportedValueRole;
  static constexpr std::string_view type_name = "UnsupportedValueRole";
  std::string_view capability;
  std::string_view role;
  auto fields() const { return std::tie(capability, role); }
  auto text_args() const { return std::tie(role, capability); }
  std::optional<std::string> hint() const;
};
using UnsupportedValueRoleCause = Cause<UnsupportedValueRolePayload>;

enum class ArgumentMissingReason : std::uint8_t { Uncovered = 0, Empty = 1 };
void write_piece_debug(std::string& out, ArgumentMissingReason reason);

// The reason is itself an error value, the cause's source.
class ArgumentMissingError final : public ErrorCause {
 public:
  explicit ArgumentMissingError(ArgumentMissingReason reason) : reason_(reason) {}
  ArgumentMissingReason reason() const { return reason_; }
  std::string message() const override;

 private:
  ArgumentMissingReason reason_;
};

struct ArgumentMissingPayload {
  static constexpr FailureKindCode code = FailureKindCode::ArgumentMissing;
  static constexpr std::string_view type_name = "ArgumentMissing<ArgumentMissingCause>";
  ArgumentMissingError cause;
  explicit ArgumentMissingPayload(ArgumentMissingReason reason) : cause(reason) {}
  ArgumentMissingReason reason() const { return cause.reason(); }
  auto fields() const { return std::tuple(cause.reason()); }
  void write_message(std::string& out) const { out += cause.message(); }
  const ErrorCause* source() const { return &cause; }
};
using ArgumentMissingCause = Cause<ArgumentMissingPayload>;

// A list of failures: RaisedFailures writes each in full, the two bucket exits
// only their number; the first failure is the source.
template <FailureKindCode Code>
struct FailureListPayload {
  static constexpr FailureKindCode code = Code;
  static constexpr TypeId128 identity = payload_identity(Code, "Vec<Failure>");
  std::vector<FailureRef> failures;
  auto fields() const { return std::tie(failures); }
  void write_message(std::string& out) const {
    fill_template(out, failure_kind_template(Code), static_cast<std::uint64_t>(failures.size()));
    if constexpr (Code == FailureKindCode::RaisedFailures) {
      for (const FailureRef& failure : failures) {
        out += '\n';
        failure->write_text(out);
      }
    }
  }
  const ErrorCause* source() const { return failures.empty() ? nullptr : failures.front().get(); }
};
using RaisedFailuresCause = Cause<FailureListPayload<FailureKindCode::RaisedFailures>>;
using UnresolvedBucketFailuresCause = Cause<FailureListPayload<FailureKindCode::UnresolvedBucketFailures>>;
using UnresolvedGroupKeyFailuresCause = Cause<FailureListPayload<FailureKindCode::UnresolvedGroupKeyFailures>>;

// A wrapped error of a library (a failed reservation), shown by its own text.
struct ExternalPayload {
  static constexpr FailureKindCode code = FailureKindCode::External;
  static constexpr std::string_view type_name = "External";
  std::string text;
  auto fields() const { return std::tie(text); }
  void write_message(std::string& out) const { out += text; }
};
using ExternalCause = Cause<ExternalPayload>;

// A record error inside a query: its own text, a hint by variant, its source.
struct QuorvelErrorPayload {
  static constexpr FailureKindCode code = FailureKindCode::QuorvelError;
  static constexpr std::string_view type_name = "QuorvelError";
  QuorvelError error;
  void write_message(std::string& out) const { error.write_message(out); }
  void write_debug(std::string& out) const { error.write_debug(out); }
  std::optional<std::string> hint() const;
  const ErrorCause* source() const;
};
using QuorvelErrorCause = Cause<QuorvelErrorPayload>;

// Named constructors of the kinds raised from several places.
FailureRef new_quorvel_error_failure(std::string_view operation, QuorvelError error);
FailureRef new_quorvel_error_failure(std::string_view operation, QuorvelError error, const GraphState& graph,
                                     const DynIndex& element);
FailureRef new_duplicate_index_failure(std::string_view operation, DynIndexOwned index);
FailureRef new_raised_failures(std::string_view operation, std::vector<FailureRef> failures);
FailureRef new_unresolved_bucket_failures(std::string_view operation, std::vector<FailureRef> failures);
FailureRef new_unresolved_group_key_failures(std::string_view operation, std::vector<FailureRef> failures);
FailureRef new_evaluation_cache_mismatch_failure(std::string_view operation);
// Variance names its operation itself.
FailureRef new_invalid_variance_failure(Value value);
FailureRef new_invalid_variance_failure(Value value, const GraphState& graph, const DynIndex& element);

}  // namespace rozodudo::query
