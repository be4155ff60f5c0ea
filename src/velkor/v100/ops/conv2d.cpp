// Traits and construction of the convolutions: plain, depthwise, fused with a following add,
// transposed, and the helper that turns an NCHW result back into NHWC. An operation whose
// family this build does not compile yet stops at not_built().
#include "velkor/v100/ops.h"
#include "velkor/v100/ops/notes.h"

namespace velkor::v100::ops {

void OpsConv2DBase::_parse_attrs() { not_built(); }
bool OpsConv2DBase::is_optimized_by_fc() const { not_built(); }
bool OpsConv2DBase::gen_shape() { not_built(); }
void OpsConv2DBase::prepare_content() { not_built(); }
std::vector<OpsBase*> OpsConv2DBase::zu_expand_ops() { not_built(); }
void OpsConv2DBase::_calc_conv2d_1x1(bool need_append) { not_built(); }
void OpsConv2DBase::_calc_common_addr(bool need_append) { not_built(); }
std::vector<double> OpsConv2DBase::filter_transfer(const OpsBase& filter_op, bool reverse,
                                                   const std::array<int64_t, 2>& dilation) const {
    not_built();
}
std::vector<int64_t> OpsConv2DBase::padding_optimize() { not_built(); }

const OpTraits OpsConv2D::TRAITS{"Conv2D", 2, Device::Npu, notes::CONV2D};
OpsConv2D::OpsConv2D(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsConv2D(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsDepthwiseConv2dNative::TRAITS{"DepthwiseConv2dNative", 2, Device::Npu, notes::DEPTHWISE};
OpsDepthwiseConv2dNative::OpsDepthwiseConv2dNative(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsConv2DBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsDepthwiseConv2dNative::gen_shape() { not_built(); }

const OpTraits OpsConv2DAdd::TRAITS{"Conv2DAdd", 3, Device::Npu, ""};
OpsConv2DAdd::OpsConv2DAdd(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsConv2D(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsConv2DAdd::init(const std::vector<OpsBase*>& material_ops, OpsBase* relative_op, Position position) {
    not_built();
}
void OpsConv2DAdd::insert(OpsBase* conv2d_op, OpsBase* add_op) { not_built(); }
bool OpsConv2DAdd::gen_shape() { not_built(); }
void OpsConv2DAdd::prepare_content() { not_built(); }
void OpsConv2DAdd::_calc_common_addr(bool need_append) { not_built(); }

bool OpsNCHW2NHWC::gen_shape() { not_built(); }
void OpsNCHW2NHWC::prepare_content() { not_built(); }
void OpsNCHW2NHWC::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsConv2D_1::TRAITS{"Conv2D_1", 1, Device::Cpu, ""};
OpsConv2D_1::OpsConv2D_1(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsNCHW2NHWC(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsConv2D_1::prepare_content() { not_built(); }

const OpTraits OpsConv2DBackpropInput::TRAITS{"Conv2DBackpropInput", 3, Device::Npu, notes::BACKPROP_INPUT};
OpsConv2DBackpropInput::OpsConv2DBackpropInput(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsConv2DBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsConv2DBackpropInput::_parse_attrs() { not_built(); }
bool OpsConv2DBackpropInput::gen_shape() { not_built(); }
void OpsConv2DBackpropInput::_calc_common_addr(bool need_append) { not_built(); }

}  // namespace velkor::v100::ops
