// Reductions split into down-sample units: Sum, All, Any, Mean, Max, Min and Prod. Included
// through velkor/v100/ops.h.
#pragma once

#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

// A reduction merged into alternating groups of kept and reduced axes: one entry per group,
// the product of its axes, and the positions of the reduced groups.
struct MergedShape {
    Shape data_shape;
    std::vector<int64_t> indices;
    bool operator==(const MergedShape&) const = default;
};
MergedShape simplify_shape(const Shape& raw_shape, const std::vector<int64_t>& raw_indices);

// One down-sample step: an in_height x in_width matrix becomes out_height x out_width, each
// output element reducing one block; what remains for the next step; whether this is the last.
struct CalcStep {
    Shape new_shape;
    std::vector<int64_t> new_indices;
    int64_t in_width = 0, in_height = 0, out_width = 0, out_height = 0;
    int64_t is_last_out = 0;
    bool operator==(const CalcStep&) const = default;
};
// The next step of `shape` with the reduced groups `indices` (not empty), blocks at most
// `limit` wide.
CalcStep get_calc_shape(const Shape& shape, const std::vector<int64_t>& indices,
                        int64_t limit = LIMITED_DOWN_SAMPLE_UNIT_SIZE);
// Every step of a reduction of `raw_shape` over `raw_indices`, in order.
std::vector<CalcStep> reduce_steps(const Shape& raw_shape, const std::vector<int64_t>& raw_indices,
                                   int64_t limit = LIMITED_DOWN_SAMPLE_UNIT_SIZE);

// The reductions.
class OpsReduce : public OpsBase {
public:
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
    const std::optional<bool>& keep_dims() const { return keep_dims_; }
    bool div_first() const { return div_first_; }

protected:
    OpsReduce(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsBase(traits, std::move(name), std::move(attrs), ctx) {}
    // "keep_dims" of the node; a node without it prints why and keeps none (false).
    void read_keep_dims();

private:
    // The normalised axes of the axes input: wrapped, sorted, each once.
    std::vector<int64_t> axes() const;

    std::optional<bool> keep_dims_;
    bool div_first_ = false;
};

// A reduction that is its traits alone: it reads keep_dims and keeps no resident buffer. Its
// traits are defined in reduce.cpp, one line per class.
template <class Kind>
class OpsPlainReduce : public OpsReduce {
public:
    static const OpTraits TRAITS;
    OpsPlainReduce(std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsReduce(TRAITS, std::move(name), std::move(attrs), ctx) {
        _parse_attrs();
        resident_mem_ = false;
    }
    void _parse_attrs() { read_keep_dims(); }
};

using OpsSum = OpsPlainReduce<struct SumKind>;    // the sum of elements across dimensions
using OpsAll = OpsPlainReduce<struct AllKind>;    // their logical and
using OpsAny = OpsPlainReduce<struct AnyKind>;    // their logical or
using OpsMean = OpsPlainReduce<struct MeanKind>;  // their mean
using OpsMax = OpsPlainReduce<struct MaxKind>;    // their maximum
using OpsMin = OpsPlainReduce<struct MinKind>;    // their minimum
template <> const OpTraits OpsSum::TRAITS;
template <> const OpTraits OpsAll::TRAITS;
template <> const OpTraits OpsAny::TRAITS;
template <> const OpTraits OpsMean::TRAITS;
template <> const OpTraits OpsMax::TRAITS;
template <> const OpTraits OpsMin::TRAITS;

// Computes the product of elements across dimensions of a tensor.
class OpsProd : public OpsReduce {
public:
    static const OpTraits TRAITS;
    OpsProd(std::string name, AttrMap attrs, CompileContext& ctx);
    void _parse_attrs();
    void _calc_common_addr(bool need_append) override;
};

}  // namespace velkor::v100::ops
