// Traits and construction of the graph inputs, constants, pass-through aliases and the ops of
// while-loop frames. An operation whose family this build does not compile yet stops at
// not_built().
#include "velkor/v100/ops.h"
#include "velkor/v100/ops/notes.h"

namespace velkor::v100::ops {

const OpTraits OpsLoopWait::TRAITS{"LoopWait", 0, Device::Cpu, ""};
OpsLoopWait::OpsLoopWait(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsLoopWait::gen_shape() { not_built(); }
void OpsLoopWait::prepare_content() { not_built(); }
void OpsLoopWait::_calc_common_addr(bool need_append) { not_built(); }
void OpsLoopWait::set_next_exec_addr(OpsBase* next_op, std::optional<int64_t> next_addr) { not_built(); }
void OpsLoopWait::fill_vacancy_data(bool need_fill) { not_built(); }

const OpTraits OpsValueCopy::TRAITS{"ValueCopy", 1, Device::Cpu, ""};
OpsValueCopy::OpsValueCopy(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsValueCopy::gen_shape() { not_built(); }
void OpsValueCopy::prepare_content() { not_built(); }
void OpsValueCopy::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsPlaceholder::TRAITS{"Placeholder", 0, Device::Cpu, ""};
OpsPlaceholder::OpsPlaceholder(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsPlaceholder::gen_shape() { not_built(); }
bool OpsPlaceholder::gen_shape(const Shape& shape, const std::optional<std::vector<double>>& data) { not_built(); }
void OpsPlaceholder::_calc_common_addr(bool need_append) { not_built(); }
void OpsPlaceholder::_calc_const_common_addr(bool need_append) { not_built(); }
void OpsPlaceholder::_calc_prepared_addr() { not_built(); }
bool OpsPlaceholder::is_in_type() const { not_built(); }
void OpsPlaceholder::prepare_content() { not_built(); }

const OpTraits OpsConst::TRAITS{"Const", 0, Device::Ignore, ""};
OpsConst::OpsConst(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsConst::_parse_attrs() { not_built(); }
bool OpsConst::gen_shape() { not_built(); }
void OpsConst::prepare_content() { not_built(); }
void OpsConst::_calc_common_addr(bool need_append) { not_built(); }

bool OpsRefSkipBase::gen_shape() { not_built(); }
void OpsRefSkipBase::prepare_content() { not_built(); }
void OpsRefSkipBase::_calc_prepared_addr() { not_built(); }
void OpsRefSkipBase::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsIdentity::TRAITS{"Identity", 1, Device::Skip, ""};
OpsIdentity::OpsIdentity(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsIdentity(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsPrint::TRAITS{"Print", 1, Device::Skip, ""};
OpsPrint::OpsPrint(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefSkipBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsAssert::TRAITS{"Assert", 1, Device::Skip, ""};
OpsAssert::OpsAssert(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefSkipBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsEnter::TRAITS{"Enter", 1, Device::Skip, ""};
OpsEnter::OpsEnter(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsIdentity(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsExit::TRAITS{"Exit", 1, Device::Skip, ""};
OpsExit::OpsExit(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsIdentity(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsExit::set_exe_info() { not_built(); }

const OpTraits OpsNextIteration::TRAITS{"NextIteration", 1, Device::Skip, ""};
OpsNextIteration::OpsNextIteration(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsIdentity(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsLoopCond::TRAITS{"LoopCond", 1, Device::Skip, ""};
OpsLoopCond::OpsLoopCond(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsIdentity(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsStopGradient::TRAITS{"StopGradient", 1, Device::Skip, ""};
OpsStopGradient::OpsStopGradient(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsIdentity(TRAITS, std::move(name), std::move(attrs), ctx) {}

}  // namespace velkor::v100::ops
