// The merged ops of generation v100: op classes that each take the place of a whole TensorFlow
// sub-graph the op list otherwise holds as many ops. The driver's merge step walks
// `merged_classes()`; every class answers the same four questions (where a sub-graph begins,
// which ops it holds, the merged op, its set-up).
#pragma once

#include <array>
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

// ---- PReLU ----

// A member pattern of a PReLU scope: `str` is its regular expression (a scope word "prelu" with
// optional digits, any letter case, matched from the first character), `member` the word after
// the scope that the hand-written matcher looks for.
struct PreluPattern {
    std::string_view str;
    std::string_view member;
};

// The three-segment table of one alpha: alpha x below 0, x from 0 on, coefficients from the
// constant term upward.
struct PreluFit {
    std::array<double, ops::MACLARIN_SPAN_LEN> span{};
    std::array<std::array<double, ops::MACLARIN_PARA_LEN>, 3> p_value{};
    // The record the polynomial builder takes; it views this fit, which must outlive it.
    ops::FitRecord record() const;
};

// The PReLU of one name scope (its last component prelu with optional digits, any letter case),
// in the form that transposes the NCHW data to NHWC around the Mul by alpha: one op that
// evaluates x from 0 on and alpha x below, one polynomial command per data plane.
class OpsPrelu : public OpsBase {
public:
    static const OpTraits TRAITS;

    static constexpr std::array<std::string_view, 4> PRELU_OPS_TYPE{"Relu", "Mul", "Add", "Neg"};
    static constexpr PreluPattern ALPHA_PATTERN_STR{R"(((?:^prelu|.*/prelu)\d*)/alpha\b)", "alpha"};
    static constexpr PreluPattern BEGIN_PATTERN_STR{R"(((?:^prelu|.*/prelu)\d*)/Neg\b)", "Neg"};
    static constexpr PreluPattern END_PATTERN_STR{R"(((?:^prelu|.*/prelu)\d*)/add\b)", "add"};
    static constexpr PreluPattern TRANSPOSE_PATTERN_STR{R"(((?:^prelu|.*/prelu)\d*)/transpose\b)", "transpose"};
    static constexpr PreluPattern RELU_PATTERN_STR{R"(((?:^prelu|.*/prelu)\d*)/Relu_1\b)", "Relu_1"};
    // The members of one scope: the merge name, its regular-expression characters escaped, in
    // place of %s.
    static constexpr std::string_view MERGE_PATTERN_STR = R"((%s\b))";
    // The data is NCHW: the Mul reads it transposed to NHWC and the second Transpose turns the
    // product back.
    static constexpr std::array<int64_t, 4> TO_NHWC_PERM{0, 2, 3, 1};
    static constexpr std::array<int64_t, 4> TO_NCHW_PERM{0, 3, 1, 2};

    // The scope path `pattern` captures at the start of `name`, letter case ignored, in the
    // name's own case; empty when the name does not fit.
    static std::string _match_op(const PreluPattern& pattern, const std::string& name);
    // Whether `name` belongs to the scope `merge_name`: it starts with it, letter case ignored,
    // at a word boundary.
    static bool _is_member(const std::string& merge_name, const std::string& name);
    // The merge name of the PReLU whose Neg `op` is; empty when it is none.
    static std::string match_begin_op(const OpsBase& op);
    // The members of the scope: alpha, Neg, Relu_1, the others, add last; empty when the
    // sub-graph is not one this op computes. The alpha and Neg shapes must be known.
    static std::vector<OpsBase*> get_material_ops(const std::string& merge_name,
                                                       const std::vector<OpsBase*>& ops_list);

    OpsPrelu(std::string name, AttrMap attrs, CompileContext& ctx);

    using OpsBase::init;
    // Takes the place of the members get_material_ops listed; they stay in the order.
    void init(const std::vector<OpsBase*>& material_ops);
    bool gen_shape() override;
    void _calc_common_addr(bool need_append) override;
    // The table of one alpha; its outer break points are the largest values of the hardware
    // float format (the 65500 of the binary16 format rounds to its largest value).
    PreluFit _gen_maclaurin_para(double mul_value) const;

    OpsBase* alpha_op() const { return alpha_op_; }
    OpsBase* begin_op() const { return begin_op_; }

private:
    OpsBase* alpha_op_ = nullptr;
    OpsBase* begin_op_ = nullptr;
};
// The PReLU's entry: the merged op answers to the name of the add whose result it carries.
template <>
MergedClass merged_class<OpsPrelu>();

// ---- Dilated convolution ----

namespace dilated {
struct Axis;
}

// A dilated convolution as TensorFlow builds it: SpaceToBatchND, the convolution and
// BatchToSpaceND under one scope (with the ExpandDims and Squeeze of a one-dimensional one),
// taken as one convolution with the dilation and padding those ops express.
class OpsDilatedConv2D : public ops::OpsConv2DBase {
public:
    static const OpTraits TRAITS;

    // Name suffixes of the members, each appended to the merge name.
    static constexpr std::array<std::string_view, 4> DILATED_CONV2D_MERGED_NAMES{
        "SpaceToBatchND/block_shape", "SpaceToBatchND/paddings", "BatchToSpaceND/block_shape", "BatchToSpaceND/crops"};
    static constexpr std::array<std::string_view, 5> CONV1D_MERGED_NAMES{
        "conv1d/ExpandDims/dim", "conv1d/ExpandDims", "conv1d/ExpandDims_1/dim", "conv1d/ExpandDims_1", "conv1d/Squeeze"};
    static constexpr std::string_view CONV2D_OP_MERGED_NAME = "Conv2D";
    static constexpr std::string_view CONV2D_OP_CONV1D_MERGED_NAME = "conv1d/Conv2D";
    static constexpr std::string_view SPACE_TO_BATCH_ND_OP_MERGED_NAME = "SpaceToBatchND";
    static constexpr std::string_view BATCH_TO_SPACE_ND_OP_MERGED_NAME = "BatchToSpaceND";
    // Matched from the first character, case-sensitive; group 1 is the scope.
    static constexpr std::string_view BEGIN_OP_PATTERN_STR = "(.*)/SpaceToBatchND/block_shape";

    // The members get_material_ops found: the four parameter ops, SpaceToBatchND, BatchToSpaceND
    // and the convolution; the ExpandDims, ExpandDims_1 (each after its axis op, where constant
    // folding left that) and Squeeze of the one-dimensional form, else none. Both empty when the
    // group is not taken.
    struct Material {
        std::vector<OpsBase*> material_ops;
        std::vector<OpsBase*> conv1d_merged_ops;
    };

    // The scope of `op`'s name, followed by "/", when it is a block-shape parameter of a
    // SpaceToBatchND; else empty.
    static std::string match_begin_op(const OpsBase& op);
    // The first op of `ops_list` named `name`; none without one.
    static OpsBase* get_op_by_name(const std::vector<OpsBase*>& ops_list, const std::string& name);
    // The members of the group under `merge_name`; empty when one is missing or when an op
    // that leaves the graph is read by an op outside the group.
    static Material get_material_ops(const std::string& merge_name, const std::vector<OpsBase*>& ops_list);

    OpsDilatedConv2D(std::string name, AttrMap attrs, CompileContext& ctx);

    using OpsBase::init;
    // Takes the place of the group get_material_ops listed. Everything that can refuse the
    // group does so before a link changes.
    void init(const std::vector<OpsBase*>& material_ops, bool conv1d);

private:
    struct Group;
    // The steps of `init`, in its order.
    Group read_group(const std::vector<OpsBase*>& material_ops, bool conv1d) const;
    // The convolution's attributes become the merged op's.
    void read_conv_attrs(Group& group);
    // The dilation, from the block shape.
    void read_dilation(const Group& group);
    // The padding and the spatial axes, from the extents before and after the group.
    void read_padding(Group& group);
    void check_window(const Group& group, const dilated::Axis& axis) const;
    // The merged op takes the group's place in the links.
    void take_links(const Group& group);
    // Its place in the order and its shape.
    void settle(const Group& group);
};
// The dilated convolution's entry: the merged op answers to the name of the op whose result it
// carries: the BatchToSpaceND, or in the one-dimensional form the convolution.
template <>
MergedClass merged_class<OpsDilatedConv2D>();

}  // namespace velkor::v100::blendkit
