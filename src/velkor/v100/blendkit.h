// The merged ops of generation v100: op classes that each take the place of a whole TensorFlow
// sub-graph the op list otherwise holds as many ops. The driver's merge step walks
// `merged_classes()`; every class answers the same four questions (where a sub-graph begins,
// which ops it holds, the merged op, its set-up).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/common/types.h"
#include "velkor/v100/ops.h"

namespace velkor::v100::blendkit {

using ops::AttrMap;
using ops::CompileContext;
using ops::OpsBase;
using ops::OpTraits;

// One merged op class as the driver's merge step sees it.
struct MergedClass {
    std::string_view type;
    // The merge name of the sub-graph `op` begins; "" when it begins none.
    std::string (*match_begin_op)(const OpsBase& op);
    // The ops of that sub-graph in the class's fixed order; empty when it is incomplete or does not
    // qualify, so that its ops compile one by one.
    std::vector<OpsBase*> (*get_material_ops)(const std::string& merge_name, const std::vector<OpsBase*>& ops_list);
    // Constructs the merged op in the compile's arena and runs its `init` with `material_ops`
    // unchanged; the op takes its place in the order and the links there.
    OpsBase* (*create)(const std::string& merge_name, const std::vector<OpsBase*>& material_ops, CompileContext& ctx);
};

// The entry of class `T`: its class operations, and a merged op named after the merge name with
// no attributes.
template <class T>
MergedClass merged_class() {
    return MergedClass{
        T::TRAITS.type,
        &T::match_begin_op,
        &T::get_material_ops,
        [](const std::string& merge_name, const std::vector<OpsBase*>& material_ops, CompileContext& ctx) -> OpsBase* {
            T* op = ctx.make<T>(merge_name, AttrMap{});
            op->init(material_ops);
            return op;
        },
    };
}

// The merged classes, in the order the driver tries them on each op.
const std::vector<MergedClass>& merged_classes();

// ---- Moments ----

// Merged OP
// merge tensorflow moments
// input: data, mean, indice
// output: mean, variance
class OpsMoments : public OpsBase {
public:
    static const OpTraits TRAITS;
    static constexpr std::string_view PATTERN_STR = R"((.*)(moments|moments_\d+)/sufficient_statistics/Sub)";
    static const std::vector<std::string_view> MOMENTS_MERGED_NAMES;

    static std::string match_begin_op(const OpsBase& op);
    static std::vector<OpsBase*> get_material_ops(const std::string& merge_name, const std::vector<OpsBase*>& ops_list);

    OpsMoments(std::string name, AttrMap attrs, CompileContext& ctx);
    using OpsBase::init;
    // Takes the sub-graph's inputs and results over: placed behind its variance node, with the
    // mean and variance output ops behind it taking the consumers of the two results.
    void init(const std::vector<OpsBase*>& material_ops);
    // No buffer of its own in the op's shape: the output ops carry the results.
    bool gen_shape() override;
    std::vector<OpsBase*> zu_expand_ops() override;
    void _calc_common_addr(bool need_append) override;

    OpsBase* expand_mean_op() const { return expand_mean_op_; }
    OpsBase* expand_var_op() const { return expand_var_op_; }

    // One down-sample step of the reduction chain: the shape after it (none when the step cannot
    // be planned), the reduced runs still to go, its input and output views, and whether it
    // gives the final result.
    struct CalcShape {
        std::optional<Shape> new_shape;
        std::vector<int64_t> new_indices;
        int64_t in_width = 0;
        int64_t in_height = 0;
        int64_t out_width = 0;
        int64_t out_height = 0;
        int64_t is_last_out = 0;
        bool operator==(const CalcShape&) const = default;
    };
    // The data shape as alternating runs of kept and reduced axes, and the positions of the
    // reduced runs.
    static std::pair<Shape, std::vector<int64_t>> simplify(const Shape& raw_shape, const std::vector<int64_t>& raw_indices);
    static CalcShape get_calc_shape(const Shape& shape, const std::vector<int64_t>& indices);

private:
    OpsBase* expand_mean_op_ = nullptr;
    OpsBase* expand_var_op_ = nullptr;
};

// The two results of a merged moments op, shaped by it; they write nothing themselves.
class OpsMomentsResult : public OpsBase {
public:
    // The shape the merged op gives; an input count other than one is a "[BUG] ".
    bool gen_shape(const Shape& shape);
    // The shape stays what the merged op gave.
    bool gen_shape() override { return true; }
    void _calc_common_addr(bool need_append) override {}

protected:
    OpsMomentsResult(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsBase(traits, std::move(name), std::move(attrs), ctx) {}
};

class OpsMomentsMean : public OpsMomentsResult {
public:
    static const OpTraits TRAITS;
    OpsMomentsMean(std::string name, AttrMap attrs, CompileContext& ctx);
};

class OpsMomentsVariance : public OpsMomentsResult {
public:
    static const OpTraits TRAITS;
    OpsMomentsVariance(std::string name, AttrMap attrs, CompileContext& ctx);
};

}  // namespace velkor::v100::blendkit
