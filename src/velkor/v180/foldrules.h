// Pattern fusion rules of generation v180: each rule matches a small sub-graph of the op list
// and replaces it with one fused op, or rewrites the matched op in place.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "velkor/v150/layerset.h"

namespace velkor::v180::foldrules {

using v150::layerset::OpArena;
using v150::layerset::OpsBase;
using v150::layerset::OpContext;
using v150::layerset::RefManager;

// Where the ops of a long op list stand while one rule's matches are replaced, so that a match
// costs neither a search of the list nor a shift of every op behind it: a list of 40,000 ops
// fused 10,000 times cost the square of its length. A place is found by lookup and checked
// against the list before it is trusted (a list edited another way only costs a new index);
// an op taken out leaves a hole (null) that a fused op fills or `close_holes` removes.
class OpPlaces {
public:
    explicit OpPlaces(std::vector<OpsBase*>& list) : list_(list) {}
    // The holes go whichever way the pass ends, an error included.
    ~OpPlaces() { close_holes(); }
    OpPlaces(const OpPlaces&) = delete;
    OpPlaces& operator=(const OpPlaces&) = delete;

    // The place of `op`, or none when it is not in the list.
    std::optional<size_t> find(const OpsBase* op);
    // `op` where `at` is (a hole, or an op taken out by this call).
    void put(size_t at, OpsBase* op);
    // The op at `at` out, its place left a hole.
    void take_out(size_t at);
    // `op` in before `at`: every op behind it moves.
    void insert(size_t at, OpsBase* op);
    // The list without holes; the places are found anew.
    void close_holes();
    bool has_holes() const { return holes_; }

private:
    void index_list();

    std::vector<OpsBase*>& list_;
    // Kept by uid: a lookup by the op's address in a map of 40,000 ops missed the cache on most
    // finds.
    v150::layerset::OpMap<size_t> at_;
    bool holes_ = false;
};

// What a rule may touch while it replaces a match: the op list it edits in place, the
// compile's op context, and the arena that owns the fused op it builds. With `places`, the
// list may hold holes until the caller closes them after the rule's matches; without, each
// edit is made in the list at once.
struct FoldContext {
    std::vector<OpsBase*>& graph_ops;
    OpContext& ctx;
    OpArena& arena;
    OpPlaces* places = nullptr;
};

// A pattern: an op type ("*" for any op), or one or more types joined by "|" over the
// patterns of the op's inputs, in input order.
struct Pattern {
    std::string types;
    std::vector<Pattern> inputs;
    bool is_leaf = true;

    static Pattern any() { return {"*", {}, true}; }
    static Pattern leaf(std::string type) { return {std::move(type), {}, true}; }
    static Pattern node(std::string types, std::vector<Pattern> inputs) {
        return {std::move(types), std::move(inputs), false};
    }
};

// A rule checks its whole match before it changes anything: a refused match, and an error,
// leave the op list and every link as they were.
class FoldBase {
public:
    virtual ~FoldBase() = default;
    virtual const Pattern& pattern() const = 0;
    // Builds the op that takes `match_op`'s place (in `context.arena`) and splices it into
    // `context.graph_ops`; nullptr when the rule declines the match.
    virtual OpsBase* replace_func(const FoldContext& context, OpsBase* match_op) const = 0;
};

// A BiasAdd folded into the MatMul or convolution that produces its data: one op of
// `fused_op_type` reads the producer's data and weights and the bias, under the BiasAdd's name.
class FoldBiasAdd : public FoldBase {
public:
    const Pattern& pattern() const override { return pattern_; }
    OpsBase* replace_func(const FoldContext& context, OpsBase* match_op) const override;

protected:
    // `weights_prepared`: the producer's weights must be known at compile time.
    // `records_inner_ops`: the fused op lists the producer it folded (generation v180).
    FoldBiasAdd(const char* producer_type, const char* fused_op_type, bool weights_prepared, bool records_inner_ops);

private:
    Pattern pattern_;
    const char* fused_op_type_;
    bool weights_prepared_;
    bool records_inner_ops_;
};

class FoldMatMulBiasAdd : public FoldBiasAdd {
public:
    explicit FoldMatMulBiasAdd(bool records_inner_ops = true)
        : FoldBiasAdd("MatMul", "MatMulBiasAdd", true, records_inner_ops) {}
};
class FoldConv2DBiasAdd : public FoldBiasAdd {
public:
    explicit FoldConv2DBiasAdd(bool records_inner_ops = true)
        : FoldBiasAdd("Conv2D", "Conv2DBiasAdd", false, records_inner_ops) {}
};
class FoldDepthwiseConv2dBiasAdd : public FoldBiasAdd {
public:
    explicit FoldDepthwiseConv2dBiasAdd(bool records_inner_ops = true)
        : FoldBiasAdd("DepthwiseConv2dNative", "DepthwiseConv2dBiasAdd", false, records_inner_ops) {}
};

// SpaceToBatchND -> convolution -> BatchToSpaceND as one convolution with the block shape as
// its dilations, under the BatchToSpaceND's name. "SAME" when the chain's output times the
// stride is its input, in height and width, else "VALID". A chain that no dilated convolution
// of that padding computes, or one the NPU's commands cannot run, is refused with an error.
class FoldDilation : public FoldBase {
public:
    const Pattern& pattern() const override { return pattern_; }
    OpsBase* replace_func(const FoldContext& context, OpsBase* match_op) const override;
    // The new convolution with its inputs, outputs, dilations and padding; changes no other op.
    OpsBase* _gen_fused_op_func(OpsBase* match_op, OpContext& ctx, OpArena& arena) const;

protected:
    explicit FoldDilation(const char* conv_type);

private:
    Pattern pattern_;
    const char* conv_type_;
};

class FoldConv2dDilation : public FoldDilation {
public:
    FoldConv2dDilation() : FoldDilation("Conv2D") {}
};
class FoldDepthwiseConv2dDilation : public FoldDilation {
public:
    FoldDepthwiseConv2dDilation() : FoldDilation("DepthwiseConv2dNative") {}
};

// A FusedBatchNorm's gamma, beta, mean and variance as a scale and an offset: the batch norm
// reads data, scale, offset, and the mean and variance leave the op list. A parameter that
// another op also reads is rewritten as a copy.
class FoldFusedBatchNorm : public FoldBase {
public:
    const Pattern& pattern() const override { return pattern_; }
    OpsBase* replace_func(const FoldContext& context, OpsBase* match_op) const override;

private:
    Pattern pattern_ = Pattern::node("FusedBatchNorm", {Pattern::any(), Pattern::any(), Pattern::any(),
                                                         Pattern::any(), Pattern::any()});
};

// The rules the driver applies, in order: bias adds behind MatMul, Conv2D and
// DepthwiseConv2dNative, the two dilation chains, then batch norms.
const std::vector<const FoldBase*>& fold_class_list();

}  // namespace velkor::v180::foldrules
