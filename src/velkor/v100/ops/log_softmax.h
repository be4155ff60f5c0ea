// Log-softmax: LogSoftmax, and the pre-pass, main and MCU ops the replacement rules make.
// Included through velkor/v100/ops.h.
#pragma once

#include "velkor/v100/ops/activation.h"
#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

// The coefficients of the exponential the log-softmax main op evaluates (FITTINT_MAP), each a
// value float32 holds exactly.
inline constexpr double FITTINT_P_VALUE0[] = {
    0.9616764187812805,     0.9237601161003113,    0.43006157875061035,   0.12733234465122223,
    0.02644144371151924,    0.0040106335654854774, 0.0004497992340475321, 3.702906906255521e-05,
    2.1791809103888227e-06, 8.686192387585834e-08, 2.1017234619336023e-09, 2.3308414226486107e-11,
};
inline constexpr double FITTINT_P_VALUE1[] = {
    0.9958279728889465,  0.9919941425323486,    0.5087501406669617,     0.17314627766609192,   0.03906809166073799,
    0.006894215941429138, 0.0015890095382928848, 0.00031520414631813765, 2.517958819225896e-05,
};
inline constexpr double FITTINT_P_VALUE2[] = {
    550613.9375,      -631952.1875,        315783.84375,      -89803.25,          15914.0791015625,
    -1802.1199951171875, 127.61741638183594, -5.182830810546875, 0.0929790809750557,
};

// The attributes the replacement rules make the log-softmax ops with: the softmax's axis, -1
// for the last.
AttrMap softmax_axis_attrs(int64_t axis);

// search N
class OpsSoftmaxAndLogBefore : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsSoftmaxAndLogBefore(std::string name, AttrMap attrs, CompileContext& ctx);
    // The span's upper end: the MCU limits inputs to one less.
    static constexpr double SOFTMAX_UP_LIMIT = 11.0;
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
    // Links the block's last command back to its first; the successor becomes the loop exit.
    void set_next_exec_addr(OpsBase* next_op, std::optional<int64_t> next_addr = std::nullopt) override;
    // Also patches the loop exit into private word 4 of the written record.
    void fill_vacancy_data(bool need_fill = false) override;
    std::optional<int64_t> exit_loop_offset() const { return exit_loop_offset_; }

private:
    std::optional<int64_t> exit_loop_offset_;  // none until chaining
};

// log(softmax(x)) ==> x - bias - log(sum(exp(x-bias)))
class OpsSoftmaxAndLog : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsSoftmaxAndLog(std::string name, AttrMap attrs, CompileContext& ctx);
    // exp(x) from -10.35 to 11 as three polynomials.
    static constexpr FitRecord FITTINT_MAP{
        "Softmax", {-10.35, -0.95, 4.99, 11}, {FITTINT_P_VALUE0, FITTINT_P_VALUE1, FITTINT_P_VALUE2}, 12};
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

// log(softmax(x)) ==> x - bias - log(sum(exp(x-bias)))
class OpsSoftmaxAndLogMcu : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsSoftmaxAndLogMcu(std::string name, AttrMap attrs, CompileContext& ctx);
    // The shift the MCU subtracts from every input before exponentiating, as an integer.
    static constexpr double BIAS_NUM = 9.0;
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

class OpsLogSoftmax : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsLogSoftmax(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

}  // namespace velkor::v100::ops
