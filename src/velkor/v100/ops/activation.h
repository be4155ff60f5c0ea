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

// The ops the NPU evaluates as a three-segment polynomial: each takes the fit record of its type
// from the table the configuration selects (NRE: the newer revision's) when it is built.
class OpsMaclaurinSeries : public OpsBase {
public:
    // The fit tables of the two hardware revisions, each eleven records in table order: the
    // older one's (NRE false) and the newer one's (NRE true).
    static const std::vector<FitRecord>& mpw_fitting_params();
    static const std::vector<FitRecord>& nre_fitting_params();

    // The table the op was built with, and its record for the op's type.
    const std::vector<FitRecord>& fitting_params() const { return *fitting_params_; }
    const FitRecord& fitting_map() const { return *fitting_map_; }

    void _calc_common_addr(bool need_append) override;

protected:
    // A type the chosen table has no record for is a "[BUG] ".
    OpsMaclaurinSeries(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx);

private:
    const std::vector<FitRecord>* fitting_params_;
    const FitRecord* fitting_map_;
};

// result = exp(x) / sum(exp(x))
class OpsSoftmax : public OpsMaclaurinSeries {
public:
    static const OpTraits TRAITS;
    OpsSoftmax(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    std::vector<OpsBase*> zu_expand_ops() override;
    void _calc_common_addr(bool need_append) override;
};

// result = exp(x)
class OpsExp : public OpsMaclaurinSeries {
public:
    static const OpTraits TRAITS;
    OpsExp(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

// result = sum(x)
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
    void _calc_common_addr(bool need_append) override;
    void set_next_exec_addr(OpsBase* next_op, std::optional<int64_t> next_addr = std::nullopt) override;
};

// result = x / const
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
    void _calc_common_addr(bool need_append) override;
};

// result = 1 / (1 + exp(-x))
class OpsSigmoid : public OpsMaclaurinSeries {
public:
    static const OpTraits TRAITS;
    OpsSigmoid(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

class OpsTanh : public OpsMaclaurinSeries {
public:
    static const OpTraits TRAITS;
    OpsTanh(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

class OpsRelu : public OpsMaclaurinSeries {
public:
    static const OpTraits TRAITS;
    OpsRelu(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

class OpsRelu6 : public OpsMaclaurinSeries {
public:
    static const OpTraits TRAITS;
    OpsRelu6(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

class OpsAbs : public OpsMaclaurinSeries {
public:
    static const OpTraits TRAITS;
    OpsAbs(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

class OpsSelu : public OpsMaclaurinSeries {
public:
    static const OpTraits TRAITS;
    OpsSelu(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

}  // namespace velkor::v100::ops
