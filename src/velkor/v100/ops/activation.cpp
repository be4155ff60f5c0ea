// Traits and construction of the activations the NPU evaluates as piecewise polynomials, and
// the steps of the softmax chain. An operation whose family this build does not compile yet
// stops at not_built().
#include <algorithm>

#include "velkor/common/error.h"
#include "velkor/v100/ops.h"
#include "velkor/v100/ops/notes.h"

namespace velkor::v100::ops {

OpsMaclaurinSeries::OpsMaclaurinSeries(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(traits, std::move(name), std::move(attrs), ctx),
      fitting_params_(ctx.settings.NRE ? &nre_fitting_params() : &mpw_fitting_params()) {
    const auto it = std::find_if(fitting_params_->begin(), fitting_params_->end(),
                                 [&](const FitRecord& record) { return record.name == type_; });
    if (it == fitting_params_->end()) bug("no fit record for {}", type_);
    fitting_map_ = &*it;
    resident_mem_ = false;
}
void OpsMaclaurinSeries::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsSoftmax::TRAITS{"Softmax", 1, Device::Npu, ""};
OpsSoftmax::OpsSoftmax(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMaclaurinSeries(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsSoftmax::gen_shape() { not_built(); }
void OpsSoftmax::prepare_content() { not_built(); }
std::vector<OpsBase*> OpsSoftmax::zu_expand_ops() { not_built(); }
void OpsSoftmax::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsExp::TRAITS{"Exp", 1, Device::Npu, ""};
OpsExp::OpsExp(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMaclaurinSeries(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsExp::gen_shape() { not_built(); }
void OpsExp::prepare_content() { not_built(); }
void OpsExp::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsSoftmaxSum::TRAITS{"Softmax_1", 1, Device::Npu, ""};
OpsSoftmaxSum::OpsSoftmaxSum(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsSoftmaxSum::gen_shape() { not_built(); }
std::vector<OpsBase*> OpsSoftmaxSum::zu_expand_ops() { not_built(); }
void OpsSoftmaxSum::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsSoftmaxMcu::TRAITS{"Softmax_2", 1, Device::Cpu, ""};
OpsSoftmaxMcu::OpsSoftmaxMcu(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsSoftmaxMcu::gen_shape() { not_built(); }
std::vector<OpsBase*> OpsSoftmaxMcu::zu_expand_ops() { not_built(); }
void OpsSoftmaxMcu::_calc_common_addr(bool need_append) { not_built(); }
void OpsSoftmaxMcu::set_next_exec_addr(OpsBase* next_op, std::optional<int64_t> next_addr) { not_built(); }

const OpTraits OpsSoftmaxDiv::TRAITS{"Softmax_3", 1, Device::Npu, ""};
OpsSoftmaxDiv::OpsSoftmaxDiv(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsSoftmaxDiv::gen_shape() { not_built(); }
std::vector<OpsBase*> OpsSoftmaxDiv::zu_expand_ops() { not_built(); }
void OpsSoftmaxDiv::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsSoftmaxMcu2::TRAITS{"Softmax_4", 1, Device::Cpu, ""};
OpsSoftmaxMcu2::OpsSoftmaxMcu2(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsSoftmaxMcu2::gen_shape() { not_built(); }
void OpsSoftmaxMcu2::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsSigmoid::TRAITS{"Sigmoid", 1, Device::Npu, ""};
OpsSigmoid::OpsSigmoid(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMaclaurinSeries(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsSigmoid::gen_shape() { not_built(); }
void OpsSigmoid::prepare_content() { not_built(); }
void OpsSigmoid::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsTanh::TRAITS{"Tanh", 1, Device::Npu, ""};
OpsTanh::OpsTanh(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMaclaurinSeries(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsTanh::gen_shape() { not_built(); }
void OpsTanh::prepare_content() { not_built(); }
void OpsTanh::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsRelu::TRAITS{"Relu", 1, Device::Npu, ""};
OpsRelu::OpsRelu(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMaclaurinSeries(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsRelu::gen_shape() { not_built(); }
void OpsRelu::prepare_content() { not_built(); }
void OpsRelu::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsRelu6::TRAITS{"Relu6", 1, Device::Npu, ""};
OpsRelu6::OpsRelu6(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMaclaurinSeries(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsRelu6::gen_shape() { not_built(); }
void OpsRelu6::prepare_content() { not_built(); }
void OpsRelu6::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsAbs::TRAITS{"Abs", 1, Device::Npu, ""};
OpsAbs::OpsAbs(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMaclaurinSeries(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsAbs::gen_shape() { not_built(); }
void OpsAbs::prepare_content() { not_built(); }
void OpsAbs::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsSelu::TRAITS{"Selu", 1, Device::Npu, ""};
OpsSelu::OpsSelu(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMaclaurinSeries(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsSelu::gen_shape() { not_built(); }
void OpsSelu::prepare_content() { not_built(); }
void OpsSelu::_calc_common_addr(bool need_append) { not_built(); }

}  // namespace velkor::v100::ops
