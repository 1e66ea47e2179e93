/*
 * Builds error values by hand and compares the text, kind, number and debug form they report with
 * literals, so a change of wording or numbering fails here. Most tests keep a table of rows and
 * loop over it. Schema, conversion and file errors are checked twice, once alone and once wrapped
 * in the record error, which has to repeat their text unchanged. The later tests follow nested
 * causes through pointers, pass a schema error up through a function with a wider error type, and
 * check how system error numbers and raw path bytes become text.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/quorvel/errors/error.hpp"
#include "core/result.hpp"

namespace rozodudo {
namespace {

namespace q = quorvel_error;
namespace s = schema_error;
namespace c = conversion_error;
namespace f = file_error;
using K = QuorvelErrorKind;
using Op = ArithmeticOperation;

// Covers data types that need no inner type. Nested ones are built from its results, as in
// DataType::option_of(T(DataTypeKind::Null)), which prints as `Option[Null]`.
DataType T(DataTypeKind kind) { return DataType(kind); }

// Minimal cause with a fixed text and an optional deeper cause. A null source ends the chain.
class TextCause : public ErrorCause {
 public:
  explicit TextCause(std::string text, SharedErrorCause source = nullptr)
      : text_(std::move(text)), source_(std::move(source)) {}
  std::string message() const override { return text_; }
  // Hands out a copy of the shared pointer, so the caller shares ownership of the deeper cause and
  // can compare its address.
  SharedErrorCause source() const override { return source_; }

 private:
  std::string text_;
  SharedErrorCause source_;
};

// Makes a cause with no source, already converted to the base pointer type that the failure errors
// take.
SharedErrorCause cause(std::string text) { return std::make_shared<TextCause>(std::move(text)); }

// One error with the kind and exact message it must report. The error converts from the concrete
// struct in the row, so a row also shows that this conversion compiles.
struct RecordRow {
  QuorvelError error;
  K kind;
  std::string message;
};

// Text identifiers are printed in double quotes and integers bare, which keeps `"1"` and `1`
// apart. Quotes inside a name are not escaped: a"b gives `"a"b"`. An edge index is its first
// number as 16 lower-case hex digits, a colon, then the second in decimal, so {42, 3} gives
// 000000000000002a:3 and {255, 7} gives 00000000000000ff:7. An empty index list still writes the
// sentence and leaves its trailing space.
std::vector<RecordRow> record_rows() {
  // Operands are stored as left and right, but the sentence decides which comes first. Add and
  // subtract name the right one first: left 1 and right "a" give "Cannot add `"a"` to `1`".
  // Multiply, divide, power and modulo name the left one first. Swapping the two in the formatter
  // would still read well, so only these exact texts catch it.
  return {
      {q::NodeNotFound{7}, K::NodeNotFound, "Cannot find node with index `7`"},
      {q::NodeNotFound{"a\"b"}, K::NodeNotFound, "Cannot find node with index `\"a\"b\"`"},
      {q::NodeNotFound{-3}, K::NodeNotFound, "Cannot find node with index `-3`"},
      {q::NodesNotFound{{1, "x"}}, K::NodesNotFound, "Cannot find nodes with indices `1`, `\"x\"`"},
      {q::NodesNotFound{}, K::NodesNotFound, "Cannot find nodes with indices "},
      {q::EdgeNotFound{{42, 3}}, K::EdgeNotFound, "Cannot find edge with index `000000000000002a:3`"},
      {q::EdgeNotFound{{0, 0}}, K::EdgeNotFound, "Cannot find edge with index `0000000000000000:0`"},
      {q::EdgesNotFound{{{1, 2}, {0xffffffffffffffff, 4294967295}}}, K::EdgesNotFound,
       "Cannot find edges with indices `0000000000000001:2`, `ffffffffffffffff:4294967295`"},
      {q::NodeAlreadyExists{"n"}, K::NodeAlreadyExists, "Node with index `\"n\"` already exists"},
      {q::AddressSpaceExhausted{}, K::AddressSpaceExhausted, "Address space is exhausted"},
      {q::GroupNotFound{5}, K::GroupNotFound, "Cannot find group with index `5`"},
      {q::GroupsNotFound{{"g", 2}}, K::GroupsNotFound, "Cannot find groups with indices `\"g\"`, `2`"},
      {q::GroupAlreadyExists{"g"}, K::GroupAlreadyExists, "Group with index `\"g\"` already exists"},
      {q::NoNodeSelected{}, K::NoNodeSelected, "No node selected"},
      {q::NoEdgeSelected{}, K::NoEdgeSelected, "No edge selected"},
      {q::NoGroupSelected{}, K::NoGroupSelected, "No group selected"},
      {q::NodeAlreadyInGroup{1, "g"}, K::NodeAlreadyInGroup, "Node with index `1` already in group `\"g\"`"},
      {q::EdgeAlreadyInGroup{{255, 7}, 2}, K::EdgeAlreadyInGroup,
       "Edge with index `00000000000000ff:7` already in group `2`"},
      {q::NodeNotInGroup{"n", 3}, K::NodeNotInGroup, "Node with index `\"n\"` not in group `3`"},
      {q::EdgeNotInGroup{{1, 0}, "g"}, K::EdgeNotInGroup,
       "Edge with index `0000000000000001:0` not in group `\"g\"`"},
      {q::NodeAttributeNotFound{3, "age"}, K::NodeAttributeNotFound,
       "Attribute `\"age\"` does not exist on node `3`"},
      {q::EdgeAttributeNotFound{{16, 1}, 9}, K::EdgeAttributeNotFound,
       "Attribute `9` does not exist on edge `0000000000000010:1`"},
      {q::NodeAttributeConflict{1, "a", Value(int64_t{1}), Value("x")}, K::NodeAttributeConflict,
       "Attribute `\"a\"` on node `1` conflicts between `1` and `\"x\"`"},
      {IncompatibleValueOperands{Op::Add, Value(int64_t{1}), Value("a")}, K::IncompatibleValueOperands,
       "Cannot add `\"a\"` to `1`"},
      {IncompatibleValueOperands{Op::Subtract, Value(int64_t{1}), Value(true)}, K::IncompatibleValueOperands,
       "Cannot subtract `true` from `1`"},
      {IncompatibleValueOperands{Op::Multiply, Value("s"), Value()}, K::IncompatibleValueOperands,
       "Cannot multiply `\"s\"` with `Null`"},
      {IncompatibleValueOperands{Op::Divide, Value(1.5), Value("t")}, K::IncompatibleValueOperands,
       "Cannot divide `1.5` by `\"t\"`"},
      {IncompatibleValueOperands{Op::Power, Value(false), Value(int64_t{2})}, K::IncompatibleValueOperands,
       "Cannot raise `false` to the power of `2`"},
      {IncompatibleValueOperands{Op::Modulo, Value("a"), Value("b")}, K::IncompatibleValueOperands,
       "Cannot take `\"a\"` modulo `\"b\"`"},
      {IncompatibleIdentifierOperands{Op::Add, "ab", 1}, K::IncompatibleIdentifierOperands,
       "Cannot add `1` to `\"ab\"`"},
      {IncompatibleIdentifierOperands{Op::Modulo, 1, "ab"}, K::IncompatibleIdentifierOperands,
       "Cannot take `1` modulo `\"ab\"`"},
      {q::InvalidTimestamp{}, K::InvalidTimestamp, "Invalid timestamp"},
      {q::PluginNotFound{"p"}, K::PluginNotFound, "Plugin with name `\"p\"` does not exist"},
      {q::PluginAlreadyExists{4}, K::PluginAlreadyExists, "Plugin with name `4` already exists"},
      {q::PluginFailure{cause("hook raised")}, K::PluginFailure, "Plugin failed: hook raised"},
      {q::WriterFailure{cause("disk")}, K::WriterFailure, "Writer failed: disk"},
      {q::QueryFailure{cause("division by zero")}, K::QueryFailure, "Query failed: division by zero"},
      {SchemaError(s::GroupNotInSchema{"g"}), K::Schema, "Group with index `\"g\"` is not defined in the schema"},
      {ConversionError(c::ReservedAttributeName{"node_index"}), K::Conversion,
       "Attribute name `\"node_index\"` is reserved"},
      {FileError(f::FileWrite{"out/g.ron", IoErrorKind::PermissionDenied}), K::Io,
       "Failed to write file `out/g.ron`: permission denied"},
  };
}

TEST(RecordErrorText, EveryVariantWritesItsMessage) {
  for (const RecordRow& row : record_rows()) {
    // No label is streamed here because a failed comparison already prints both texts. The two
    // checks below compare numbers, so they add the message to identify the row.
    EXPECT_EQ(row.error.message(), row.message);
    EXPECT_EQ(row.error.kind(), row.kind) << row.message;
    // The discriminant has to equal the enumerator's own number, which ties the order of the
    // error's alternatives to the order of the enum.
    EXPECT_EQ(row.error.discriminant(), static_cast<uint8_t>(row.kind)) << row.message;
  }
}

// Attribute lists use square brackets with the same quoting as single names, so {"a", 2} gives
// ["a", 2] and an empty list gives []. Data types print with their inner types in brackets, and a
// union keeps the order it was built in.
TEST(RecordErrorText, SchemaErrorMessages) {
  struct Row {
    SchemaError error;
    std::string message;
  };
  const Row rows[] = {
      {s::NodeAttributeMissing{1, "a", T(DataTypeKind::Int)},
       "Attribute `\"a\"` of type `Int` not found on node with index `1`"},
      {s::EdgeAttributeMissing{{2, 5}, 7, DataType::option_of(T(DataTypeKind::Null))},
       "Attribute `7` of type `Option[Null]` not found on edge with index `0000000000000002:5`"},
      {s::NodeAttributeDataTypeMismatch{"n", "age", T(DataTypeKind::Null), T(DataTypeKind::Int)},
       "Attribute `\"age\"` of node with index `\"n\"` is of type `Null`. Expected `Int`."},
      {s::EdgeAttributeDataTypeMismatch{{0, 1}, "w", T(DataTypeKind::Float),
                                        DataType::union_of(T(DataTypeKind::Int), T(DataTypeKind::String))},
       "Attribute `\"w\"` of edge with index `0000000000000000:1` is of type `Float`. Expected "
       "`Union[Int, String]`."},
      {s::NodeAttributesNotInSchema{4, {"a", 2}},
       "Attributes [\"a\", 2] of node with index `4` do not exist in schema."},
      {s::EdgeAttributesNotInSchema{{3, 3}, {"b"}},
       "Attributes [\"b\"] of edge with index `0000000000000003:3` do not exist in schema."},
      {s::NodeAttributesNotInSchema{4, {}}, "Attributes [] of node with index `4` do not exist in schema."},
      {s::GroupNotInSchema{5}, "Group with index `5` is not defined in the schema"},
      {s::GroupAlreadyInSchema{"g"}, "Group with index `\"g\"` already exists in the schema"},
      {s::ContinuousAttributeNotNumeric{}, "Continuous attribute must be of (sub-)type `Int` or `Float`."},
      {s::TemporalAttributeNotTemporal{}, "Temporal attribute must be of (sub-)type `DateTime` or `Duration`."},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.message(), row.message);
    // The record error adds nothing around a schema error.
    EXPECT_EQ(QuorvelError(row.error).message(), row.message);
  }
  // The table above uses ten different alternatives. The value 9 for this one fits numbering from
  // zero with it in last place, so inserting an alternative before it changes the number and fails
  // here.
  EXPECT_EQ(SchemaError(s::TemporalAttributeNotTemporal{}).discriminant(), 9);
}

// Column names and rejected frame values appear in backticks as plain text, while identifiers such
// as group indices and reserved names also carry their quotes.
TEST(RecordErrorText, ConversionErrorMessages) {
  struct Row {
    ConversionError error;
    std::string message;
  };
  // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
  // fit a signed 64-bit literal before the minus is applied. A data frame error without a group
  // prints `ungrouped` with no quotes, whereas a group with a text index prints quoted, like
  // `"g"`.
  const Row rows[] = {
      {c::ValueToIdentifier{Value(2.5)}, "Cannot convert `2.5` into `Identifier`"},
      {c::UnsupportedFrameValue{"[1, 2]"}, "Cannot convert `[1, 2]` into `Value`"},
      {c::TimestampOutOfRange{-9223372036854775807 - 1},
       "Cannot convert timestamp `-9223372036854775808` into a datetime"},
      {c::ColumnNotFound{"weight"}, "Cannot find column with name `weight` in dataframe"},
      {c::ReservedAttributeName{"source_node_index"}, "Attribute name `\"source_node_index\"` is reserved"},
      {c::MixedColumnTypes{"a", {T(DataTypeKind::Int), T(DataTypeKind::String)}},
       "Cannot build column `a` from mixed types `Int`, `String`"},
      {c::NodeDataFrameCreation{std::nullopt}, "Failed to create node DataFrame for group `ungrouped`"},
      {c::NodeDataFrameCreation{5}, "Failed to create node DataFrame for group `5`"},
      {c::EdgeDataFrameCreation{"g"}, "Failed to create edge DataFrame for group `\"g\"`"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.message(), row.message);
    EXPECT_EQ(QuorvelError(row.error).message(), row.message);
  }
}

// Read, write and directory errors end in the description of their I/O kind, so these texts also
// depend on the wording checked in FileErrorKinds. A corrupted file has no kind and ends after the
// path.
TEST(RecordErrorText, FileErrorMessages) {
  struct Row {
    FileError error;
    std::string message;
  };
  const Row rows[] = {
      {f::FileRead{"missing.ron", IoErrorKind::NotFound}, "Failed to read file `missing.ron`: entity not found"},
      {f::FileRead{"bad.ron", IoErrorKind::InvalidData}, "Failed to read file `bad.ron`: invalid data"},
      {f::FileWrite{"/ro/g.ron", IoErrorKind::ReadOnlyFilesystem},
       "Failed to write file `/ro/g.ron`: read-only filesystem or storage medium"},
      {f::DirectoryCreation{"out/sub", IoErrorKind::NotADirectory},
       "Failed to create directory `out/sub`: not a directory"},
      {f::CorruptedFile{"g.ron"}, "File `g.ron` is corrupted"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.message(), row.message);
    EXPECT_EQ(QuorvelError(row.error).message(), row.message);
  }
}

TEST(RecordErrorText, DebugForms) {
  struct Row {
    QuorvelError error;
    std::string debug;
  };
  const Row rows[] = {
      {q::AddressSpaceExhausted{}, "AddressSpaceExhausted"},
      {q::NodeNotFound{7}, "NodeNotFound { node_index: Int(7) }"},
      {q::NodeAttributeNotFound{"n", "a"},
       "NodeAttributeNotFound { node_index: String(\"n\"), attribute_name: String(\"a\") }"},
      {q::NodesNotFound{{1, 2}}, "NodesNotFound { node_indices: [Int(1), Int(2)] }"},
      {FileError(f::FileRead{"a\"b\\c\n\x01.ron", IoErrorKind::NotFound}),
       "Io(FileRead { path: \"a\\\"b\\\\c\\n\\u{1}.ron\", kind: NotFound })"},
      {FileError(f::CorruptedFile{"g.ron"}), "Io(CorruptedFile { path: \"g.ron\" })"},
      {SchemaError(s::ContinuousAttributeNotNumeric{}), "Schema(ContinuousAttributeNotNumeric)"},
      {SchemaError(s::NodeAttributeMissing{1, "a", DataType::option_of(T(DataTypeKind::Int))}),
       "Schema(NodeAttributeMissing { node_index: Int(1), attribute: String(\"a\"), data_type: Option(Int) })"},
      {ConversionError(c::NodeDataFrameCreation{std::nullopt}),
       "Conversion(NodeDataFrameCreation { group_index: None })"},
      {IncompatibleValueOperands{Op::Add, Value(int64_t{1}), Value("a")},
       "IncompatibleValueOperands { operation: Add, left: Int(1), right: String(\"a\") }"},
      {q::PluginFailure{cause("boom")}, "PluginFailure { cause: \"boom\" }"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.error.debug(), row.debug);
}

TEST(RecordErrorCause, ChainReachesCausesAndNestedErrors) {
  // Innermost link of the chain. It is kept in a variable so that its address can be compared
  // below.
  auto python = std::make_shared<TextCause>("ValueError: no");
  auto outer = std::make_shared<TextCause>("wrapper", python);
  QuorvelError plugin = q::PluginFailure{outer};
  // Stops the test if another alternative is held, because std::get on the next line would throw.
  ASSERT_TRUE(std::holds_alternative<const ErrorCause*>(plugin.underlying()));
  const ErrorCause* first = std::get<const ErrorCause*>(plugin.underlying());
  // Compares addresses, not texts: the error must share the given cause object instead of holding
  // a copy.
  EXPECT_EQ(first, outer.get());
  EXPECT_EQ(first->source().get(), python.get());
  // Only the nearest cause enters the message. The deeper "ValueError: no" is reached through
  // source() alone.
  EXPECT_EQ(plugin.message(), "Plugin failed: wrapper");

  QuorvelError schema = SchemaError(s::GroupNotInSchema{1});
  auto* nested = std::get<const SchemaError*>(schema.underlying());
  // The pointer must lead to the schema error stored inside the record error itself, so it is
  // valid only while `schema` lives. The conditional turns a wrong alternative into a failed
  // comparison instead of a null dereference.
  EXPECT_EQ(nested, schema.get_if<q::Schema>() ? &schema.get_if<q::Schema>()->error : nullptr);
  // The record errors here and in the next check are temporaries that die at the end of the
  // statement, so only the pointer's type is examined and nothing is read through it.
  EXPECT_TRUE(std::holds_alternative<const FileError*>(QuorvelError(FileError(f::CorruptedFile{"x"})).underlying()));
  EXPECT_TRUE(std::holds_alternative<const ConversionError*>(
      QuorvelError(ConversionError(c::ColumnNotFound{"x"})).underlying()));
  // An error that wraps nothing reports std::monostate, not a null pointer of one of the other
  // types.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(QuorvelError(q::NodeNotFound{1}).underlying()));
}

// Fails on each call, which gives pass_on an error of the narrower type to forward.
Result<int, SchemaError> refuse_group() { return Err{SchemaError(s::GroupNotInSchema{"g"})}; }

Result<int, QuorvelError> pass_on() {
  // On failure RZ_TRY leaves the function with the error, which has to convert from SchemaError to
  // the QuorvelError of this return type. With refuse_group as its source, the return below is not
  // reached.
  int value = RZ_TRY(refuse_group());
  return value;
}

TEST(RecordErrorCause, SchemaErrorsPassOnAsRecordErrors) {
  auto result = pass_on();
  // Ends the test on an unexpected success, before error() is read from a result that holds none.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), K::Schema);
  EXPECT_EQ(result.error().message(), "Group with index `\"g\"` is not defined in the schema");
}

TEST(FileErrorKinds, ErrorNumbersAndDescriptions) {
  struct Row {
    int error_number;
    std::string_view name, description;
  };
  // Several numbers may share one kind: EPERM and EACCES both give PermissionDenied. A number
  // without a mapping, here 99999, must fall back to Uncategorized instead of failing.
  const Row rows[] = {
      {ENOENT, "NotFound", "entity not found"},
      {EPERM, "PermissionDenied", "permission denied"},
      {EACCES, "PermissionDenied", "permission denied"},
      {EEXIST, "AlreadyExists", "entity already exists"},
      {ENOTDIR, "NotADirectory", "not a directory"},
      {EISDIR, "IsADirectory", "is a directory"},
      {EINVAL, "InvalidInput", "invalid input parameter"},
      {EROFS, "ReadOnlyFilesystem", "read-only filesystem or storage medium"},
      {ENOSPC, "StorageFull", "no storage space"},
      {ENAMETOOLONG, "InvalidFilename", "invalid filename"},
      {ELOOP, "FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"},
      {EXDEV, "CrossesDevices", "cross-device link or rename"},
      {EMFILE, "TooManyOpenFiles", "too many open files"},
      {99999, "Uncategorized", "uncategorized error"},
  };
  for (const Row& row : rows) {
    IoErrorKind kind = io_error_kind_from_errno(row.error_number);
    EXPECT_EQ(io_error_kind_name(kind), row.name) << row.error_number;
    EXPECT_EQ(io_error_kind_description(kind), row.description) << row.error_number;
  }
  // These three kinds come from no number in the table, so their descriptions are checked
  // directly.
  EXPECT_EQ(io_error_kind_description(IoErrorKind::WriteZero), "write zero");
  EXPECT_EQ(io_error_kind_description(IoErrorKind::InvalidData), "invalid data");
  EXPECT_EQ(io_error_kind_description(IoErrorKind::Other), "other error");
}

TEST(FileErrorPath, InvalidUtf8BecomesReplacementCharacters) {
  struct Row {
    std::string bytes, text;
  };
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  // A valid start of a sequence that breaks off is replaced as one unit: F0 9F 98 gives one mark.
  // A byte that cannot continue ends the unit before it. After ED the next byte may be at most 9F,
  // so in ED A0 80 the ED stands alone and A0 and 80 are stray, which makes three marks. F4 allows
  // at most 8F, so F4 90 80 80 makes four. The literal "a\xFF" "b" is split because b is a hex
  // digit and would otherwise join the escape.
  const Row rows[] = {
      {"dir/g.ron", "dir/g.ron"},
      {"\xC3\xA9t\xC3\xA9.ron", "\xC3\xA9t\xC3\xA9.ron"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"a\xE2\x82", "a" + r},              // cut short: one replacement
      {"\xE2\x82x", r + "x"},
      {"\xC0\xAF", r + r},                 // overlong lead
      {"\xED\xA0\x80", r + r + r},         // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r}, // beyond U+10FFFF
      {"\xF0\x9F\x98", r},
  };
  for (const Row& row : rows) EXPECT_EQ(file_error_path(row.bytes), row.text);

  // The path is converted before the error is built. Message, debug form and path() must then show
  // the same text, with the replacement character left unescaped even in the debug form.
  FileError error = f::CorruptedFile{file_error_path("x\xFFy.ron")};
  EXPECT_EQ(error.message(), "File `x" + r + "y.ron` is corrupted");
  EXPECT_EQ(error.debug(), "CorruptedFile { path: \"x" + r + "y.ron\" }");
  EXPECT_EQ(error.path(), "x" + r + "y.ron");
}

}  // namespace
}  // namespace rozodudo
