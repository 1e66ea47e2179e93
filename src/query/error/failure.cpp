#include "query/error/failure.hpp"

namespace rozodudo::query {

std::optional<std::string> Diagnostic::hint() const {
  std::string_view text = failure_kind_hint(code());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

void Failure::write_text(std::string& out) const {
  out += "operation `";
  out += operation_;
  if (element_) {
    out += "` failed at element `";
    display_dyn_index(*element_, out);
    out += "`: ";
  } else {
    out += "` failed: ";
  }
  cause_->write_message(out);
  if (auto hint = cause_->hint()) {
    out += "\nhelp: ";
    out += *hint;
  }
}

std::string Failure::text() const {
  std::string out;
  write_text(out);
  return out;
}

QuorvelError box_failure_payload(FailureRef failure) {
  return QuorvelError(quorvel_error::QueryFailure{std::move(failure)});
}

FailureRef failure_with_element(const FailureRef& failure, DynIndexOwned element) {
  return std::make_shared<const Failure>(failure->operation(),
                                         std::make_shared<const DynIndexOwned>(std::move(element)),
                                         failure->shared_cause());
}

}  // namespace rozodudo::query
