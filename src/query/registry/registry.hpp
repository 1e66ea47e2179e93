#pragma once
// The operation registry: the catalogue of operations by name, each entry with
// its kernels in the order resolution tries them. A kernel is declarative (its
// receiver, argument and output templates) plus the capture callback that
// appends the operation. Built once per process and read without locks.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "query/dynamic/argument.hpp"
#include "query/operations/operation.hpp"
#include "query/registry/template.hpp"

namespace rozodudo::query {

struct KernelDescriptor;

// Builds the new expression handle; its checks are invariants, never failures.
using CaptureCallback = DynExpressionHandle (*)(const KernelDescriptor& kernel, const DynExpressionHandle& receiver,
                                                std::span<const CallArgument> arguments, LaneDescriptor output);

struct KernelDescriptor {
  OutputTemplate output;
  LaneTemplate receiver;
  std::vector<ArgumentSpec> arguments;
  CaptureCallback capture = nullptr;
  OperationId operation = OperationId::Attribute;  // the row the capture reads
};

struct CatalogueEntry {
  std::string_view name;
  std::vector<KernelDescriptor> kernels;
};

struct Registry {
  std::vector<CatalogueEntry> catalogue;
};

// The process-wide registry, built by the first caller.
const Registry& ensure_registry();
Registry build_registry();

struct Resolution {
  LaneDescriptor output;
  const KernelDescriptor* kernel = nullptr;
  bool lifted = false;  // fitted on the payload of the receiver's group layer
};

// The first kernel, across every entry of the name in catalogue order, whose
// templates fit; a grouped receiver that nothing fits is retried on its payload
// and the output wrapped in the same group layer.
std::optional<Resolution> resolve_kernel(const Registry& registry, std::string_view name,
                                         const LaneDescriptor& receiver, std::span<const ArgumentDescriptor> arguments);

// Resolves and captures; OperationNotApplicable ("dynamic invocation") when
// nothing fits.
Result<DynExpressionHandle, FailureRef> invoke_dynamic(const DynExpressionHandle& receiver, std::string_view name,
                                                       std::span<const CallArgument> arguments);
Result<DynExpressionHandle, FailureRef> invoke_dynamic(const Registry& registry, const DynExpressionHandle& receiver,
                                                       std::string_view name,
                                                       std::span<const CallArgument> arguments);

// The failure of a call that no kernel fits.
FailureRef operation_not_applicable(std::string_view name, const LaneDescriptor& receiver,
                                    std::vector<ArgumentDescriptor> arguments);

// The entity kind a receiver's elements are (0 node, 1 edge, 2 group): the
// domain its values refer to, else its index, through group layers and down
// expanded indices to the child. Any other domain is a broken invariant.
std::uint8_t select_entity_domain(const LaneDescriptor& receiver);

// The grouped handle of an operation applied inside the groups of `handle`
// (a grouped expression), with the registry's output descriptor.
DynExpressionHandle lift_grouped_operation(const DynExpressionHandle& handle, NodeTypeKey key, OperationPayload payload,
                                           LaneKind kind, Arity arity, LaneDescriptor descriptor);

// The generic capture callback, driven by the kernel's operation row.
DynExpressionHandle capture_operation(const KernelDescriptor& kernel, const DynExpressionHandle& receiver,
                                      std::span<const CallArgument> arguments, LaneDescriptor output);

}  // namespace rozodudo::query
