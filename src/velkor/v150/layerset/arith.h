// Element-wise binary ops: the arithmetic ops under one base (Add, AddV2, Sub, Mul, Div, RealDiv,
// BiasAdd), the power with a compile-time exponent, the squared difference, the fused batch
// norm, and maximum and minimum as MCU ops.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velkor/tf/tensor.h"
#include "velkor/v150/layerset/ops_base.h"
#include "velkor/v180/costcount.h"

namespace velkor::v150::layerset {

// The operation `calc_type` ("Add", "Div", "Maximum", ...) of two compile-time values with
// their shapes, computed by the reference evaluator's kernel of that type in the element type
// `dtype`, so that folding follows TensorFlow (broadcasting, integer division, division by
// zero). The result is flat, row-major. An "[ERROR] " naming `op_name` when the kernel refuses.
Value fold_binary(const std::string& op_name, const std::string& calc_type, tf::DataType dtype, const Value& a,
                  const Shape& a_shape, const Value& b, const Shape& b_shape);
// `fold_binary` of `op`'s two inputs, in `op`'s element type.
Value fold_inputs(const OpsBase& op, const std::string& calc_type);

class OpsArithBase : public OpsBase {
public:
    // Command kind ("ElementWise", "TensorScalar", "TensorRScalar", "TensorVector") of the two
    // input shapes and the output shape, and whether the small operand is the left one.
    static std::pair<CmdKind, bool> get_cmd_op(const Shape& input0_shape, const Shape& input1_shape,
                                                   const Shape& shape, const std::string& calc_type);
    // The result of `calc_type` on two compile-time tensors, flat.
    static Value calc_binary(const tf::Tensor& data_a, const tf::Tensor& data_b, const std::string& calc_type);

    bool gen_shape() override;
    void prepare_content() override;
    void update_weights(const EncoderContext& ctx) override;
    void acquire_tmp_size(const EncoderContext& ctx) override;
    void write_op_cmd(const EncoderContext& ctx) override;
    int64_t get_weights_num() const override { return 0; }

    bool is_expand_scalar() const { return is_expand_scalar_; }
    bool is_rscalar() const { return is_rscalar_; }

    // The input with more elements first (input 0 on equal counts).
    std::pair<OpsBase*, OpsBase*> _get_large_small_op(const std::vector<OpsBase*>& input_ops) const;
    // Rows and columns of the product that broadcasts the small operand.
    std::pair<int64_t, int64_t> _get_matmul_batch_out(CmdKind cmd_op, const OpsBase& small_op) const;

protected:
    OpsArithBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx);
    // FLOPs by `flops` of the FLOPs model, from both input shapes.
    using FlopsFn = int64_t (*)(const std::vector<Shape>&, const Shape&, const v180::costcount::FlopsAttrs&);
    int64_t binary_flops(FlopsFn flops) const;

    bool is_expand_scalar_ = false;
    bool is_rscalar_ = false;

private:
    // The operand stage of the command kind: may expand the small operand or read it as a vector.
    void refine_scalar_kind();
    // The "MatMul" request that broadcasts the small operand into the scratch area.
    CmdAttrs expansion_attrs(const OpsBase& small_op) const;
};

#define VELKOR_ARITH_OP(Class)                                           \
    class Class : public OpsArithBase {                                  \
    public:                                                              \
        static const OpTraits TRAITS;                                    \
        Class(std::string name, AttrMap attrs, OpContext& ctx);   \
        int64_t get_flops() const override;                              \
    }
VELKOR_ARITH_OP(OpsAddV2);
VELKOR_ARITH_OP(OpsAdd);
VELKOR_ARITH_OP(OpsSub);
VELKOR_ARITH_OP(OpsMul);
VELKOR_ARITH_OP(OpsDiv);
VELKOR_ARITH_OP(OpsRealDiv);
#undef VELKOR_ARITH_OP

// A bias vector added along the last (channel) dimension of NHWC data; always tensor-vector.
class OpsBiasAdd : public OpsArithBase {
public:
    static const OpTraits TRAITS;
    OpsBiasAdd(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override;
    int64_t get_weights_num() const override;
    int64_t get_flops() const override;
    const std::string& data_format() const { return data_format_; }

private:
    std::string data_format_;
};

// Data raised to one exponent known at compile time.
class OpsPow : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsPow(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void write_op_cmd(const EncoderContext& ctx) override;
    int64_t get_weights_num() const override { return 0; }
    int64_t get_flops() const override;
};

// (x - y)^2 of two tensors of one shape, through the op's scratch area.
class OpsSquaredDifference : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsSquaredDifference(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void acquire_tmp_size(const EncoderContext& ctx) override;
    void write_op_cmd(const EncoderContext& ctx) override;
    int64_t get_weights_num() const override { return 0; }
    int64_t get_flops() const override;
};

// Inference batch norm of five inputs; the fusion rule cuts them to data, multiplier, addend.
class OpsFusedBatchNorm : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsFusedBatchNorm(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void write_op_cmd(const EncoderContext& ctx) override;
    int64_t get_weights_num() const override { return 0; }
    int64_t get_flops() const override;
};

// Two-input ops that run on the MCU: one mcu command pointing to a 16-byte parameter record.
// The MCU runs the element loop on half-precision data. Integer operands are copied to half
// precision in the op's scratch block first, and an integer output is written there and copied
// back, by the op's own commands: its neighbours see its own format and scale.
class OpsMcuTwoInputs : public OpsBase {
public:
    bool gen_shape() override;
    void prepare_content() override;
    void acquire_tmp_size(const EncoderContext& ctx) override;
    void write_op_cmd(const EncoderContext& ctx) override;
    int64_t get_weights_num() const override { return 0; }
    // The single value travels in the parameter record.
    bool reads_at_run_time(const OpsBase* input) const override { return input != scalar_op_; }

    // The input that holds the single value, when the shapes differ; none otherwise.
    const OpsBase* scalar_op() const { return scalar_op_; }

protected:
    OpsMcuTwoInputs(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx);
    McuRecord _acquire_mcu_struct_content(const std::string& calc_type);

private:
    // Where the half-precision copy of input `index` (2: the output) lies in the scratch block;
    // none when that tensor is read or written as it stands.
    std::optional<int64_t> half_copy_offset(size_t index) const;
    // The address the MCU reads input `index` (2: writes the output) at.
    uint32_t mcu_address(size_t index) const;

    OpsBase* scalar_op_ = nullptr;
};

class OpsMaximum : public OpsMcuTwoInputs {
public:
    static const OpTraits TRAITS;
    OpsMaximum(std::string name, AttrMap attrs, OpContext& ctx);
    McuRecord acquire_mcu_struct_content() override { return _acquire_mcu_struct_content("MAXIMUM"); }
    int64_t get_flops() const override;
};

class OpsMinimum : public OpsMcuTwoInputs {
public:
    static const OpTraits TRAITS;
    OpsMinimum(std::string name, AttrMap attrs, OpContext& ctx);
    McuRecord acquire_mcu_struct_content() override { return _acquire_mcu_struct_content("MINIMUM"); }
    int64_t get_flops() const override;
};

}  // namespace velkor::v150::layerset
