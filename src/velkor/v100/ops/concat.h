// Concatenation, splitting with its per-output op, and stacking. Included through
// velkor/v100/ops.h.
#pragma once

#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

// Concatenates tensors along one dimension.
class OpsConcatBase : public OpsBase {
public:
    using OpsBase::gen_shape;
    using OpsBase::_calc_common_addr;
    bool gen_shape(OpsBase* axis_op, const std::vector<OpsBase*>& data_ops);
    void _calc_common_addr(const std::vector<OpsBase*>& input_ops, bool need_append);

protected:
    OpsConcatBase(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsBase(traits, std::move(name), std::move(attrs), ctx) {}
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
};

class OpsSplit_1 : public OpsRefBase {
public:
    static const OpTraits TRAITS;
    OpsSplit_1(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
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
};

}  // namespace velkor::v100::ops
