/*
 * Resolves a named operation on a lane to a kernel and captures it into a new expression.
 * invoke_dynamic() describes the call's arguments, resolve_kernel() matches them and the receiver
 * against the kernels' templates, and the chosen kernel's callback receives the original arguments
 * with the computed output descriptor. When nothing fits, the same descriptors go into the
 * failure.
 */
#include "query/registry/registry.hpp"

#include <mutex>

#include "core/lasting.hpp"
#include "query/error/causes.hpp"
#include "query/grouping/exits.hpp"
#include "query/registry/unify.hpp"

namespace rozodudo::query {
namespace {

// Owns its copies of the name and the descriptors, so the message can be written after the failed
// call has returned.
struct OperationNotApplicablePayload {
  static constexpr FailureKindCode code = FailureKindCode::OperationNotApplicable;
  static constexpr std::string_view type_name = "OperationNotApplicable";
  std::string method;
  LaneDescriptor input;
  std::vector<ArgumentDescriptor> arguments;

  void write_message(std::string& out) const {
    out += "operation `";
    out += method;
    out += "` is not applicable to ";
    describe_lane(input, out);
    if (arguments.empty()) {
      out += " without arguments";
      return;
    }
    out += " with arguments ";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      if (i != 0) out += ", ";
      write_argument_descriptor(arguments[i], out);
    }
  }
};

}  // namespace

FailureRef operation_not_applicable(std::string_view name, const LaneDescriptor& receiver,
                                    std::vector<ArgumentDescriptor> arguments) {
  return new_failure<Cause<OperationNotApplicablePayload>>("dynamic invocation", std::string(name), receiver,
                                                          std::move(arguments));
}

const Registry& ensure_registry() {
  // A function-local static is initialised once even when several threads arrive together; later
  // calls just read it.
  static const Lasting<Registry> registry(build_registry());
  return *registry;
}

std::optional<Resolution> resolve_kernel(const Registry& registry, std::string_view name,
                                         const LaneDescriptor& receiver,
                                         std::span<const ArgumentDescriptor> arguments) {
  for (const CatalogueEntry& entry : registry.catalogue) {
    if (entry.name.size() != name.size() || entry.name != name) continue;
    for (const KernelDescriptor& kernel : entry.kernels) {
      if (kernel.arguments.size() != arguments.size()) continue;
      // A fresh environment per kernel keeps the bindings of a failed attempt out of the next one.
      // Within a kernel the receiver is unified first, and the arguments then share its
      // environment from left to right.
      BindingEnvironment env;
      if (!unify_lane(kernel.receiver, receiver, env)) continue;
      bool fits = true;
      for (std::size_t i = 0; fits && i < arguments.size(); ++i) fits = match_argument(kernel.arguments[i], arguments[i], env);
      if (!fits) continue;
      // The kernel pointer refers into the registry's vectors, so the registry must outlive the
      // Resolution and stay unmodified.
      return Resolution{instantiate_output(kernel.output, env), &kernel};
    }
  }
  if (receiver.is_group()) {
    // Reached after the grouped receiver itself fitted nothing. Layers are peeled one per
    // recursion and put back on the way out: under two group layers, a kernel that fits the bare
    // lane gets its output wrapped twice.
    if (auto inner = resolve_kernel(registry, name, receiver.payload(), arguments)) {
      inner->output = LaneDescriptor::group(receiver.member(), receiver.key(), std::move(inner->output));
      inner->lifted = true;
      return inner;
    }
  }
  return std::nullopt;
}

Result<DynExpressionHandle, FailureRef> invoke_dynamic(const Registry& registry, const DynExpressionHandle& receiver,
                                                       std::string_view name,
                                                       std::span<const CallArgument> arguments) {
  std::vector<ArgumentDescriptor> descriptors;
  descriptors.reserve(arguments.size());
  for (const CallArgument& argument : arguments) descriptors.push_back(describe_call_argument(argument));
  auto resolution = resolve_kernel(registry, name, receiver.state(), descriptors);
  if (!resolution) return Err{operation_not_applicable(name, receiver.state(), std::move(descriptors))};
  const KernelDescriptor& kernel = *resolution->kernel;
  // Inside groups: the operations of the table and group_by; captures of
  // their own are not lifted.
  if (resolution->lifted && kernel.capture != &capture_operation && name != "group_by" &&
      !applies_below_outer_layer(kernel))
    return Err{operation_not_applicable(name, receiver.state(), std::move(descriptors))};
  // The refusals must come before this point, as the callback returns a plain handle and has no
  // failure result.
  return kernel.capture(kernel, receiver, arguments, std::move(resolution->output));
}

Result<DynExpressionHandle, FailureRef> invoke_dynamic(const DynExpressionHandle& receiver, std::string_view name,
                                                       std::span<const CallArgument> arguments) {
  return invoke_dynamic(ensure_registry(), receiver, name, arguments);
}

}  // namespace rozodudo::query
