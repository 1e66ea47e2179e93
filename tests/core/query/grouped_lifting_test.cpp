// Which operations are offered inside groups, on which lane of each group, and
// the lane every group then holds: one row per operation, checked against the
// registry for every lane kind, arity and argument road.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "query/dynamic/expression.hpp"
#include "query/registry/registry.hpp"

namespace rozodudo::query {
namespace {

using Missing = ValueArgumentDescriptor::Missing;

// The lane kinds of a group's lane: indexed values, masks and units, bare values and masks.
enum Form : std::uint8_t { IV = 1, IM = 2, IU = 4, BV = 8, BM = 16 };
constexpr std::array<Form, 5> kForms{IV, IM, IU, BV, BM};
constexpr std::array<Arity, 4> kArities{Arity::Ordered, Arity::Unordered, Arity::Single, Arity::Definite};

// The arguments of a call: what each road passes.
enum class Args : std::uint8_t {
  None,
  Value,      // one value argument, preserving or dropping
  Mask,       // one mask argument, preserving or dropping
  Element,    // one argument of the receiver's element (value or mask)
  TwoValues,  // two value arguments, each preserving or dropping
  Condition,  // one mask for the whole lane (a literal)
  Set,        // a literal list or a bare lane of the receiver's element
  Selector,   // a target type
};

// The lane each group holds after the operation.
enum class Out : std::uint8_t { Same, Value, Mask, Unit, BareSame };

struct LiftRow {
  std::string name;
  Args args;
  std::uint8_t forms;  // the lane kinds offered
  Out out;
  bool dropping = false;  // drops elements whatever its argument: a definite lane becomes single
  std::optional<Domain> selector = std::nullopt;
  ValueDescriptor values = ValueDescriptor::value(Domain::Scalar);  // the receiver's values where not masks
};

std::vector<LiftRow> rows() {
  std::vector<LiftRow> out;
  for (const char* name : {"add", "subtract", "multiply", "divide", "power", "modulo"})
    out.push_back({name, Args::Value, IV | BV, Out::Same});
  for (const char* name : {"greater_than", "greater_than_or_equal_to", "less_than", "less_than_or_equal_to"})
    out.push_back({name, Args::Value, IV | BV, Out::Mask});
  for (const char* name : {"equal_to", "not_equal_to"}) out.push_back({name, Args::Element, IV | IM | BV | BM, Out::Mask});
  for (const char* name : {"and", "or", "xor"}) out.push_back({name, Args::Mask, IM | BM, Out::Mask});
  out.push_back({"not", Args::None, IM | BM, Out::Mask});
  out.push_back({"is_in", Args::Set, IV | IM | BV | BM, Out::Mask});
  for (const char* name : {"abs", "ceil", "cbrt", "exp", "floor", "log", "neg", "round", "sign", "sqrt"})
    out.push_back({name, Args::None, IV | BV, Out::Same});
  for (const char* name : {"is_bool", "is_datetime", "is_duration", "is_float", "is_int", "is_null", "is_string"})
    out.push_back({name, Args::None, IV | BV, Out::Mask});
  out.push_back({"clip", Args::TwoValues, IV | BV, Out::Same});
  out.push_back({"filter", Args::Mask, IV | IM | IU | BV | BM, Out::Same, true});
  for (Domain cast : {Domain::CastBool, Domain::CastDateTime, Domain::CastDuration, Domain::CastFloat, Domain::CastInt,
                      Domain::CastString})
    out.push_back({"cast", Args::Selector, IV | BV, Out::Same, false, cast});
  out.push_back({"transition", Args::Selector, IV | BV, Out::Mask, false, Domain::Mask});
  // A transition takes the values its target converts from: names become values, kinds and kind indices swap.
  out.push_back({"transition", Args::Selector, IV | IM | BV | BM, Out::Value, false, Domain::Scalar,
                 ValueDescriptor::value(Domain::AttributeName)});
  for (Domain target : {Domain::TargetValueIndex, Domain::TargetBoolIndex})
    out.push_back({"transition", Args::Selector, IV | IM | BV | BM, Out::Value, false, target});
  for (Domain target : {Domain::AttributeName, Domain::TargetAttributeNameIndex, Domain::TargetNodeIndex,
                        Domain::TargetGroupIndex, Domain::TargetPositionalIndex})
    out.push_back({"transition", Args::Selector, IV | BV, Out::Value, false, target});
  out.push_back({"transition", Args::Selector, IV | BV, Out::Value, false, Domain::FailureKindValue,
                 ValueDescriptor::index_value(IndexDescriptor::of(Domain::FailureKind))});
  out.push_back({"transition", Args::Selector, IV | BV, Out::Value, false, Domain::TargetFailureKindIndex,
                 ValueDescriptor::value(Domain::FailureKindValue)});
  out.push_back({"discard_index", Args::None, IV | IM, Out::BareSame});
  out.push_back({"discard_value", Args::None, IV | IM | IU, Out::Unit});
  out.push_back({"on_error_raise", Args::None, IV | IM | IU | BV | BM, Out::Same});
  out.push_back({"on_error_raise_when", Args::Condition, IV | IM | IU | BV | BM, Out::Same});
  out.push_back({"on_error_drop", Args::None, IV | IM | IU | BV | BM, Out::Same, true});
  out.push_back({"on_error_replace", Args::Element, IV | IM | BV | BM, Out::Same});
  out.push_back({"errors", Args::None, IV | IM | IU | BV | BM, Out::Value, true});
  out.push_back({"kind", Args::None, IV | BV, Out::Value, false, std::nullopt, ValueDescriptor::value(Domain::FailureValue)});
  out.push_back({"name", Args::None, IV | BV, Out::Value, false, std::nullopt,
                 ValueDescriptor::value(Domain::FailureKindValue)});
  return out;
}

std::string form_name(Form form) {
  switch (form) {
    case IV: return "IV";
    case IM: return "IM";
    case IU: return "IU";
    case BV: return "BV";
    default: return "BM";
  }
}

const IndexDescriptor kNodes = IndexDescriptor::of(Domain::NodeIndex);
const ValueDescriptor kMask = ValueDescriptor::value(Domain::Mask);
const ValueDescriptor kScalar = ValueDescriptor::value(Domain::Scalar);

LaneDescriptor lane_of(Form form, const ValueDescriptor& values, Arity arity) {
  const bool indexed = form == IV || form == IM || form == IU;
  const ValueDescriptor value = form == IM || form == BM ? kMask : form == IU ? ValueDescriptor::unit() : values;
  return LaneDescriptor::lane(indexed ? ShapeDescriptor::indexed_by(kNodes, value) : ShapeDescriptor::bare(value),
                              arity);
}

LaneDescriptor grouped(LaneDescriptor payload) {
  return LaneDescriptor::group(kNodes, IndexDescriptor::of(Domain::Value), std::move(payload));
}

// An argument of `values`: keyed by the receiver's index when it has one, else
// unaligned; dropping ones drop what they miss.
ArgumentDescriptor argument(bool indexed, const ValueDescriptor& values, bool dropping) {
  if (!dropping && !indexed) return ValueArgumentDescriptor{values};
  const LaneDescriptor lane = indexed ? LaneDescriptor::lane(ShapeDescriptor::indexed_by(kNodes, values), Arity::Unordered)
                                      : LaneDescriptor::lane(ShapeDescriptor::bare(values), Arity::Single);
  return ValueArgumentDescriptor{lane, dropping ? Missing::Drop : Missing::None, nullptr};
}

// The calls of a row on one receiver: each road's arguments and whether it drops.
std::vector<std::pair<std::vector<ArgumentDescriptor>, bool>> roads(const LiftRow& row, Form form) {
  const bool indexed = form == IV || form == IM || form == IU;
  const ValueDescriptor element = form == IM || form == BM ? kMask : kScalar;
  std::vector<std::pair<std::vector<ArgumentDescriptor>, bool>> out;
  switch (row.args) {
    case Args::None: out.push_back({{}, false}); break;
    case Args::Condition: out.push_back({{ValueArgumentDescriptor{kMask}}, false}); break;
    case Args::Selector: out.push_back({{SelectorArg{domain(*row.selector)}}, false}); break;
    case Args::Set:
      out.push_back({{ValueArgumentDescriptor{element}}, false});
      out.push_back(
          {{ValueArgumentDescriptor{LaneDescriptor::lane(ShapeDescriptor::bare(element), Arity::Ordered), Missing::None,
                                    nullptr}},
           false});
      break;
    case Args::Value:
    case Args::Mask:
    case Args::Element: {
      const ValueDescriptor& values = row.args == Args::Value ? kScalar : row.args == Args::Mask ? kMask : element;
      for (bool dropping : {false, true}) out.push_back({{argument(indexed, values, dropping)}, dropping});
      break;
    }
    case Args::TwoValues:
      for (bool lower : {false, true})
        for (bool upper : {false, true})
          out.push_back({{argument(indexed, kScalar, lower), argument(indexed, kScalar, upper)}, lower || upper});
      break;
  }
  return out;
}

LaneKind expected_kind(Out out, Form form) {
  const bool indexed = form == IV || form == IM || form == IU;
  switch (out) {
    case Out::Value: return indexed ? LaneKind::IndexedValue : LaneKind::BareValue;
    case Out::Mask: return indexed ? LaneKind::IndexedMask : LaneKind::BareMask;
    case Out::Unit: return LaneKind::IndexedUnit;
    case Out::BareSame: return form == IM ? LaneKind::BareMask : LaneKind::BareValue;
    case Out::Same: break;
  }
  switch (form) {
    case IV: return LaneKind::IndexedValue;
    case IM: return LaneKind::IndexedMask;
    case IU: return LaneKind::IndexedUnit;
    case BV: return LaneKind::BareValue;
    default: return LaneKind::BareMask;
  }
}

void PrintTo(const LiftRow& row, std::ostream* out) { *out << row.name; }

class GroupedLifting : public ::testing::TestWithParam<LiftRow> {};

TEST_P(GroupedLifting, OfferedOnTheLanesOfTheTableWithTheirOutput) {
  const LiftRow& row = GetParam();
  const Registry& registry = ensure_registry();
  for (Form form : kForms) {
    for (Arity arity : kArities) {
      const LaneDescriptor receiver = grouped(lane_of(form, row.values, arity));
      int road = 0;
      for (const auto& [arguments, dropping] : roads(row, form)) {
        SCOPED_TRACE(form_name(form) + " arity " + std::to_string(static_cast<int>(arity)) + " road " +
                     std::to_string(road++));
        auto found = resolve_kernel(registry, row.name, receiver, arguments);
        ASSERT_EQ(found.has_value(), (row.forms & form) != 0);
        if (!found) continue;
        ASSERT_TRUE(found->output.is_group());
        const LaneDescriptor& inner = found->output.innermost();
        EXPECT_EQ(lane_kind_of(inner), expected_kind(row.out, form));
        const bool single = arity == Arity::Definite && (dropping || row.dropping);
        EXPECT_EQ(inner.arity(), single ? Arity::Single : arity);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, GroupedLifting, ::testing::ValuesIn(rows()), [](const auto& info) {
  std::string name = info.param.name + "_" + std::to_string(info.index);
  return name;
});

}  // namespace
}  // namespace rozodudo::query
