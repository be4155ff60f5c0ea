// Pattern fusion rules of generation v180: each rule matches a small sub-graph of the op list
// and replaces it with one fused op.
#pragma once

#include <string>
#include <vector>

#include "velkor/v150/layerset.h"

namespace velkor::v180::foldrules {

using v150::layerset::OpArena;
using v150::layerset::OpsBase;
using v150::layerset::RefManager;

// What a rule may touch while it replaces a match: the op list it edits in place, the
// reference book, and the arena that owns the fused op it builds.
struct FoldContext {
    std::vector<OpsBase*>& graph_ops;
    RefManager& aliasbook;
    OpArena& arena;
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

class FoldBase {
public:
    virtual ~FoldBase() = default;
    virtual const Pattern& pattern() const = 0;
    // Builds the op that takes `match_op`'s place (in `context.arena`) and splices it into
    // `context.graph_ops`; nullptr when the rule declines the match.
    virtual OpsBase* replace_func(const FoldContext& context, OpsBase* match_op) const = 0;
};

// A batch norm's scale, offset, mean and variance folded into a multiplier and an addend per
// channel, in the scale and offset constants, or in copies of its own where another op reads
// them too; the batch norm is left with data, multiplier and addend.
class FoldFusedBatchNorm : public FoldBase {
public:
    const Pattern& pattern() const override;
    OpsBase* replace_func(std::vector<OpsBase*>& graph_ops, OpsBase* match_op, RefManager& aliasbook) const override;
};

// The rules the driver applies, in order. The batch-norm fold is the last.
const std::vector<const FoldBase*>& fold_class_list();

}  // namespace velkor::v180::foldrules
