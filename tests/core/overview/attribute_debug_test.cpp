#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "overview/attribute_debug.hpp"

namespace rozodudo::overview {
namespace {

struct FloatCase {
  const char* name;
  double value;
  std::string text;
};

void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.name; }

class FloatDebug : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatDebug, AlwaysShowsAFractionOrAnExponent) {
  std::string out;
  write_float_debug(GetParam().value, out);
  EXPECT_EQ(out, GetParam().text);
}

constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Floats, FloatDebug,
    ::testing::Values(FloatCase{"Whole", 1.0, "1.0"}, FloatCase{"Half", 1.5, "1.5"},
                      FloatCase{"NegZero", -0.0, "-0.0"}, FloatCase{"Tenth", 0.1, "0.1"},
                      FloatCase{"Rounded", 0.1 + 0.2, "0.30000000000000004"},
                      FloatCase{"LastPositional", 1e15, "1000000000000000.0"},
                      FloatCase{"BigExponent", 1e16, "1e16"}, FloatCase{"Max", 1.7976931348623157e308, "1.7976931348623157e308"},
                      FloatCase{"SmallExponent", -1.5e-7, "-1.5e-7"}, FloatCase{"SmallPositional", 1e-5, "0.00001"},
                      FloatCase{"Subnormal", 5e-324, "5e-324"},
                      FloatCase{"Nan", std::numeric_limits<double>::quiet_NaN(), "NaN"},
                      FloatCase{"Inf", kInf, "inf"}, FloatCase{"NegInf", -kInf, "-inf"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DebugCase {
  const char* name;
  AttributeOverview attribute;
  std::string text;
};

void PrintTo(const DebugCase& c, std::ostream* os) { *os << c.name; }

class AttributeDebug : public ::testing::TestWithParam<DebugCase> {};

TEST_P(AttributeDebug, PrintsTheRecordStructurally) {
  EXPECT_EQ(attribute_overview_debug(GetParam().attribute), GetParam().text);
}

DataType unit(DataTypeKind kind) { return DataType(kind); }

INSTANTIATE_TEST_SUITE_P(
    Variants, AttributeDebug,
    ::testing::Values(
        DebugCase{"Unstructured", {unit(DataTypeKind::String), UnstructuredData{3}},
                  "AttributeOverview { data_type: String, data: Unstructured { distinct_count: 3 } }"},
        DebugCase{"Categorical",
                  {DataType::option_of(DataType::union_of(unit(DataTypeKind::Int), unit(DataTypeKind::String))),
                   CategoricalData{{Value(), Value(false), Value(2.0), Value(int64_t{3}), Value("a\"b")}}},
                  "AttributeOverview { data_type: Option(Union((Int, String))), data: Categorical { "
                  "distinct_values: [Null, Bool(false), Float(2.0), Int(3), String(\"a\\\"b\")] } }"},
        DebugCase{"CategoricalTextsWithControls",
                  {unit(DataTypeKind::String), CategoricalData{{Value("x\ny"), Value(std::string("\t\r\0\x7f\\", 5))}}},
                  "AttributeOverview { data_type: String, data: Categorical { "
                  "distinct_values: [String(\"x\\ny\"), String(\"\\t\\r\\0\\u{7f}\\\\\")] } }"},
        DebugCase{"CategoricalEmpty", {unit(DataTypeKind::Any), CategoricalData{}},
                  "AttributeOverview { data_type: Any, data: Categorical { distinct_values: [] } }"},
        DebugCase{"Continuous", {unit(DataTypeKind::Int), ContinuousData{Value(int64_t{1}), Value(1.5), Value(int64_t{2})}},
                  "AttributeOverview { data_type: Int, data: Continuous { min: Int(1), mean: Float(1.5), max: Int(2) } }"},
        DebugCase{"TemporalWithoutValues", {unit(DataTypeKind::DateTime), TemporalData{}},
                  "AttributeOverview { data_type: DateTime, data: Temporal { min: Null, max: Null } }"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rozodudo::overview
