// Element-wise Add, Sub, Mul and BiasAdd with broadcasting, and the helper ops of arithmetic
// done as a convolution. Included through velkor/v100/ops.h.
#pragma once

#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

// An input op's compile-time value and the shape a fold gives it.
struct FoldOperand {
    const OpsBase* op = nullptr;
    Shape shape;
};
// The compile-time value of `op` by the reference evaluator's kernel `kernel` over `operands`,
// computed in `element_type` (double for float values, int64 for integer arithmetic).
tf::Tensor fold_by_kernel(const OpsBase& op, const std::string& kernel, tf::DataType element_type,
                          const std::vector<FoldOperand>& operands);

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
    // The walk over the data operand's shape and the expanded operand's (left-padded) shape:
    // [calc_col, calc_row, arith_ctr, ctr], or empty when the shapes do not fit.
    static std::vector<int64_t> _get_para_list(const Shape& data_shape, const Shape& expand_shape);
    // The road's counts and operands of `op` (an arithmetic op or the division op).
    static ConvParaList _get_conv_para_list(OpsBase& op);
    bool gen_shape() override;
    static bool _optimize_by_conv(OpsBase& op);
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
    std::vector<OpsBase*> remove_unused_ops() override;
    // Writes every command of `op` as arithmetic by convolution and books its blocks; the
    // caller has placed the op resident.
    static void _calc_by_conv(OpsBase& op, bool need_append);
    std::vector<OpsBase*> zu_expand_ops() override;

    // The raw "data_format" of a BiasAdd; none for the other types.
    const std::optional<std::string>& data_format() const { return data_format_; }
    // Whether `op` is a BiasAdd over NCHW data: its bias lines up with index -3.
    static bool is_nchw_bias_add(const OpsBase& op);

protected:
    OpsArith(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsBase(traits, std::move(name), std::move(attrs), ctx) {
        resident_mem_ = false;
    }

    std::optional<std::string> data_format_;
};

// Move para to conv2d filter and point to next cmd.
class OpsArithConv : public OpsBase {
public:
    bool gen_shape() override;
    void _calc_common_addr(bool need_append) override;
    void set_next_exec_addr(OpsBase* next_op, std::optional<int64_t> next_addr = std::nullopt) override;

protected:
    OpsArithConv(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsBase(traits, std::move(name), std::move(attrs), ctx) {
        need_expand_ = true;
    }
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

private:
    // What the latest yes of can_be_merged found: the convolution and the constant operand.
    mutable OpsBase* conv2d_op_ = nullptr;
    mutable OpsBase* other_op_ = nullptr;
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
