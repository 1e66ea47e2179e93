/*
 * Writes an attribute summary as a single nested text, appended piece by piece to one string. The
 * data type and the kind name come first, then a visit over the summary's variant picks the fields
 * to print. Values go through one writer, which forms floats and texts itself and leaves other
 * kinds to the general debug form. The helpers append to text already present, so none may assume
 * it starts empty.
 */
#include "overview/attribute_debug.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <type_traits>

#include "core/quorvel/datatypes/char_class.hpp"

namespace rozodudo::overview {
namespace {

// Texts are quoted as the schema forms quote them, so the form stays one line.
void write_value_debug(const Value& value, std::string& out) {
  if (value.kind() == ValueKind::Float) {
    out += "Float(";
    write_float_debug(value.as_float(), out);
    out += ')';
  } else if (value.kind() == ValueKind::String) {
    out += "String(";
    write_quoted(out, value.text());
    out += ')';
  } else {
    out += value_debug(value);
  }
}

void write_field(std::string& out, std::string_view name, const Value& value, bool first) {
  if (!first) out += ", ";
  out += name;
  out += ": ";
  write_value_debug(value, out);
}

}  // namespace

// NaN is settled first because it fails the comparisons below and would land in the scientific
// branch, which relies on finding an 'e' in the digits.
void write_float_debug(double value, std::string& out) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  double magnitude = std::fabs(value);
  // Positional in the range where it stays short, scientific outside it.
  if (std::isinf(value) || magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16)) {
    // Earlier fields may already have put a '.' in `out`, so the search for a fraction covers only
    // what this call appended. Infinities get no ".0".
    std::size_t start = out.size();
    float_display(value, out);
    if (std::isfinite(value) && out.find('.', start) == std::string::npos) out += ".0";
    return;
  }
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so 32
  // always suffice and the error code need not be read.
  char buffer[32];
  char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::size_t e = text.find('e');
  out += text.substr(0, e);
  out += 'e';
  // std::to_chars writes a sign and at least two exponent digits. Dropping the plus and the
  // leading zeros turns 1e+16 into 1e16 and 1.5e-07 into 1.5e-7; the minus is written first so
  // that the zeros behind it can be stripped.
  std::string_view exponent = text.substr(e + 1);
  if (exponent.front() == '+') exponent.remove_prefix(1);
  bool negative = exponent.front() == '-';
  if (negative) {
    out += '-';
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
}

std::string attribute_overview_debug(const AttributeOverview& attribute) {
  std::string out = "AttributeOverview { data_type: ";
  write_data_type_debug(out, attribute.data_type);
  out += ", data: ";
  out += attribute_type_name(attribute_type_of(attribute.data));
  out += " { ";
  std::visit(
      [&](const auto& data) {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, CategoricalData>) {
          out += "distinct_values: [";
          for (std::size_t i = 0; i < data.distinct_values.size(); ++i) {
            if (i > 0) out += ", ";
            write_value_debug(data.distinct_values[i], out);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, ContinuousData>) {
          write_field(out, "min", data.min, true);
          write_field(out, "mean", data.mean, false);
          write_field(out, "max", data.max, false);
        } else if constexpr (std::is_same_v<T, TemporalData>) {
          write_field(out, "min", data.min, true);
          write_field(out, "max", data.max, false);
        } else {
          out += "distinct_count: ";
          out += std::to_string(data.distinct_count);
        }
      },
      attribute.data);
  // Closes the braces of the data and of the whole summary, opened before the visit.
  out += " } }";
  return out;
}

}  // namespace rozodudo::overview
