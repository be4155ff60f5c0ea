// Traits and construction of the switch and Merge, with the op of each branch and the copy op
// in front of each merged input. An operation whose family this build does not compile yet
// stops at not_built().
#include "velkor/v100/ops.h"
#include "velkor/v100/ops/notes.h"

namespace velkor::v100::ops {

const OpTraits OpsSwitch::TRAITS{"Switch", 2, Device::Cpu, ""};
OpsSwitch::OpsSwitch(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    gg_expand_factory_ = &OpsMapRow::create<OpsSwitch_1>;
}
// The false and the true branch.
int64_t OpsSwitch::output_num() const { return 2; }
bool OpsSwitch::gen_shape() { not_built(); }
void OpsSwitch::prepare_content() { not_built(); }
std::vector<OpsBase*> OpsSwitch::zu_expand_ops() { not_built(); }
void OpsSwitch::_calc_common_addr(bool need_append) { not_built(); }
void OpsSwitch::fill_vacancy_data(bool need_fill) { not_built(); }
void OpsSwitch::_calc_prepared_addr() { not_built(); }

const OpTraits OpsSwitch_1::TRAITS{"Switch_1", 1, Device::Ignore, ""};
OpsSwitch_1::OpsSwitch_1(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsSwitch_1::gen_shape() { not_built(); }
void OpsSwitch_1::prepare_content() { not_built(); }
void OpsSwitch_1::_calc_common_addr(bool need_append) { not_built(); }
void OpsSwitch_1::_calc_prepared_addr() { not_built(); }
bool OpsSwitch_1::set_exe_info() { not_built(); }

const OpTraits OpsMerge::TRAITS{"Merge", 0, Device::Ignore, ""};
OpsMerge::OpsMerge(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsMerge::_input_op_shape_prepared() const { not_built(); }
bool OpsMerge::gen_shape() { not_built(); }
bool OpsMerge::_input_op_no_exe() const { not_built(); }
void OpsMerge::prepare_content() { not_built(); }
std::vector<OpsBase*> OpsMerge::zu_expand_ops() { not_built(); }
void OpsMerge::_calc_common_addr(bool need_append) { not_built(); }
bool OpsMerge::set_exe_info() { not_built(); }
void OpsMerge::write_op_info() { not_built(); }
void OpsMerge::fill_vacancy_data(bool need_fill) { not_built(); }

const OpTraits OpsMerge_1::TRAITS{"Merge_1", 1, Device::Npu, ""};
OpsMerge_1::OpsMerge_1(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsMerge_1::gen_shape() { not_built(); }
void OpsMerge_1::prepare_content() { not_built(); }
void OpsMerge_1::_calc_common_addr(bool need_append) { not_built(); }

}  // namespace velkor::v100::ops
