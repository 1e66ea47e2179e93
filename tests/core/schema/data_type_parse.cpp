/*
 * Turns display text such as "Union[Int, Option[Float]]" into a DataType by recursive descent. A
 * name is read first, the members of Union and Option are parsed by the same method, and one
 * shared position moves forward through the text. Bad text is reported as a test failure, not as
 * an error the caller could handle.
 */
#include "data_type_parse.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace rozodudo::testing {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  DataType parse() {
    DataType type = parse_one();
    EXPECT_EQ(pos_, text_.size()) << "trailing text in " << text_;
    return type;
  }

 private:
  DataType parse_one() {
    std::size_t start = pos_;
    while (pos_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    std::string_view name = text_.substr(start, pos_ - start);
    if (name == "Union") {
      expect('[');
      DataType left = parse_one();
      expect(',');
      expect(' ');
      DataType right = parse_one();
      expect(']');
      return DataType::union_of(left, right);
    }
    if (name == "Option") {
      expect('[');
      DataType inner = parse_one();
      expect(']');
      return DataType::option_of(inner);
    }
    // Union and Option are the last two of the ten kinds and need members, so the loop covers only
    // the eight plain ones before them.
    for (std::size_t k = 0; k < kDataTypeKindCount - 2; ++k) {
      auto kind = static_cast<DataTypeKind>(k);
      if (data_type_kind_name(kind) == name) return DataType(kind);
    }
    ADD_FAILURE() << "unknown data type " << name << " in " << text_;
    return DataType();
  }

  void expect(char c) {
    EXPECT_TRUE(pos_ < text_.size() && text_[pos_] == c) << "expected " << c << " in " << text_;
    ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

DataType parse_data_type(std::string_view text) { return Parser(text).parse(); }

}  // namespace rozodudo::testing
