/*
 * Turns the addresses of a sparse subject into a span of chunks and presence bits, so that a key
 * can be evaluated for those entities alone. A lane is read ahead while it stays sparse and is
 * returned with its batches replayed; a held layer gives its member addresses directly. Both end
 * in `NarrowedSpan::narrow`, which decides. The span points into the vectors of its
 * `NarrowedSpan`, which must therefore outlive each context using it and stay unchanged meanwhile.
 */
#include "query/grouping/narrowed.hpp"

#include <algorithm>

#include "query/graph/presence_stream.hpp"
#include "query/operations/lanes/stage.hpp"

namespace rozodudo::query {
namespace {

// At most one entity in this many of its kind: the key is then cheaper read
// for the subject's entities alone than over every one and passed over.
constexpr std::uint64_t kSparse = 16;

// Domains without entities of their own give none, which rules out narrowing.
std::optional<EntityKind> entity_kind(IndexDomain domain) {
  if (domain == IndexDomain::Node) return EntityKind::Node;
  if (domain == IndexDomain::Edge) return EntityKind::Edge;
  if (domain == IndexDomain::Group) return EntityKind::Group;
  return std::nullopt;
}

// What was read ahead, then the rest of the lane.
template <class E>
class ReadAheadStream final : public LaneStream<E> {
 public:
  ReadAheadStream(std::vector<LaneBatch> read, StreamBox<E> rest) : read_(std::move(read)), rest_(std::move(rest)) {}
  bool next_batch(LaneBatch& out, std::size_t capacity) override {
    // The batches read ahead come first, which preserves the subject's order. `rest_` is null when
    // the read-ahead reached the end of the lane.
    if (read_.next_batch(out, capacity)) return true;
    return rest_ && rest_->next_batch(out, capacity);
  }
  SizeHint size_hint() const override {
    SizeHint hint = read_.size_hint();
    if (!rest_) return hint;
    const SizeHint more = rest_->size_hint();
    hint.lower += more.lower;
    // An upper bound needs one from both parts: 300 read and at most 50 to come give 350, while an
    // unbounded rest leaves none.
    hint.upper = hint.upper && more.upper ? std::optional<std::uint64_t>(*hint.upper + *more.upper) : std::nullopt;
    return hint;
  }

 private:
  ReplayStream<E> read_;
  StreamBox<E> rest_;
};

// The entities the key would read otherwise: the run's, or the whole kind's.
std::uint64_t entities_against(const GraphState& graph, EntityKind kind, const ChunkSpan* within) {
  // A run is counted by its presence words, so one of another kind, without such words or with
  // `entities` set falls back to the whole kind.
  if (!within || within->kind != kind || !within->presence || within->entities) return count_entities(graph, kind);
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < within->count; ++i) n += presence_count(within->presence[i]);
  return n;
}

}  // namespace

// 100 addresses pass against 1600 entities and are refused against 1599. Repeated addresses count
// towards this test but set a single bit. A refusal leaves a span found earlier in place.
const ChunkSpan* NarrowedSpan::narrow(std::vector<std::uint32_t> addresses, IndexDomain domain, const GraphState& graph,
                                      const ErasedNode& key, const ChunkSpan* within) {
  const std::optional<EntityKind> kind = entity_kind(domain);
  // A key drawn at random draws for every entity, whatever the subject holds.
  if (!kind || key.any_child_flag() || !key.splits_by_address(*kind) ||
      addresses.size() * kSparse > entities_against(graph, *kind, within))
    return nullptr;
  // Brings the addresses of one chunk together; the loop compares with the last chunk alone and
  // would otherwise list a chunk twice.
  std::sort(addresses.begin(), addresses.end());
  chunks_.clear();
  presence_.clear();
  for (const std::uint32_t a : addresses) {
    if (chunks_.empty() || chunks_.back() != chunk_number_of(a)) {
      chunks_.push_back(chunk_number_of(a));
      presence_.emplace_back();
    }
    // A chunk covers 256 addresses in four words of 64 bits. Address 1000 lies in chunk 3 at slot
    // 232, which is word 3, bit 40.
    presence_.back().words[(a >> 6) & 3] |= std::uint64_t{1} << (a & 63);
  }
  // An empty run still narrows, to nothing.
  static constexpr std::uint32_t kNoChunk = 0;
  // Filled after the loop, since growing the vectors could move the storage that the span points
  // to.
  ChunkSpan& span = span_.emplace();
  span.kind = *kind;
  // An empty run gets a real pointer with a count of zero; the array is static, so it outlives the
  // call.
  span.chunks = chunks_.empty() ? &kNoChunk : chunks_.data();
  span.count = chunks_.size();
  span.presence = presence_.data();
  if (!chunks_.empty()) {
    // Bounds rounded to whole chunks: chunks 3 to 5 give 768 up to, but not including, 1536.
    span.first_address = chunks_.front() << 8;
    span.end_address = (chunks_.back() << 8) + 256;
  }
  return &span;
}

// Reading stops at the first batch that rules narrowing out, so a dense subject is held at most
// one batch past the limit.
DynLane read_ahead_narrowing(DynLane subject, const GraphState& graph, const ErasedNode& key, NarrowedSpan& out,
                             const ChunkSpan* within) {
  if (!is_indexed(subject.kind()) || !is_multiple(subject.arity()) || key.any_child_flag()) return subject;
  return with_lane_kind(subject.kind(), [&]<LaneKind K>() -> DynLane {
    if constexpr (!LaneTraits<K>::indexed) {
      return std::move(subject);
    } else {
      return with_multiple_arity(subject.arity(), [&]<Arity A>() -> DynLane {
        auto stream = std::move(subject).template unwrap<K, A>();
        std::vector<LaneBatch> read;
        std::vector<std::uint32_t> addresses;
        std::optional<IndexDomain> domain;
        std::uint64_t limit = 0;
        bool sparse = true;
        LaneBatch batch;
        while (sparse && stream->next_batch(batch, kBatch)) {
          const IndexColumn& index = batch.index;
          // Each element needs a single address in one common domain; a batch that breaks this
          // ends the attempt.
          if (!index.addressed() || index.size() != batch.size || (domain && *domain != index.domain())) {
            sparse = false;
          } else if (!domain) {
            domain = index.domain();
            const std::optional<EntityKind> kind = entity_kind(*domain);
            sparse = kind && key.splits_by_address(*kind);
            // Rounds down in agreement with the test in `narrow`: 1000 entities allow 62
            // addresses, as 62 * 16 is 992.
            if (sparse) limit = entities_against(graph, *kind, within) / kSparse;
          }
          if (sparse) {
            for (std::uint32_t k = 0; k < batch.count(); ++k) addresses.push_back(index.addresses()[batch.position(k)]);
            sparse = addresses.size() <= limit;
          }
          // Kept even when this batch ended the attempt, because its elements are already gone
          // from the stream.
          read.push_back(std::move(batch));
          batch = LaneBatch();
        }
        // Still sparse here means that the stream ran out, so `addresses` covers the whole
        // subject. A partial list would make the key skip entities that the subject holds.
        if (sparse) {
          // An empty subject narrows the key's own kind to nothing.
          if (!domain)
            for (EntityKind kind : {EntityKind::Node, EntityKind::Edge, EntityKind::Group})
              if (!domain && key.splits_by_address(kind)) domain = static_cast<IndexDomain>(static_cast<int>(kind) + 1);
          if (domain) out.narrow(std::move(addresses), *domain, graph, key, within);
          stream.reset();
        }
        return DynLane::make<K, A>(
            StreamBox<ElementOf<K>>(std::make_unique<ReadAheadStream<ElementOf<K>>>(std::move(read), std::move(stream))));
      });
    }
  });
}

void narrow_to_members(const GroupingLayer& layer, const GraphState& graph, const ErasedNode& key, NarrowedSpan& out) {
  const GroupingLayer* innermost = &layer;
  while (innermost->inner) innermost = innermost->inner.get();
  const HeldLane& members = innermost->members;
  // Pairs carry two addresses per member, and a count that differs from the members' would leave
  // some out; neither can narrow.
  if (!members.addressed() || members.paired() || members.addresses().size() != members.size()) return;
  // Passes a copy for `narrow` to sort, leaving the layer's own order untouched. With no run
  // given, the members are judged against the whole kind.
  out.narrow(members.addresses(), members.address_domain(), graph, key);
}

}  // namespace rozodudo::query
