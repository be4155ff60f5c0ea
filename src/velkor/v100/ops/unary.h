// One-input math ops on the NPU or the MCU, and AddN. Included through velkor/v100/ops.h.
#pragma once

#include "velkor/v100/ops/activation.h"
#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

// One one-multiplier command: `op`'s output = its input 0 times `factor`, over the op's element
// count, the output block (the op's size) 64 elements longer; records and books the op's blocks.
void write_one_multiplier(OpsBase& op, double factor);

// Computes the reciprocal of x element-wise: 1/x.
class OpsReciprocal : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsReciprocal(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

// Computes the square of x element-wise: x * x.
class OpsSquare : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsSquare(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

// Computes the reciprocal of the square root of x element-wise: 1 / sqrt(x).
class OpsRsqrt : public OpsMaclaurinSeries {
public:
    static const OpTraits TRAITS;
    OpsRsqrt(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

// Computes the numerical negative value element-wise: -x.
class OpsNeg : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsNeg(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

// Computes the natural logarithm of x element-wise.
class OpsLog : public OpsMaclaurinSeries {
public:
    static const OpTraits TRAITS;
    OpsLog(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
    std::vector<OpsBase*> zu_expand_ops() override;
};

class OpsLogUpdate : public OpsRefBase {
public:
    static const OpTraits TRAITS;
    OpsLogUpdate(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    int64_t size() const override;
    void _calc_common_addr(bool need_append) override;
};

// Computes the square root of x element-wise.
class OpsSqrt : public OpsMaclaurinSeries {
public:
    static const OpTraits TRAITS;
    OpsSqrt(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

// Adds all input tensors element-wise.
class OpsAddN : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsAddN(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

}  // namespace velkor::v100::ops
