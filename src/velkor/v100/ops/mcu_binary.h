// Two-input ops the MCU computes: comparisons, logic, extrema, floor division and modulo, the
// squared difference, division with its helper ops, and power. Included through
// velkor/v100/ops.h.
#pragma once

#include <array>

#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

// The polynomial of one exponent of a power: its break points in the hardware float format and
// its coefficients, as the polynomial command takes them.
struct PowMaclaurinPara {
    std::vector<uint32_t> span;
    std::vector<float> p_value;
};

// Where the power polynomial of exponent `exp` is fitted: break points b0 < b1 < b2 < b3, and
// the sample step of each segment [b_i, b_(i+1)). An integer exponent is fitted over -200..200,
// any other over 0 (just above it when negative) to 1000.
struct PowFitSpans {
    std::array<double, 4> span;
    std::array<double, 3> step;
};
PowFitSpans pow_fit_spans(double exp);
// The samples of one segment: begin, begin + step, ... below end.
std::vector<double> pow_fit_samples(double begin, double end, double step);
// The least-squares polynomial of x**exp over `x`: MACLARIN_PARA_LEN coefficients, constant first.
std::vector<double> pow_fit_segment(const std::vector<double>& x, double exp);

// The broadcast shape of an op's two operands; shapes that do not broadcast are an "[ERROR] "
// naming the op and both shapes.
Shape mcu_broadcast_shape(const OpsBase& op, const Shape& shape0, const Shape& shape1);
// A prepared input's value as a tensor of `dtype` in the input's shape, for a fold by `op`.
tf::Tensor fold_operand(const OpsBase& op, const OpsBase& input, tf::DataType dtype);

// The two-input element-wise ops of the MCU.
class OpsMcuTwoInputs : public OpsBase {
public:
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;

protected:
    OpsMcuTwoInputs(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsBase(traits, std::move(name), std::move(attrs), ctx) {}
};

class OpsPow : public OpsMcuTwoInputs {
public:
    static const OpTraits TRAITS;
    OpsPow(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    std::vector<OpsBase*> zu_expand_ops() override;
    void _calc_common_addr(bool need_append) override;
    void _calc_pow_maclarin_addr(bool need_append);
    PowMaclaurinPara _gen_maclaurin_para(double exp) const;
};

class OpsPow_1 : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsPow_1(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void _calc_common_addr(bool need_append) override;
    void insert(const std::vector<OpsBase*>& input_ops, const std::vector<OpsBase*>& output_ops) override;
};

// Returns the truth value of x AND y element-wise.
class OpsLogicalAnd : public OpsMcuTwoInputs {
public:
    static const OpTraits TRAITS;
    OpsLogicalAnd(std::string name, AttrMap attrs, CompileContext& ctx);
};

// Returns the truth value of x OR y element-wise.
class OpsLogicalOr : public OpsMcuTwoInputs {
public:
    static const OpTraits TRAITS;
    OpsLogicalOr(std::string name, AttrMap attrs, CompileContext& ctx);
};

// Returns the truth value of x XOR y element-wise.
class OpsLogicalXor : public OpsMcuTwoInputs {
public:
    static const OpTraits TRAITS;
    OpsLogicalXor(std::string name, AttrMap attrs, CompileContext& ctx);
};

// Returns the truth value of NOT x element-wise.
class OpsLogicalNot : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsLogicalNot(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

// Its second base, OpsArith, lends it its arithmetic-by-convolution operations, which it calls as
// OpsArith's shared functions on itself.
class OpsDiv : public OpsMcuTwoInputs {
public:
    static const OpTraits TRAITS;
    OpsDiv(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    std::vector<OpsBase*> remove_unused_ops() override;
    void _calc_common_addr(bool need_append) override;
    std::vector<OpsBase*> zu_expand_ops() override;
    // Whether the op runs on the NPU, as a multiplication by the divisor's reciprocal.
    bool optimize() const { return optimize_; }

protected:
    OpsDiv(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsMcuTwoInputs(traits, std::move(name), std::move(attrs), ctx) {}
    // Whether arithmetic by convolution suits the operands' shapes.
    virtual bool _optimize_by_conv();

    bool optimize_ = true;
    // The device the shape step chose before the NPU road took it over.
    Device mcu_device_ = Device::Cpu;
};

// The MCU op before a division on the NPU: it puts the divisor's reciprocal where the division's
// command reads it, and its last command leads back to its own first until the MCU re-points it.
class OpsDivPreOp : public OpsBase {
public:
    bool gen_shape() override;
    void _calc_common_addr(bool need_append) override;
    void set_next_exec_addr(OpsBase* next_op, std::optional<int64_t> next_addr = std::nullopt) override;

protected:
    OpsDivPreOp(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx);
};

// Move 1/divisor to the one-multiplier command and point to next cmd.
class OpsDiv_1 : public OpsDivPreOp {
public:
    static const OpTraits TRAITS;
    OpsDiv_1(std::string name, AttrMap attrs, CompileContext& ctx);
};

// Move 1/divisor to conv2d filter and point to next cmd.
class OpsDivConv : public OpsDivPreOp {
public:
    static const OpTraits TRAITS;
    OpsDivConv(std::string name, AttrMap attrs, CompileContext& ctx);
};

// Point Div_1 next cmd to itself.
class OpsDiv_2 : public OpsRefBase {
public:
    static const OpTraits TRAITS;
    OpsDiv_2(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void _calc_common_addr(bool need_append) override;
};

// x < y element-wise, broadcasting its two inputs (True: 1.0, False: 0.0).
class OpsLess : public OpsMcuTwoInputs {
public:
    static const OpTraits TRAITS;
    OpsLess(std::string name, AttrMap attrs, CompileContext& ctx);
};

// x == y element-wise, broadcasting its two inputs (True: 1.0, False: 0.0).
class OpsEqual : public OpsMcuTwoInputs {
public:
    static const OpTraits TRAITS;
    OpsEqual(std::string name, AttrMap attrs, CompileContext& ctx);
};

// x >= y element-wise, broadcasting its two inputs (True: 1.0, False: 0.0).
class OpsGreaterEqual : public OpsMcuTwoInputs {
public:
    static const OpTraits TRAITS;
    OpsGreaterEqual(std::string name, AttrMap attrs, CompileContext& ctx);
};

// x <= y element-wise, broadcasting its two inputs (True: 1.0, False: 0.0).
class OpsLessEqual : public OpsMcuTwoInputs {
public:
    static const OpTraits TRAITS;
    OpsLessEqual(std::string name, AttrMap attrs, CompileContext& ctx);
};

class OpsRealDiv : public OpsDiv {
public:
    static const OpTraits TRAITS;
    OpsRealDiv(std::string name, AttrMap attrs, CompileContext& ctx);
};

// Returns (x - y)(x - y) element-wise.
class OpsSquaredDifference : public OpsMcuTwoInputs {
public:
    static const OpTraits TRAITS;
    OpsSquaredDifference(std::string name, AttrMap attrs, CompileContext& ctx);
    void prepare_content() override;
};

// Returns x // y element-wise.
class OpsFloorDiv : public OpsMcuTwoInputs {
public:
    static const OpTraits TRAITS;
    OpsFloorDiv(std::string name, AttrMap attrs, CompileContext& ctx);
};

// Returns the element-wise remainder of division, with the sign of the divisor.
class OpsFloorMod : public OpsMcuTwoInputs {
public:
    static const OpTraits TRAITS;
    OpsFloorMod(std::string name, AttrMap attrs, CompileContext& ctx);
};

// Returns the max of x and y (x > y ? x : y) element-wise.
class OpsMaximum : public OpsMcuTwoInputs {
public:
    static const OpTraits TRAITS;
    OpsMaximum(std::string name, AttrMap attrs, CompileContext& ctx);
};

// Returns the min of x and y (x < y ? x : y) element-wise.
class OpsMinimum : public OpsMcuTwoInputs {
public:
    static const OpTraits TRAITS;
    OpsMinimum(std::string name, AttrMap attrs, CompileContext& ctx);
};

}  // namespace velkor::v100::ops
