// Concatenation, splitting with its per-output op, and stacking. Included through
// velkor/v100/ops.h.
#pragma once

#include "velkor/v100/ops/ops_base.h"
#include "velkor/v100/ops/port.h"

namespace velkor::v100::ops {

// Concatenates tensors along one dimension.
class OpsConcatBase : public OpsBase {
public:
    using OpsBase::gen_shape;
    using OpsBase::_calc_common_addr;
    bool gen_shape(OpsBase* axis_op, const std::vector<OpsBase*>& data_ops);
    // One matrix copy per data input into its columns of the output, or, joined along a last
    // axis of 1, one vector copy per input into a scratch block and one MCU command that
    // transposes it.
    void _calc_common_addr(const std::vector<OpsBase*>& input_ops, bool need_append);
    // The fold of `data_ops` joined along the axis `axis_op` holds.
    void fold(OpsBase* axis_op, const std::vector<OpsBase*>& data_ops);

    int64_t axis() const { return axis_; }
    bool axis_last_optimize() const { return axis_last_optimize_; }

protected:
    OpsConcatBase(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsBase(traits, std::move(name), std::move(attrs), ctx) {
        resident_mem_ = false;
    }
    // The node's checks of its axis input, with its own words for the input.
    void check_axis_input(const OpsBase* axis_op, const char* where_prepared, const char* where_one) const;

private:
    int64_t axis_ = 0;
    bool axis_last_optimize_ = false;
};

// Concatenates tensors along one dimension.
class OpsConcat : public OpsConcatBase {
public:
    static const OpTraits TRAITS;
    OpsConcat(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

// Concatenates tensors along one dimension.
class OpsConcatV2 : public OpsConcatBase {
public:
    static const OpTraits TRAITS;
    OpsConcatV2(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

// Splits a tensor into num_split tensors along one dimension.
// Input 0 names the dimension along which the data is split; input 1 holds the data to split.
class OpsSplit : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsSplit(std::string name, AttrMap attrs, CompileContext& ctx);
    int64_t output_num() const override;
    void _parse_attrs();
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;

    int64_t num_split() const { return num_split_; }
    bool optimize() const { return optimize_; }

private:
    int64_t num_split_ = 0;
    bool optimize_ = false;
};

// Packs a list of rank-R tensors into one rank-(R+1) tensor.
class OpsPack : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsPack(std::string name, AttrMap attrs, CompileContext& ctx);
    void _parse_attrs();
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;

private:
    int64_t dim_ = 0;
};

}  // namespace velkor::v100::ops
