// TensorFlow's typing of each op's data inputs, which it checks as a graph is imported: every
// input takes the type its attribute names, inputs of one attribute agree, index inputs are
// int32 or int64, and some have a fixed rank.
#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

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

constexpr Arg T{"T"};
constexpr Arg U{"U"};
constexpr Arg Ts{"T", DT_INVALID, false, -1, false, true};
constexpr Arg index(const char* attr, int rank, bool at_most = false, DataType fallback = DT_INT32) {
    return {attr, fallback, true, rank, at_most};
}
// TensorFlow wants a scalar axis; a vector of one is taken as it always was here.
constexpr Arg kAxis{nullptr, DT_INT32, true, 1, true};

struct Signature {
    std::string_view op;
    std::array<Arg, 5> args;
    size_t count;
    std::span<const Arg> list() const { return {args.data(), count}; }
};

constexpr Signature sig(std::string_view op, std::initializer_list<Arg> args) {
    Signature s{op, {}, args.size()};
    std::copy(args.begin(), args.end(), s.args.begin());
    return s;
}

// Sorted by op as the program is compiled: no process builds it.
constexpr auto SIGNATURES = [] {
    std::array table = {
        sig("Identity", {T}),
        sig("Cast", {{"SrcT"}}),
        sig("Reshape", {T, index("Tshape", 1, true)}),
        sig("ExpandDims", {T, index("Tdim", 1, true)}),
        sig("Squeeze", {T}),
        sig("Transpose", {T, index("Tperm", 1)}),
        sig("ConcatV2", {Ts, index("Tidx", 1, true)}),
        sig("Concat", {kAxis, Ts}),
        sig("Pack", {Ts}),
        sig("Unpack", {T}),
        sig("Fill", {index("index_type", 1), T}),
        sig("Tile", {T, index("Tmultiples", 1)}),
        sig("Shape", {T}),
        sig("Size", {T}),
        sig("Rank", {T}),
        sig("FusedBatchNorm", {T, T, T, T, T}),
        sig("FusedBatchNormV2", {T, U, U, U, U}),
        sig("FusedBatchNormV3", {T, U, U, U, U}),
        sig("Conv2D", {T, T}),
        sig("DepthwiseConv2dNative", {T, T}),
        sig("MatMul", {T, T}),
        sig("BatchMatMul", {T, T}),
        sig("BatchMatMulV2", {T, T}),
        sig("BiasAdd", {T, T}),
        sig("BiasAddV1", {T, T}),
        sig("Pad", {T, index("Tpaddings", 2)}),
        sig("PadV2", {T, index("Tpaddings", 2), T}),
        sig("SpaceToBatchND", {T, index("Tblock_shape", 1), index("Tpaddings", 2)}),
        sig("BatchToSpaceND", {T, index("Tblock_shape", 1), index("Tcrops", 2)}),
        sig("MaxPool", {T}),
        sig("AvgPool", {T}),
        sig("StridedSlice", {T, index("Index", 1, false, DT_INVALID), index("Index", 1, false, DT_INVALID),
                             index("Index", 1, false, DT_INVALID)}),
        sig("Slice", {T, index("Index", 1, false, DT_INVALID), index("Index", 1, false, DT_INVALID)}),
        sig("Split", {kAxis, T}),
        sig("SplitV", {T, index("Tlen", 1, false, DT_INT64), kAxis}),
        sig("Gather", {{"Tparams"}, index("Tindices", -1, false, DT_INVALID)}),
        sig("GatherV2", {{"Tparams"}, index("Tindices", -1, false, DT_INVALID), index("Taxis", 1, true, DT_INVALID)}),
        sig("Add", {T, T}), sig("AddV2", {T, T}), sig("Sub", {T, T}), sig("Mul", {T, T}), sig("RealDiv", {T, T}),
        sig("Div", {T, T}), sig("FloorDiv", {T, T}), sig("FloorMod", {T, T}), sig("Maximum", {T, T}),
        sig("Minimum", {T, T}), sig("Pow", {T, T}), sig("SquaredDifference", {T, T}),
        sig("Neg", {T}), sig("Abs", {T}), sig("Square", {T}), sig("Sqrt", {T}), sig("Rsqrt", {T}),
        sig("Reciprocal", {T}), sig("Exp", {T}), sig("Log", {T}), sig("Relu", {T}), sig("Relu6", {T}),
        sig("Selu", {T}), sig("Sigmoid", {T}), sig("Tanh", {T}), sig("Softmax", {T}),
        sig("Sum", {T, index("Tidx", 1, true)}), sig("Mean", {T, index("Tidx", 1, true)}),
        sig("Prod", {T, index("Tidx", 1, true)}), sig("Max", {T, index("Tidx", 1, true)}),
        sig("Min", {T, index("Tidx", 1, true)}),
    };
    std::sort(table.begin(), table.end(), [](const Signature& a, const Signature& b) { return a.op < b.op; });
    return table;
}();
static_assert(std::adjacent_find(SIGNATURES.begin(), SIGNATURES.end(),
                                 [](const Signature& a, const Signature& b) { return a.op == b.op; }) == SIGNATURES.end(),
              "one signature per op");

// The name of data input `i` of `node` (control inputs come after the data inputs).
std::string input_name(const NodeDef& node, size_t i) {
    return i < static_cast<size_t>(node.input_size()) ? node.input(static_cast<int>(i)) : std::string("?");
}

}  // namespace

void check_signature(const ShapeContext& ctx, bool indices) {
    const std::string_view op = ctx.node.op();
    const auto found = std::lower_bound(SIGNATURES.begin(), SIGNATURES.end(), op,
                                        [](const Signature& s, std::string_view key) { return s.op < key; });
    if (found == SIGNATURES.end() || found->op != op) return;
    const std::span<const Arg> args = found->list();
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
            if (arg.index && !indices) continue;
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
