// Traits and construction of the concatenation, splitting with its per-output op, and stacking.
// An operation whose family this build does not compile yet stops at not_built().
#include <algorithm>

#include "velkor/v100/ops.h"
#include "velkor/v100/ops/notes.h"

namespace velkor::v100::ops {

bool OpsConcatBase::gen_shape(OpsBase* axis_op, const std::vector<OpsBase*>& data_ops) { not_built(); }
void OpsConcatBase::_calc_common_addr(const std::vector<OpsBase*>& input_ops, bool need_append) { not_built(); }

const OpTraits OpsConcat::TRAITS{"Concat", 2, Device::Npu, notes::DIMS_KNOWN};
OpsConcat::OpsConcat(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsConcatBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsConcat::gen_shape() { not_built(); }
void OpsConcat::prepare_content() { not_built(); }
void OpsConcat::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsConcatV2::TRAITS{"ConcatV2", 2, Device::Npu, notes::DIMS_KNOWN};
OpsConcatV2::OpsConcatV2(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsConcatBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsConcatV2::gen_shape() { not_built(); }
void OpsConcatV2::prepare_content() { not_built(); }
void OpsConcatV2::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsSplit::TRAITS{"Split", 2, Device::Cpu, ""};
OpsSplit::OpsSplit(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    gg_expand_factory_ = &OpsMapRow::create<OpsSplit_1>;
}
// One output per part; the attribute's own checks come when the split reads its attributes.
int64_t OpsSplit::output_num() const { return std::max<int64_t>(1, attr_int(*this, "num_split", 1)); }
void OpsSplit::_parse_attrs() { not_built(); }
bool OpsSplit::gen_shape() { not_built(); }
void OpsSplit::prepare_content() { not_built(); }
void OpsSplit::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsSplit_1::TRAITS{"Split_1", 1, Device::Npu, ""};
OpsSplit_1::OpsSplit_1(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsSplit_1::gen_shape() { not_built(); }
void OpsSplit_1::prepare_content() { not_built(); }
void OpsSplit_1::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsPack::TRAITS{"Pack", 1, Device::Cpu, ""};
OpsPack::OpsPack(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsPack::_parse_attrs() { not_built(); }
bool OpsPack::gen_shape() { not_built(); }
void OpsPack::prepare_content() { not_built(); }
void OpsPack::_calc_common_addr(bool need_append) { not_built(); }

}  // namespace velkor::v100::ops
