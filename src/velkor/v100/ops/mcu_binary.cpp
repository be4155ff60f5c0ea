// Traits and construction of the two-input ops the MCU computes: comparisons, logic, extrema,
// floor division and modulo, the squared difference, division with its helper ops, and power.
// An operation whose family this build does not compile yet stops at not_built().
#include "velkor/v100/ops.h"
#include "velkor/v100/ops/notes.h"

namespace velkor::v100::ops {

bool OpsMcuTwoInputs::gen_shape() { not_built(); }
void OpsMcuTwoInputs::prepare_content() { not_built(); }
void OpsMcuTwoInputs::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsPow::TRAITS{"Pow", 2, Device::Npu, notes::SECOND_KNOWN};
OpsPow::OpsPow(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMcuTwoInputs(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsPow::gen_shape() { not_built(); }
void OpsPow::prepare_content() { not_built(); }
std::vector<OpsBase*> OpsPow::zu_expand_ops() { not_built(); }
void OpsPow::_calc_common_addr(bool need_append) { not_built(); }
void OpsPow::_calc_pow_maclarin_addr(bool need_append) { not_built(); }
PowMaclaurinPara OpsPow::_gen_maclaurin_para(double exp) const { not_built(); }

const OpTraits OpsPow_1::TRAITS{"Pow_1", 1, Device::Cpu, ""};
OpsPow_1::OpsPow_1(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsPow_1::gen_shape() { not_built(); }
void OpsPow_1::_calc_common_addr(bool need_append) { not_built(); }
void OpsPow_1::insert(const std::vector<OpsBase*>& input_ops, const std::vector<OpsBase*>& output_ops) { not_built(); }

const OpTraits OpsLogicalAnd::TRAITS{"LogicalAnd", 2, Device::Cpu, ""};
OpsLogicalAnd::OpsLogicalAnd(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMcuTwoInputs(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsLogicalOr::TRAITS{"LogicalOr", 2, Device::Cpu, ""};
OpsLogicalOr::OpsLogicalOr(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMcuTwoInputs(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsLogicalXor::TRAITS{"LogicalXor", 2, Device::Cpu, ""};
OpsLogicalXor::OpsLogicalXor(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMcuTwoInputs(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsLogicalNot::TRAITS{"LogicalNot", 1, Device::Cpu, ""};
OpsLogicalNot::OpsLogicalNot(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsLogicalNot::gen_shape() { not_built(); }
void OpsLogicalNot::prepare_content() { not_built(); }
void OpsLogicalNot::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsDiv::TRAITS{"Div", 2, Device::Cpu, ""};
OpsDiv::OpsDiv(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsDiv(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsDiv::gen_shape() { not_built(); }
std::vector<OpsBase*> OpsDiv::remove_unused_ops() { not_built(); }
void OpsDiv::_calc_common_addr(bool need_append) { not_built(); }
std::vector<OpsBase*> OpsDiv::zu_expand_ops() { not_built(); }

const OpTraits OpsDiv_1::TRAITS{"Div_1", 1, Device::Cpu, ""};
OpsDiv_1::OpsDiv_1(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsDiv_1::gen_shape() { not_built(); }
void OpsDiv_1::_calc_common_addr(bool need_append) { not_built(); }
void OpsDiv_1::set_next_exec_addr(OpsBase* next_op, std::optional<int64_t> next_addr) { not_built(); }

const OpTraits OpsDivConv::TRAITS{"Div_Conv", 1, Device::Cpu, ""};
OpsDivConv::OpsDivConv(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsDivConv::gen_shape() { not_built(); }
void OpsDivConv::_calc_common_addr(bool need_append) { not_built(); }
void OpsDivConv::set_next_exec_addr(OpsBase* next_op, std::optional<int64_t> next_addr) { not_built(); }

const OpTraits OpsDiv_2::TRAITS{"Div_2", 1, Device::Cpu, ""};
OpsDiv_2::OpsDiv_2(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsDiv_2::gen_shape() { not_built(); }
void OpsDiv_2::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsLess::TRAITS{"Less", 2, Device::Cpu, ""};
OpsLess::OpsLess(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMcuTwoInputs(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsEqual::TRAITS{"Equal", 2, Device::Npu, ""};
OpsEqual::OpsEqual(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMcuTwoInputs(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsGreaterEqual::TRAITS{"GreaterEqual", 2, Device::Cpu, ""};
OpsGreaterEqual::OpsGreaterEqual(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMcuTwoInputs(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsLessEqual::TRAITS{"LessEqual", 2, Device::Cpu, ""};
OpsLessEqual::OpsLessEqual(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMcuTwoInputs(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsRealDiv::TRAITS{"RealDiv", 2, Device::Cpu, ""};
OpsRealDiv::OpsRealDiv(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsDiv(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsSquaredDifference::TRAITS{"SquaredDifference", 2, Device::Npu, ""};
OpsSquaredDifference::OpsSquaredDifference(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMcuTwoInputs(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsSquaredDifference::prepare_content() { not_built(); }

const OpTraits OpsFloorDiv::TRAITS{"FloorDiv", 2, Device::Cpu, ""};
OpsFloorDiv::OpsFloorDiv(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMcuTwoInputs(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsFloorMod::TRAITS{"FloorMod", 2, Device::Cpu, ""};
OpsFloorMod::OpsFloorMod(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMcuTwoInputs(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsMaximum::TRAITS{"Maximum", 2, Device::Npu, ""};
OpsMaximum::OpsMaximum(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMcuTwoInputs(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsMinimum::TRAITS{"Minimum", 2, Device::Npu, ""};
OpsMinimum::OpsMinimum(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMcuTwoInputs(TRAITS, std::move(name), std::move(attrs), ctx) {}

}  // namespace velkor::v100::ops
