// Traits and construction of the data movement: Pad, Tile, ReverseV2, Select, ListDiff and the
// space/batch reshuffles. An operation whose family this build does not compile yet stops at
// not_built().
#include "velkor/v100/ops.h"
#include "velkor/v100/ops/notes.h"

namespace velkor::v100::ops {

const OpTraits OpsPad::TRAITS{"Pad", 2, Device::Npu, notes::SECOND_KNOWN};
OpsPad::OpsPad(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsPadBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsPad::gen_shape() { not_built(); }
void OpsPad::prepare_content() { not_built(); }
void OpsPad::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsTile::TRAITS{"Tile", 2, Device::Npu, notes::SECOND_KNOWN};
OpsTile::OpsTile(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsTile::gen_shape() { not_built(); }
void OpsTile::prepare_content() { not_built(); }
void OpsTile::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsReverseV2::TRAITS{"ReverseV2", 2, Device::Npu, ""};
OpsReverseV2::OpsReverseV2(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsReverseV2::gen_shape() { not_built(); }
void OpsReverseV2::prepare_content() { not_built(); }
void OpsReverseV2::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsSelect::TRAITS{"Select", 3, Device::Cpu, ""};
OpsSelect::OpsSelect(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsSelect::gen_shape() { not_built(); }
void OpsSelect::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsListDiff::TRAITS{"ListDiff", 2, Device::Cpu, notes::COMPILE_TIME_ONLY};
OpsListDiff::OpsListDiff(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsListDiff::gen_shape() { not_built(); }
void OpsListDiff::_calc_common_addr(bool need_append) { not_built(); }
void OpsListDiff::prepare_content() { not_built(); }

const OpTraits OpsSpaceToBatchND::TRAITS{"SpaceToBatchND", 3, Device::Cpu, notes::SECOND_THIRD_KNOWN};
OpsSpaceToBatchND::OpsSpaceToBatchND(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsSpaceToBatchND::gen_shape() { not_built(); }
void OpsSpaceToBatchND::_calc_common_addr(bool need_append) { not_built(); }
void OpsSpaceToBatchND::prepare_content() { not_built(); }

const OpTraits OpsBatchToSpaceND::TRAITS{"BatchToSpaceND", 3, Device::Cpu, notes::SECOND_THIRD_KNOWN};
OpsBatchToSpaceND::OpsBatchToSpaceND(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsBatchToSpaceND::gen_shape() { not_built(); }
void OpsBatchToSpaceND::_calc_common_addr(bool need_append) { not_built(); }
void OpsBatchToSpaceND::prepare_content() { not_built(); }

}  // namespace velkor::v100::ops
