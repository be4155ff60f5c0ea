// Activations the NPU evaluates as piecewise polynomials, and the steps of the softmax chain.
// Included through velkor/v100/ops.h.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

// One function as a polynomial of three segments: segment i covers span[i] to span[i + 1], its
// value p_value[i][0] + p_value[i][1] x + p_value[i][2] x^2 + ... (powers of x itself), and
// para_len goes with it to the polynomial command.
struct FitRecord {
    std::string_view name;  // the op type the record serves
    std::array<double, nativebridge::MACLARIN_SPAN_LEN> span;
    std::array<std::span<const double>, 3> p_value;
    int64_t para_len;
};

// The table record of `fit` under the key (`type_id`, `index`) for `image`: its span and
// coefficients while the image has no table of that key, zero arrays once it has.
MaclaurinPara maclaurin_para(const NativeImage& image, const FitRecord& fit, int64_t type_id, double index,
                             std::string_view op_name);

// The ops the NPU evaluates as a three-segment polynomial: each takes the fit record of its type
// from the table the configuration selects (NRE: the newer revision's) when it is built.
class OpsMaclaurinSeries : public OpsBase {
public:
    // The index of the tables this base hands the builder; other users pass their own.
    static constexpr double maclaurin_index = 1.0;

    // The fit tables of the two hardware revisions, each eleven records in table order: the
    // older one's (NRE false) and the newer one's (NRE true).
    static const std::vector<FitRecord>& mpw_fitting_params();
    static const std::vector<FitRecord>& nre_fitting_params();

    // The table the op was built with, and its record for the op's type.
    const std::vector<FitRecord>& fitting_params() const { return *fitting_params_; }
    const FitRecord& fitting_map() const { return *fitting_map_; }

    // One evaluation of input 0 into the op's own buffer, booked as the op's block.
    void _calc_common_addr(bool need_append) override;
    // One polynomial command of the op's fit from `src` into `dst`, keyed (type id, `index`):
    // the table travels with the first command of its key in the image, later ones pass zero
    // arrays. Returns the command's bytes.
    int64_t _write_maclaurin(const CmdVector& src, const CmdVector& dst, double index, const CmdContent& content);

protected:
    // A type the chosen table has no record for is a "[BUG] ".
    OpsMaclaurinSeries(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx);

    // The shape step of the one-input activations: input 0's shape and bytes.
    bool _unary_gen_shape();
    // The fold of a one-input activation by the reference evaluator's kernel of the op's type,
    // computed in `element_type`.
    void _fold_unary(tf::DataType element_type);

private:
    const std::vector<FitRecord>* fitting_params_;
    const FitRecord* fitting_map_;
};

// The element-wise activations: a polynomial command on the NPU, one MCU command on the MCU.
class OpsActivation : public OpsMaclaurinSeries {
public:
    bool gen_shape() override { return _unary_gen_shape(); }
    // Integers stay integers where the function keeps them (Relu, Relu6, Abs); everything
    // else folds in double.
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;

protected:
    OpsActivation(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx, bool keeps_integers);

private:
    bool keeps_integers_;
};

// result = exp(x) / sum(exp(x)), along the last axis. On the NPU it expands into the chain of
// row sums (Softmax_1), hand-over (Softmax_2), row divides (Softmax_3) and closing step
// (Softmax_4); its own step is the exponentials, whose buffer the row divides read, so it is
// placed resident.
class OpsSoftmax : public OpsMaclaurinSeries {
public:
    static const OpTraits TRAITS;
    OpsSoftmax(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override { return _unary_gen_shape(); }
    void prepare_content() override;
    std::vector<OpsBase*> zu_expand_ops() override;
    void _calc_common_addr(bool need_append) override;
};

// result = exp(x)
class OpsExp : public OpsActivation {
public:
    static const OpTraits TRAITS;
    OpsExp(std::string name, AttrMap attrs, CompileContext& ctx);
};

// result = sum(x), one command per row.
class OpsSoftmaxSum : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsSoftmaxSum(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    std::vector<OpsBase*> zu_expand_ops() override;
    void _calc_common_addr(bool need_append) override;
};

// Move softmax sum result to div and point to next cmd.
class OpsSoftmaxMcu : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsSoftmaxMcu(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    std::vector<OpsBase*> zu_expand_ops() override;
    void _calc_common_addr(bool need_append) override { _calc_mcu_addr(need_append); }
    void set_next_exec_addr(OpsBase* next_op, std::optional<int64_t> next_addr = std::nullopt) override;
};

// result = x / const, one command per row; the MCU puts each row's sum in place of 1.0.
class OpsSoftmaxDiv : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsSoftmaxDiv(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    std::vector<OpsBase*> zu_expand_ops() override;
    void _calc_common_addr(bool need_append) override;
};

// Point softmax_mcu next cmd to itself.
class OpsSoftmaxMcu2 : public OpsRefBase {
public:
    static const OpTraits TRAITS;
    OpsSoftmaxMcu2(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void _calc_common_addr(bool need_append) override { _calc_mcu_addr(need_append); }
};

// result = 1 / (1 + exp(-x))
class OpsSigmoid : public OpsActivation {
public:
    static const OpTraits TRAITS;
    OpsSigmoid(std::string name, AttrMap attrs, CompileContext& ctx);
};

class OpsTanh : public OpsActivation {
public:
    static const OpTraits TRAITS;
    OpsTanh(std::string name, AttrMap attrs, CompileContext& ctx);
};

class OpsRelu : public OpsActivation {
public:
    static const OpTraits TRAITS;
    OpsRelu(std::string name, AttrMap attrs, CompileContext& ctx);
};

class OpsRelu6 : public OpsActivation {
public:
    static const OpTraits TRAITS;
    OpsRelu6(std::string name, AttrMap attrs, CompileContext& ctx);
};

class OpsAbs : public OpsActivation {
public:
    static const OpTraits TRAITS;
    OpsAbs(std::string name, AttrMap attrs, CompileContext& ctx);
};

class OpsSelu : public OpsActivation {
public:
    static const OpTraits TRAITS;
    OpsSelu(std::string name, AttrMap attrs, CompileContext& ctx);
};

}  // namespace velkor::v100::ops
