// TensorFlow's typing of each op's data inputs, which it checks as a graph is imported: every
// input takes the type its attribute names, inputs of one attribute agree, index inputs are
// int32 or int64, and some have a fixed rank.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "velkor/tf/kernels/kernel.h"

namespace velkor::tf::kernels {

namespace {

struct Arg {
    const char* attr;                   // the type attribute; nullptr: always `type`
    DataType type = DT_INVALID;         // the attribute's default, or the fixed type; DT_INVALID: none
    bool index = false;                 // int32 or int64 only
    int rank = -1;                      // -1: any
    bool at_most = false;               // `rank` bounds the rank from above
    bool repeated = false;              // takes every input the other arguments leave
};

const Arg T{"T"};
const Arg U{"U"};
const Arg Ts{"T", DT_INVALID, false, -1, false, true};
Arg index(const char* attr, int rank, bool at_most = false, DataType fallback = DT_INT32) {
    return {attr, fallback, true, rank, at_most};
}
// TensorFlow wants a scalar axis; a vector of one is taken as it always was here.
const Arg kAxis{nullptr, DT_INT32, true, 1, true};

using Signatures = std::unordered_map<std::string, std::vector<Arg>>;

Signatures make_signatures() {
    Signatures s = {
        {"Identity", {T}},
        {"Cast", {{"SrcT"}}},
        {"Reshape", {T, index("Tshape", 1, true)}},
        {"ExpandDims", {T, index("Tdim", 1, true)}},
        {"Squeeze", {T}},
        {"Transpose", {T, index("Tperm", 1)}},
        {"ConcatV2", {Ts, index("Tidx", 1, true)}},
        {"Concat", {kAxis, Ts}},
        {"Pack", {Ts}},
        {"Unpack", {T}},
        {"Fill", {index("index_type", 1), T}},
        {"Tile", {T, index("Tmultiples", 1)}},
        {"Shape", {T}},
        {"Size", {T}},
        {"Rank", {T}},
        {"FusedBatchNorm", {T, T, T, T, T}},
        {"FusedBatchNormV2", {T, U, U, U, U}},
        {"FusedBatchNormV3", {T, U, U, U, U}},
        {"Conv2D", {T, T}},
        {"DepthwiseConv2dNative", {T, T}},
        {"MatMul", {T, T}},
        {"BatchMatMul", {T, T}},
        {"BatchMatMulV2", {T, T}},
        {"BiasAdd", {T, T}},
        {"BiasAddV1", {T, T}},
        {"Pad", {T, index("Tpaddings", 2)}},
        {"PadV2", {T, index("Tpaddings", 2), T}},
        {"SpaceToBatchND", {T, index("Tblock_shape", 1), index("Tpaddings", 2)}},
        {"BatchToSpaceND", {T, index("Tblock_shape", 1), index("Tcrops", 2)}},
        {"MaxPool", {T}},
        {"AvgPool", {T}},
        {"StridedSlice", {T, index("Index", 1, false, DT_INVALID), index("Index", 1, false, DT_INVALID),
                          index("Index", 1, false, DT_INVALID)}},
        {"Slice", {T, index("Index", 1, false, DT_INVALID), index("Index", 1, false, DT_INVALID)}},
        {"Split", {kAxis, T}},
        {"SplitV", {T, index("Tlen", 1, false, DT_INT64), kAxis}},
        {"Gather", {{"Tparams"}, index("Tindices", -1, false, DT_INVALID)}},
        {"GatherV2", {{"Tparams"}, index("Tindices", -1, false, DT_INVALID), index("Taxis", 1, true, DT_INVALID)}},
    };
    for (const char* op : {"Add", "AddV2", "Sub", "Mul", "RealDiv", "Div", "FloorDiv", "FloorMod", "Maximum", "Minimum",
                           "Pow", "SquaredDifference"})
        s[op] = {T, T};
    for (const char* op : {"Neg", "Abs", "Square", "Sqrt", "Rsqrt", "Reciprocal", "Exp", "Log", "Relu", "Relu6", "Selu",
                           "Sigmoid", "Tanh", "Softmax"})
        s[op] = {T};
    for (const char* op : {"Sum", "Mean", "Prod", "Max", "Min"}) s[op] = {T, index("Tidx", 1, true)};
    return s;
}

// The name of data input `i` of `node` (control inputs come after the data inputs).
std::string input_name(const NodeDef& node, size_t i) {
    return i < static_cast<size_t>(node.input_size()) ? node.input(static_cast<int>(i)) : std::string("?");
}

}  // namespace

void check_signature(const ShapeContext& ctx) {
    static const Signatures signatures = make_signatures();
    const auto found = signatures.find(ctx.node.op());
    if (found == signatures.end()) return;
    const std::vector<Arg>& args = found->second;
    const size_t spare = ctx.inputs.size() + 1 > args.size() ? ctx.inputs.size() + 1 - args.size() : 0;
    // The type each attribute stands for: the node's attribute, its default, or the first input
    // that takes it. A signature names a few attributes; the words of a refusal are made only
    // when there is one.
    struct Bound {
        std::string_view attr;
        DataType type;
        size_t input;  // SIZE_MAX: the attribute or its default
    };
    // One per argument at most, and no signature has more than five.
    std::array<Bound, 8> bound;
    size_t bound_count = 0;
    const auto why = [&](const Bound& b) {
        return b.input == SIZE_MAX ? fmt::format("its attribute {}", b.attr)
                                   : fmt::format("input {} ({}) of the same type {}", b.input, input_name(ctx.node, b.input), b.attr);
    };
    size_t i = 0;
    for (const Arg& arg : args) {
        const size_t count = arg.repeated ? spare : 1;
        const std::string_view attr = arg.attr ? std::string_view(arg.attr) : std::string_view("its index");
        for (size_t k = 0; k < count && i < ctx.inputs.size(); ++k, ++i) {
            const TensorInfo& info = ctx.inputs[i];
            const DataType dtype = base_dtype(info.dtype);  // a reference type is its value's type
            size_t at = 0;
            while (at < bound_count && bound[at].attr != attr) ++at;
            if (at == bound_count) {
                const AttrValue* value = arg.attr ? find_attr(ctx.node, arg.attr) : nullptr;
                if (value && value->value_case() == AttrValue::kType) bound[bound_count++] = {attr, value->type(), SIZE_MAX};
                else if (arg.type != DT_INVALID) bound[bound_count++] = {attr, arg.type, SIZE_MAX};
                else if (dtype != DT_INVALID) bound[bound_count++] = {attr, dtype, i};
            }
            const bool known = at < bound_count;
            const Bound* b = known ? &bound[at] : nullptr;
            if (arg.index && known && b->type != DT_INT32 && b->type != DT_INT64)
                ctx.fail(fmt::format("{} is {}, but an index is DT_INT32 or DT_INT64", why(*b), dtype_name(b->type)));
            if (dtype != DT_INVALID && known && dtype != b->type)
                ctx.fail(fmt::format("input {} ({}) is {}, but {} is {}", i, input_name(ctx.node, i), dtype_name(dtype),
                                     why(*b), dtype_name(b->type)));
            const int64_t rank = info.shape.rank();
            if (arg.rank >= 0 && rank >= 0 && (arg.at_most ? rank > arg.rank : rank != arg.rank))
                ctx.fail(fmt::format("input {} ({}) must have rank {}{}, has shape {}", i, input_name(ctx.node, i),
                                     arg.at_most ? "at most " : "", arg.rank, info.shape.text()));
        }
    }
}

}  // namespace velkor::tf::kernels
