// Traits and construction of the shape and Fill, and slicing by begin and size or by strides.
// An operation whose family this build does not compile yet stops at not_built().
#include "velkor/v100/ops.h"
#include "velkor/v100/ops/notes.h"

namespace velkor::v100::ops {

const OpTraits OpsShape::TRAITS{"Shape", 1, Device::Ignore, notes::COMPILE_TIME_ONLY};
OpsShape::OpsShape(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsShape::gen_shape() { not_built(); }
void OpsShape::prepare_content() { not_built(); }
void OpsShape::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsFill::TRAITS{"Fill", 2, Device::Ignore, notes::COMPILE_TIME_ONLY};
OpsFill::OpsFill(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsFill::gen_shape() { not_built(); }
void OpsFill::prepare_content() { not_built(); }
void OpsFill::_calc_common_addr(bool need_append) { not_built(); }

void OpsSliceBase::prepare_content() { not_built(); }
void OpsSliceBase::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsStridedSlice::TRAITS{"StridedSlice", 4, Device::Cpu, notes::DIMS_KNOWN};
OpsStridedSlice::OpsStridedSlice(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsSliceBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsStridedSlice::_parse_attrs() { not_built(); }
bool OpsStridedSlice::gen_shape() { not_built(); }
void OpsStridedSlice::prepare_content() { not_built(); }

const OpTraits OpsSlice::TRAITS{"Slice", 3, Device::Cpu, notes::SECOND_THIRD_KNOWN};
OpsSlice::OpsSlice(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsSliceBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsSlice::gen_shape() { not_built(); }

}  // namespace velkor::v100::ops
