// Traits and construction of the element-wise Add, Sub, Mul and BiasAdd with broadcasting, and
// the helper ops of arithmetic done as a convolution. An operation whose family this build does
// not compile yet stops at not_built().
#include "velkor/v100/ops.h"
#include "velkor/v100/ops/notes.h"

namespace velkor::v100::ops {

ConvParaList OpsArith::_get_conv_para_list(OpsBase& op) { op.not_built(); }
bool OpsArith::gen_shape() { not_built(); }
bool OpsArith::_optimize_by_conv(OpsBase& op) { op.not_built(); }
void OpsArith::prepare_content() { not_built(); }
void OpsArith::_calc_common_addr(bool need_append) { not_built(); }
std::vector<OpsBase*> OpsArith::remove_unused_ops() { not_built(); }
void OpsArith::_calc_by_conv(OpsBase& op, bool need_append) { op.not_built(); }
std::vector<OpsBase*> OpsArith::zu_expand_ops() { not_built(); }

bool OpsArithConv::gen_shape() { not_built(); }
void OpsArithConv::_calc_common_addr(bool need_append) { not_built(); }
void OpsArithConv::set_next_exec_addr(OpsBase* next_op, std::optional<int64_t> next_addr) { not_built(); }

const OpTraits OpsArith_2::TRAITS{"Arith_2", 1, Device::Cpu, ""};
OpsArith_2::OpsArith_2(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsArith_2::gen_shape() { not_built(); }
void OpsArith_2::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsAdd::TRAITS{"Add", 2, Device::Npu, ""};
OpsAdd::OpsAdd(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsArith(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsAdd::can_be_merged() const { not_built(); }
MergeResult OpsAdd::merge() { not_built(); }

const OpTraits OpsAddConv::TRAITS{"Add_Conv", 1, Device::Cpu, ""};
OpsAddConv::OpsAddConv(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsArithConv(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsSub::TRAITS{"Sub", 2, Device::Npu, ""};
OpsSub::OpsSub(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsArith(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsSubConv::TRAITS{"Sub_Conv", 1, Device::Cpu, ""};
OpsSubConv::OpsSubConv(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsArithConv(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsMul::TRAITS{"Mul", 2, Device::Npu, ""};
OpsMul::OpsMul(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsArith(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsMulConv::TRAITS{"Mul_Conv", 1, Device::Cpu, ""};
OpsMulConv::OpsMulConv(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsArithConv(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsBiasAdd::TRAITS{"BiasAdd", 2, Device::Npu, ""};
OpsBiasAdd::OpsBiasAdd(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsArith(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsBiasAdd::_parse_attrs() { not_built(); }
bool OpsBiasAdd::can_be_merged() const { not_built(); }

}  // namespace velkor::v100::ops
