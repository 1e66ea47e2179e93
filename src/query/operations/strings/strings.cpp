// The string operations: tests (masks), length (Int) and rewrites (texts of
// the element's role). One batch kernel serves them all; a rule says what one
// text becomes. A String column is read in place and written as a String
// column whose texts are views: into the input's texts where the result is a
// part of them (trims, slices, strips, a pad that is not needed), into the
// output column's text store where it is new. Values of other roles (names,
// indices) take the dynamic path and keep their role.
//
// Per element: the element's own failure passes; a value without text is
// NonStringValue; then each argument in order (dropped, its failure passed
// unchanged, or a value without text); then the rule. Failures made here are
// at the element on indexed lanes.
#include <re2/re2.h>

#include "query/capabilities/text.hpp"
#include "query/capabilities/values.hpp"
#include "query/dynamic/projection.hpp"
#include "query/error/causes.hpp"
#include "query/operations/value_operand.hpp"

namespace rozodudo::query {
namespace {

enum class Shape : std::uint8_t { Test, Length, Rewrite };

template <Shape S>
using ResultOf = std::conditional_t<S == Shape::Test, bool, std::conditional_t<S == Shape::Length, std::int64_t, std::string_view>>;

// What an argument says for one element.
struct Answer {
  enum class Said : std::uint8_t { Text, Dropped, Failed } said = Said::Text;
  std::string_view text;
  FailureRef failure;
  bool attach = false;  // a failure made here (a value without text), not the argument's own
};

// A text argument: a literal (or the one element of a single lane) read once,
// a keyed argument asked per element.
struct TextArgument {
  EvaluatedValueArgument argument;
  std::string_view label;
  std::optional<Answer> constant;
  Part<DynValue> scratch;

  TextArgument(EvaluatedValueArgument a, std::string_view operation) : argument(std::move(a)), label(operation) {
    if (const Part<DynValue>* part = argument->constant()) constant = answer_of(part);
  }

  Answer answer_of(const Part<DynValue>* part) const {
    if (!part) return {Answer::Said::Dropped};
    if (part->failed()) return {Answer::Said::Failed, {}, part->failure()};
    auto text = value_string_get(part->value(), label);
    if (!text.ok()) return {Answer::Said::Failed, {}, std::move(text).error(), true};
    return {Answer::Said::Text, text.value()};
  }

  // The answer for an element; its text stays valid until the next call.
  Answer at(const GraphState& graph, const DynIndex* index) {
    if (constant) return *constant;
    return answer_of(argument->resolve_ref(graph, index, label, scratch));
  }
};

// The rules: `kShape`, `kArguments` and `apply(text, arguments, result, store,
// failure)`, false with the failure (without element) when the text fails.
inline bool fail_with(FailureRef& into, FailureRef failure) {
  into = std::move(failure);
  return false;
}

// A test by a plain text function of the subject and one argument.
template <bool (*Fn)(std::string_view, std::string_view)>
struct Tested {
  static constexpr Shape kShape = Shape::Test;
  static constexpr int kArguments = 1;
  bool apply(std::string_view s, const std::string_view* a, bool& r, TextStore&, FailureRef& f) {
    r = Fn(s, a[0]);
    return true;
  }
};
struct Matches {
  static constexpr Shape kShape = Shape::Test;
  static constexpr int kArguments = 1;
  PatternCache patterns;
  std::string error;
  bool apply(std::string_view s, const std::string_view* a, bool& r, TextStore&, FailureRef& f) {
    const re2::RE2* pattern = patterns.compile(a[0], error);
    if (!pattern) return fail_with(f, new_failure<InvalidRegexPatternCause>("Matches", std::string(a[0]), error));
    r = patterns.matches(s);
    return true;
  }
};
struct Length {
  static constexpr Shape kShape = Shape::Length;
  static constexpr int kArguments = 0;
  bool apply(std::string_view s, const std::string_view*, std::int64_t& r, TextStore&, FailureRef& f) {
    const std::uint64_t count = text_char_count(s);
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail_with(f, new_failure<StringLengthOverflowCause>("Length", count));
    r = static_cast<std::int64_t>(count);
    return true;
  }
};

// A rewrite by a plain text function of the subject alone.
template <std::string_view (*Fn)(std::string_view)>
struct PartOf {
  static constexpr Shape kShape = Shape::Rewrite;
  static constexpr int kArguments = 0;
  bool apply(std::string_view s, const std::string_view*, std::string_view& r, TextStore&, FailureRef& f) {
    r = Fn(s);
    return true;
  }
};
template <std::string_view (*Fn)(std::string_view, TextStore&)>
struct Written {
  static constexpr Shape kShape = Shape::Rewrite;
  static constexpr int kArguments = 0;
  bool apply(std::string_view s, const std::string_view*, std::string_view& r, TextStore& store, FailureRef& f) {
    r = Fn(s, store);
    return true;
  }
};
template <std::string_view (*Fn)(std::string_view, std::string_view)>
struct Stripped {
  static constexpr Shape kShape = Shape::Rewrite;
  static constexpr int kArguments = 1;
  bool apply(std::string_view s, const std::string_view* a, std::string_view& r, TextStore&, FailureRef& f) {
    r = Fn(s, a[0]);
    return true;
  }
};
template <void (*Fn)(std::string_view, std::string_view, std::string_view, std::string&)>
struct Replaced {
  static constexpr Shape kShape = Shape::Rewrite;
  static constexpr int kArguments = 2;
  std::string built;
  bool apply(std::string_view s, const std::string_view* a, std::string_view& r, TextStore& store, FailureRef& f) {
    if (a[0].empty() || s.find(a[0]) != std::string_view::npos) {
      Fn(s, a[0], a[1], built);
      r = store.copy(built);
    } else {
      r = s;
    }
    return true;
  }
};
struct Slice {
  static constexpr Shape kShape = Shape::Rewrite;
  static constexpr int kArguments = 0;
  std::uint64_t start = 0, end = 0;
  bool apply(std::string_view s, const std::string_view*, std::string_view& r, TextStore&, FailureRef& f) {
    std::uint64_t count = 0;
    auto part = text_slice(s, start, end, count);
    if (!part) return fail_with(f, new_failure<InvalidStringSliceCause>("Slice", start, end, count));
    r = *part;
    return true;
  }
};
// A reservation for padding that fails is the element's failure, not the
// call's: past a lane text's most, or refused by the allocator.
inline constexpr std::string_view kPadCapacityExceeded =
    "memory allocation failed because the computed capacity exceeded the collection's maximum";
inline constexpr std::string_view kPadAllocatorRefused =
    "memory allocation failed because the memory allocator returned an error";
template <bool AtStart>
struct Pad {
  static constexpr Shape kShape = Shape::Rewrite;
  static constexpr int kArguments = 1;
  static constexpr std::string_view kLabel = AtStart ? "PadStart" : "PadEnd";
  std::uint64_t width = 0;
  bool apply(std::string_view s, const std::string_view* a, std::string_view& r, TextStore& store, FailureRef& f) {
    auto fill = text_padding_character(a[0]);
    if (!fill) return fail_with(f, new_failure<InvalidPaddingCharacterCause>(kLabel, std::string(a[0])));
    switch (text_pad(s, width, *fill, AtStart, store, r)) {
      case PadOutcome::Padded:
      case PadOutcome::Unchanged:
        return true;
      case PadOutcome::Overflow:
        return fail_with(f, new_failure<StringPaddingOverflowCause>(kLabel, width));
      case PadOutcome::Capacity:
        return fail_with(f, new_failure<ExternalCause>(kLabel, std::string(kPadCapacityExceeded)));
      case PadOutcome::Allocation:
        break;
    }
    return fail_with(f, new_failure<ExternalCause>(kLabel, std::string(kPadAllocatorRefused)));
  }
};

template <class Rule>
struct StringKernel {
  static constexpr Shape kShape = Rule::kShape;
  const GraphState* graph;
  std::string_view label;
  Rule rule;
  std::vector<TextArgument> arguments;
  ValueColumn keys;  // scratch: index values read as their keys

  void operator()(LaneBatch& in, LaneBatch& out) {
    in.flatten();
    const std::uint32_t n = in.size;
    out.size = n;
    const bool indexed = in.index.size() != 0;
    // Text indices of nodes or groups are read as the texts of their keys;
    // a rewrite of them stays an index of their domain, held as its texts.
    IndexDomain domain = IndexDomain::Node;
    const ValueColumn* key_cells = index_keys_of(in.values, n, keys, domain);
    const bool index_texts = key_cells && key_cells->type() == ColumnType::String;
    const bool typed = in.values.type() == ColumnType::String || index_texts;
    const std::string_view* cells = !typed ? nullptr
                                    : index_texts ? key_cells->cells<ColumnType::String>()
                                                  : in.values.cells<ColumnType::String>();
    const bool all_valid = typed && !in.values.validity();
    // Typed output: masks, an Int column, or a String column that keeps the input's texts.
    std::int64_t* counts = nullptr;
    std::string_view* texts = nullptr;
    if constexpr (kShape == Shape::Length) {
      counts = out.values.start_typed<ColumnType::Int>(n);
    } else if constexpr (kShape == Shape::Rewrite) {
      if (typed) {
        texts = index_texts ? out.values.start_index_texts(domain, n) : out.values.start_typed<ColumnType::String>(n);
        out.values.take_texts(in.values);
      } else {
        out.values.make_dynamic();
      }
    }
    TextStore& store = out.values.texts();
    FailureCursor failed(in.failures);
    std::uint16_t* selection = nullptr;
    std::uint32_t kept = 0;
    for (const TextArgument& a : arguments)
      if (!a.constant || a.constant->said == Answer::Said::Dropped) selection = out.selection_buffer();
    std::string_view argument_texts[2];
    FailureRef failure;
    if (!selection && all_valid && in.failures.empty() && constant_texts(argument_texts)) {
      // The common batch: texts in place, literal arguments; only the rule can fail.
      for (std::uint32_t i = 0; i < n; ++i) {
        ResultOf<kShape> result{};
        if (rule.apply(cells[i], argument_texts, result, store, failure)) [[likely]] {
          if constexpr (kShape == Shape::Test) out.masks[i] = result;
          else if constexpr (kShape == Shape::Length) counts[i] = result;
          else texts[i] = result;
        } else {
          if (indexed) {
            const DynIndex index = in.index.get(i);
            failure = at_element(std::move(failure), &index, *graph);
          }
          out.failures.push_back({i, std::move(failure)});
          write_placeholder(out, i, counts, texts);
        }
      }
      out.index.swap(in.index);
      return;
    }
    DynValue holder;
    for (std::uint32_t i = 0; i < n; ++i) {
      DynIndex index;
      auto fail = [&](FailureRef failure, bool attach) {
        if (attach && indexed) {
          index = in.index.get(i);
          failure = at_element(std::move(failure), &index, *graph);
        }
        out.failures.push_back({i, std::move(failure)});
        write_placeholder(out, i, counts, texts);
      };
      if (selection) selection[kept++] = static_cast<std::uint16_t>(i);
      if (!in.failures.empty()) {
        if (const FailureRef* f = failed.at(i)) {
          fail(*f, false);
          continue;
        }
      }
      std::string_view subject;
      if (all_valid || (typed && in.values.valid(i))) {
        subject = cells[i];
      } else {
        holder = in.values.get(i);
        auto text = value_string_get(holder, label);
        if (!text.ok()) {
          fail(std::move(text).error(), true);
          continue;
        }
        subject = text.value();
      }
      bool stopped = false;
      for (std::size_t a = 0; a < arguments.size() && !stopped; ++a) {
        if (!arguments[a].constant && indexed) index = in.index.get(i);
        Answer answer = arguments[a].at(*graph, indexed ? &index : nullptr);
        switch (answer.said) {
          case Answer::Said::Text:
            argument_texts[a] = answer.text;
            break;
          case Answer::Said::Dropped:
            --kept;
            write_placeholder(out, i, counts, texts);
            stopped = true;
            break;
          case Answer::Said::Failed:
            fail(std::move(answer.failure), answer.attach);
            stopped = true;
            break;
        }
      }
      if (stopped) continue;
      ResultOf<kShape> result{};
      if (!rule.apply(subject, argument_texts, result, store, failure)) {
        fail(std::move(failure), true);
        continue;
      }
      if constexpr (kShape == Shape::Test) {
        out.masks[i] = result;
      } else if constexpr (kShape == Shape::Length) {
        counts[i] = result;
      } else if (texts) {
        texts[i] = result;
      } else {
        out.values.push(value_string_with_string(holder, std::string(result)));
      }
    }
    if (selection && kept != n) out.select(kept);
    out.index.swap(in.index);
  }

  // The texts of literal arguments that every element shares; false when any
  // argument is keyed or does not answer a text.
  bool constant_texts(std::string_view* into) const {
    for (std::size_t a = 0; a < arguments.size(); ++a) {
      if (!arguments[a].constant || arguments[a].constant->said != Answer::Said::Text) return false;
      into[a] = arguments[a].constant->text;
    }
    return true;
  }

  static void write_placeholder(LaneBatch& out, std::uint32_t i, std::int64_t* counts, std::string_view* texts) {
    if constexpr (kShape == Shape::Test) out.masks[i] = 0;
    else if constexpr (kShape == Shape::Length) counts[i] = 0;
    else if (texts) texts[i] = {};
    else out.values.push_placeholder();
  }
};

template <OperationId Id, class Rule, bool Filtering>
EvalResult bind_string(const EvalContext& c, const OperationPayload& payload, DynLane input,
                       const EvaluatedOperands& o) {
  using L = LaneKind;
  StringKernel<Rule> kernel{&c.graph, operation_row(Id).label, Rule{}, {}};
  if constexpr (requires { kernel.rule.width; }) kernel.rule.width = payload.count;
  if constexpr (requires { kernel.rule.start; }) {
    kernel.rule.start = payload.count;
    kernel.rule.end = payload.size;
  }
  if constexpr (Rule::kArguments >= 1) kernel.arguments.emplace_back(o.value, kernel.label);
  if constexpr (Rule::kArguments == 2) kernel.arguments.emplace_back(o.second, kernel.label);
  if constexpr (Rule::kShape == Shape::Test)
    return bind_binary<StringKernel<Rule>, L::IndexedValue, L::IndexedMask, L::BareValue, L::BareMask, Filtering>(
        std::move(input), std::move(kernel));
  else
    return bind_binary<StringKernel<Rule>, L::IndexedValue, L::IndexedValue, L::BareValue, L::BareValue, Filtering>(
        std::move(input), std::move(kernel));
}

// Split: each text cut at every occurrence of the delimiter (left to right,
// without overlap, empty pieces kept), the pieces as children at positions 0,
// 1, 2, ... A text borrowed from the record gives pieces that borrow from it.
struct SplitExpander {
  static constexpr bool kUniqueChildren = true;
  const GraphState* graph;
  TextArgument delimiter;

  void operator()(const DynIndex* index, const DynValue& value, Expansion& out) {
    auto attached = [&](FailureRef failure) { return at_element(std::move(failure), index, *graph); };
    auto text = value_string_get(value, "Split");
    if (!text.ok()) return out.fail(attached(std::move(text).error()));
    Answer answer = delimiter.at(*graph, index);
    if (answer.said == Answer::Said::Dropped) return;
    if (answer.said == Answer::Said::Failed)
      return out.fail(answer.attach ? attached(std::move(answer.failure)) : std::move(answer.failure));
    if (answer.text.empty()) return out.fail(attached(new_failure<EmptySplitDelimiterCause>("Split")));
    const std::string_view subject = text.value(), cut = answer.text;
    const bool borrow = value.role() == ValueRole::Scalar && value.borrows();
    std::uint64_t position = 0;
    auto add = [&](std::string_view piece) {
      out.add(DynIndex::positional(position++),
              borrow ? DynValue::scalar_text(piece) : value_string_with_string(value, std::string(piece)));
    };
    std::size_t from = 0;
    for (std::size_t at; (at = subject.find(cut, from)) != std::string_view::npos; from = at + cut.size())
      add(subject.substr(from, at - from));
    add(subject.substr(from));
  }
};

EvalResult bind_split(const EvalContext& c, const OperationPayload&, DynLane input, const EvaluatedOperands& o) {
  using L = LaneKind;
  SplitExpander split{&c.graph, TextArgument(o.value, "Split")};
  if (is_indexed(input.kind()))
    return bind_expanding_operation<L::IndexedValue>(std::move(input), c.graph, std::move(split), ExpansionOrder::Kept);
  return bind_expanding_operation<L::BareValue>(std::move(input), c.graph, std::move(split), ExpansionOrder::Kept);
}

template <OperationId Id, class Rule>
constexpr std::array<ApplyFn, 2> apply_of() {
  return {&bind_string<Id, Rule, false>, &bind_string<Id, Rule, true>};
}

}  // namespace

std::array<ApplyFn, 2> string_apply(OperationId id) {
  using Id = OperationId;
  switch (id) {
    case Id::StartsWith:
      return apply_of<Id::StartsWith, Tested<&text_starts_with>>();
    case Id::EndsWith:
      return apply_of<Id::EndsWith, Tested<&text_ends_with>>();
    case Id::Contains:
      return apply_of<Id::Contains, Tested<&text_contains>>();
    case Id::Matches:
      return apply_of<Id::Matches, Matches>();
    case Id::Length:
      return apply_of<Id::Length, Length>();
    case Id::Trim:
      return apply_of<Id::Trim, PartOf<&text_trim>>();
    case Id::TrimStart:
      return apply_of<Id::TrimStart, PartOf<&text_trim_start>>();
    case Id::TrimEnd:
      return apply_of<Id::TrimEnd, PartOf<&text_trim_end>>();
    case Id::Lowercase:
      return apply_of<Id::Lowercase, Written<&text_lowercase>>();
    case Id::Uppercase:
      return apply_of<Id::Uppercase, Written<&text_uppercase>>();
    case Id::Reverse:
      return apply_of<Id::Reverse, Written<&text_reverse>>();
    case Id::Slice:
      return apply_of<Id::Slice, Slice>();
    case Id::StripPrefix:
      return apply_of<Id::StripPrefix, Stripped<&text_strip_prefix>>();
    case Id::StripSuffix:
      return apply_of<Id::StripSuffix, Stripped<&text_strip_suffix>>();
    case Id::Replace:
      return apply_of<Id::Replace, Replaced<&text_replace_first>>();
    case Id::ReplaceAll:
      return apply_of<Id::ReplaceAll, Replaced<&text_replace_all>>();
    case Id::PadStart:
      return apply_of<Id::PadStart, Pad<true>>();
    case Id::PadEnd:
      return apply_of<Id::PadEnd, Pad<false>>();
    case Id::Split:
      return {&bind_split, &bind_split};
    default:
      return {};
  }
}

}  // namespace rozodudo::query
