// Element-wise Add, Sub, Mul and BiasAdd with broadcasting, and the helper ops of arithmetic
// done as a convolution. Included through velkor/v100/ops.h.
#pragma once

#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

// What arithmetic by convolution is laid out by: the counts calc_col, calc_row, arith_ctr and
// ctr (empty when the operands' shapes do not allow the road), the operand expanded over the
// other, and the operand the command runs over.
struct ConvParaList {
    std::vector<int64_t> para_list;
    OpsBase* expand_op = nullptr;
    OpsBase* data_op = nullptr;
};

// The element-wise arithmetic ops. Its arithmetic-by-convolution operations are shared functions
// that take the op: the division op uses them on itself.
class OpsArith : public OpsBase {
public:
    static ConvParaList _get_conv_para_list(OpsBase& op);
    bool gen_shape() override;
    static bool _optimize_by_conv(OpsBase& op);
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
    std::vector<OpsBase*> remove_unused_ops() override;
    static void _calc_by_conv(OpsBase& op, bool need_append);
    std::vector<OpsBase*> zu_expand_ops() override;

protected:
    OpsArith(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsBase(traits, std::move(name), std::move(attrs), ctx) {}
};

// Move para to conv2d filter and point to next cmd.
class OpsArithConv : public OpsBase {
public:
    bool gen_shape() override;
    void _calc_common_addr(bool need_append) override;
    void set_next_exec_addr(OpsBase* next_op, std::optional<int64_t> next_addr = std::nullopt) override;

protected:
    OpsArithConv(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsBase(traits, std::move(name), std::move(attrs), ctx) {}
};

// Point Arith_1 next cmd to itself.
class OpsArith_2 : public OpsRefBase {
public:
    static const OpTraits TRAITS;
    OpsArith_2(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void _calc_common_addr(bool need_append) override;
};

class OpsAdd : public OpsArith {
public:
    static const OpTraits TRAITS;
    OpsAdd(std::string name, AttrMap attrs, CompileContext& ctx);
    bool can_be_merged() const override;
    MergeResult merge() override;
};

// Move para to conv2d filter and point to next cmd.
class OpsAddConv : public OpsArithConv {
public:
    static const OpTraits TRAITS;
    OpsAddConv(std::string name, AttrMap attrs, CompileContext& ctx);
};

class OpsSub : public OpsArith {
public:
    static const OpTraits TRAITS;
    OpsSub(std::string name, AttrMap attrs, CompileContext& ctx);
};

// Move para to conv2d filter and point to next cmd.
class OpsSubConv : public OpsArithConv {
public:
    static const OpTraits TRAITS;
    OpsSubConv(std::string name, AttrMap attrs, CompileContext& ctx);
};

class OpsMul : public OpsArith {
public:
    static const OpTraits TRAITS;
    OpsMul(std::string name, AttrMap attrs, CompileContext& ctx);
};

// Move para to conv2d filter and point to next cmd.
class OpsMulConv : public OpsArithConv {
public:
    static const OpTraits TRAITS;
    OpsMulConv(std::string name, AttrMap attrs, CompileContext& ctx);
};

class OpsBiasAdd : public OpsArith {
public:
    static const OpTraits TRAITS;
    OpsBiasAdd(std::string name, AttrMap attrs, CompileContext& ctx);
    void _parse_attrs();
    bool can_be_merged() const override;
};

}  // namespace velkor::v100::ops
