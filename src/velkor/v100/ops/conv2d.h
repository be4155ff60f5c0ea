// Convolutions: plain, depthwise, fused with a following add, transposed, and the helper that
// turns an NCHW result back into NHWC. Included through velkor/v100/ops.h.
#pragma once

#include <array>

#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

// The convolution ops.
class OpsConv2DBase : public OpsPadBase {
public:
    // The dilation filter_transfer takes when none is given.
    static constexpr std::array<int64_t, 2> DEFAULT_DILATION{1, 1};

    virtual void _parse_attrs();
    bool is_optimized_by_fc() const;
    bool gen_shape() override;
    void prepare_content() override;
    std::vector<OpsBase*> zu_expand_ops() override;
    void _calc_conv2d_1x1(bool need_append);
    void _calc_common_addr(bool need_append) override;
    std::vector<double> filter_transfer(const OpsBase& filter_op, bool reverse = false,
                                        const std::array<int64_t, 2>& dilation = DEFAULT_DILATION) const;
    std::vector<int64_t> padding_optimize();

protected:
    OpsConv2DBase(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsPadBase(traits, std::move(name), std::move(attrs), ctx) {}
};

class OpsConv2D : public OpsConv2DBase {
public:
    static const OpTraits TRAITS;
    OpsConv2D(std::string name, AttrMap attrs, CompileContext& ctx);

protected:
    OpsConv2D(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsConv2DBase(traits, std::move(name), std::move(attrs), ctx) {}
};

class OpsDepthwiseConv2dNative : public OpsConv2DBase {
public:
    static const OpTraits TRAITS;
    OpsDepthwiseConv2dNative(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
};

// Merged OP: conv2d + add OR conv2d + bias_add, only support NCHW. Its second base, OpsPadBase,
// is an ancestor of OpsConv2D already and adds nothing.
class OpsConv2DAdd : public OpsConv2D {
public:
    static const OpTraits TRAITS;
    OpsConv2DAdd(std::string name, AttrMap attrs, CompileContext& ctx);
    using OpsBase::init;
    using OpsBase::insert;
    void init(const std::vector<OpsBase*>& material_ops, OpsBase* relative_op, Position position);
    void insert(OpsBase* conv2d_op, OpsBase* add_op);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

// The MCU conversion of an NCHW result back to NHWC.
class OpsNCHW2NHWC : public OpsBase {
public:
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;

protected:
    OpsNCHW2NHWC(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsBase(traits, std::move(name), std::move(attrs), ctx) {}
};

class OpsConv2D_1 : public OpsNCHW2NHWC {
public:
    static const OpTraits TRAITS;
    OpsConv2D_1(std::string name, AttrMap attrs, CompileContext& ctx);
    void prepare_content() override;
};

class OpsConv2DBackpropInput : public OpsConv2DBase {
public:
    static const OpTraits TRAITS;
    OpsConv2DBackpropInput(std::string name, AttrMap attrs, CompileContext& ctx);
    void _parse_attrs() override;
    bool gen_shape() override;
    void _calc_common_addr(bool need_append) override;
};

}  // namespace velkor::v100::ops
