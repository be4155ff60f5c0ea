// Element-wise unary and activation ops: the five activations, the one-input math ops, and
// Rsqrt and Abs, which run as two commands through a scratch block of half-precision elements.
#pragma once

#include <optional>
#include <string>

#include "velkor/v150/layerset/output_copy.h"

namespace velkor::v150::layerset {

// What every op of the family shares: one input whose shape it takes, a value folded with the
// reference evaluator's kernel of its own type when the input is known at compile time, and the
// addresses, formats and scales its commands need.
class OpsOneInputBase : public OpsBase {
public:
    int64_t get_weights_num() const override { return 0; }
    int64_t get_flops() const override { return 0; }
    // Folds the op as TensorFlow computes it: in the element type of its "T" attribute (float32
    // without one).
    void prepare_content() override;

protected:
    OpsOneInputBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx);

    // After the input has its shape: the input-count check ("[ERROR] " and `count_error` when it
    // fails), then the input's shape and the size of that many elements of the op's format.
    bool one_input_gen_shape(const std::string& count_error);
    // Nothing to write: the op was folded, or it is a view of another op's data.
    bool skips_command() const;

    int64_t input_addr() const;
    int64_t output_addr() const;
    int64_t scratch_addr() const;
    int64_t command_addr() const;
    // "<role>_format" and "<role>_scale" of the input, of the op's output ("out"), and of the
    // half-precision scratch block.
    void set_input_quant(CmdAttrs& attrs, const std::string& role) const;
    void set_output_quant(CmdAttrs& attrs) const;
    static void set_scratch_quant(CmdAttrs& attrs, const std::string& role);
    // Runs the command kind `kind` on `attrs` and appends its commands to the op's own.
    void append_cmd(CmdKind kind, const CmdAttrs& attrs, const EncoderContext& ctx);
    // Scratch of one half-precision element per element of `shape`.
    void set_scratch_size(const Shape& shape);
};

// Relu, Relu6, Selu, Sigmoid and Tanh: one "Active" command.
class OpsActiveBase : public OpsOneInputBase {
public:
    bool gen_shape() override;
    void write_op_cmd(const EncoderContext& ctx) override;

protected:
    // `calc_type` of the command, and the upper bound of a Relu (none for the other kinds).
    OpsActiveBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx,
                  const char* calc_type, std::optional<int64_t> relu_max_value);

private:
    const char* calc_type_;
    std::optional<int64_t> relu_max_value_;
};

class OpsRelu : public OpsActiveBase {
public:
    static const OpTraits TRAITS;
    OpsRelu(std::string name, AttrMap attrs, OpContext& ctx);
};

class OpsRelu6 : public OpsActiveBase {
public:
    static const OpTraits TRAITS;
    OpsRelu6(std::string name, AttrMap attrs, OpContext& ctx);
};

class OpsSelu : public OpsActiveBase {
public:
    static const OpTraits TRAITS;
    OpsSelu(std::string name, AttrMap attrs, OpContext& ctx);
};

class OpsSigmoid : public OpsActiveBase {
public:
    static const OpTraits TRAITS;
    OpsSigmoid(std::string name, AttrMap attrs, OpContext& ctx);
};

class OpsTanh : public OpsActiveBase {
public:
    static const OpTraits TRAITS;
    OpsTanh(std::string name, AttrMap attrs, OpContext& ctx);
};

// Exp, Log, Sqrt, Square, Reciprocal, Neg and Rsqrt: element-wise arithmetic commands with a
// fixed scalar, or with the input taken twice.
class OpsUnitaryBase : public OpsOneInputBase {
public:
    bool gen_shape() override;
    // Exp and Log: one "TensorScalar" command whose calculation is the op type, scalar 0.
    void write_op_cmd(const EncoderContext& ctx) override;

protected:
    OpsUnitaryBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx,
                   std::optional<CmdKind> kind);
    // One command of kind `cmd_op` from the input to the output with scalar operand `scalar`
    // (a half-precision bit pattern).
    void write_scalar_cmd(int64_t scalar, const char* calc_type, const EncoderContext& ctx);
};

class OpsExp : public OpsUnitaryBase {
public:
    static const OpTraits TRAITS;
    OpsExp(std::string name, AttrMap attrs, OpContext& ctx);
};

class OpsLog : public OpsUnitaryBase {
public:
    static const OpTraits TRAITS;
    OpsLog(std::string name, AttrMap attrs, OpContext& ctx);
};

// x to the power 0.5.
class OpsSqrt : public OpsUnitaryBase {
public:
    static const OpTraits TRAITS;
    OpsSqrt(std::string name, AttrMap attrs, OpContext& ctx);
    void write_op_cmd(const EncoderContext& ctx) override;
    int64_t get_flops() const override;
};

// x times x.
class OpsSquare : public OpsUnitaryBase {
public:
    static const OpTraits TRAITS;
    OpsSquare(std::string name, AttrMap attrs, OpContext& ctx);
    void write_op_cmd(const EncoderContext& ctx) override;
    int64_t get_flops() const override;
};

// 1 divided by x.
class OpsReciprocal : public OpsUnitaryBase {
public:
    static const OpTraits TRAITS;
    OpsReciprocal(std::string name, AttrMap attrs, OpContext& ctx);
    void write_op_cmd(const EncoderContext& ctx) override;
    int64_t get_flops() const override;
};

// 0 minus x.
class OpsNeg : public OpsUnitaryBase {
public:
    static const OpTraits TRAITS;
    OpsNeg(std::string name, AttrMap attrs, OpContext& ctx);
    void write_op_cmd(const EncoderContext& ctx) override;
    int64_t get_flops() const override;
};

// x to the power 0.5 into the scratch block, then 1 divided by that.
class OpsRsqrt : public OpsUnitaryBase {
public:
    static const OpTraits TRAITS;
    OpsRsqrt(std::string name, AttrMap attrs, OpContext& ctx);
    void acquire_tmp_size(const EncoderContext& ctx) override;
    void write_op_cmd(const EncoderContext& ctx) override;
    int64_t get_flops() const override;
};

// x times x into the scratch block, then that to the power 0.5. The square is held in half
// precision, so inputs beyond about 256 in magnitude overflow it.
class OpsAbs : public OpsOneInputBase {
public:
    static const OpTraits TRAITS;
    OpsAbs(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override;
    void acquire_tmp_size(const EncoderContext& ctx) override;
    void write_op_cmd(const EncoderContext& ctx) override;
};

}  // namespace velkor::v150::layerset
