// Max and average pooling, and the MCU conversion of their NCHW results to NHWC. Included
// through velkor/v100/ops.h.
#pragma once

#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

// The pooling ops.
class OpsPoolBase : public OpsBase {
public:
    void _parse_attrs();
    bool gen_shape() override;
    void prepare_content() override;
    std::vector<OpsBase*> zu_expand_ops() override;
    void _calc_common_addr(bool need_append) override;

protected:
    OpsPoolBase(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsBase(traits, std::move(name), std::move(attrs), ctx) {}
};

class OpsMaxPool : public OpsPoolBase {
public:
    static const OpTraits TRAITS;
    OpsMaxPool(std::string name, AttrMap attrs, CompileContext& ctx);
};

class OpsMaxPool_1 : public OpsNCHW2NHWC {
public:
    static const OpTraits TRAITS;
    OpsMaxPool_1(std::string name, AttrMap attrs, CompileContext& ctx);
    void prepare_content() override;
};

class OpsAvgPool : public OpsPoolBase {
public:
    static const OpTraits TRAITS;
    OpsAvgPool(std::string name, AttrMap attrs, CompileContext& ctx);
};

class OpsAvgPool_1 : public OpsNCHW2NHWC {
public:
    static const OpTraits TRAITS;
    OpsAvgPool_1(std::string name, AttrMap attrs, CompileContext& ctx);
    void prepare_content() override;
};

}  // namespace velkor::v100::ops
