// Traits and construction of the rank, Range, Cast, the views Reshape, Squeeze and ExpandDims,
// Transpose, and Unpack with its per-output op. An operation whose family this build does not
// compile yet stops at not_built().
#include <algorithm>

#include "velkor/v100/ops.h"
#include "velkor/v100/ops/notes.h"

namespace velkor::v100::ops {

const OpTraits OpsRank::TRAITS{"Rank", 1, Device::Ignore, notes::COMPILE_TIME_ONLY};
OpsRank::OpsRank(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsRank::gen_shape() { not_built(); }
void OpsRank::prepare_content() { not_built(); }
void OpsRank::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsRange::TRAITS{"Range", 3, Device::Ignore, notes::COMPILE_TIME_ONLY};
OpsRange::OpsRange(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsRange::gen_shape() { not_built(); }
void OpsRange::prepare_content() { not_built(); }
void OpsRange::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsReshape::TRAITS{"Reshape", 2, Device::Ignore, notes::SECOND_KNOWN};
OpsReshape::OpsReshape(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsReshape::gen_shape() { not_built(); }
int64_t OpsReshape::size() const { not_built(); }
void OpsReshape::prepare_content() { not_built(); }
void OpsReshape::_calc_prepared_addr() { not_built(); }
void OpsReshape::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsTranspose::TRAITS{"Transpose", 2, Device::Cpu, notes::SECOND_KNOWN};
OpsTranspose::OpsTranspose(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsTranspose::gen_shape() { not_built(); }
void OpsTranspose::prepare_content() { not_built(); }
void OpsTranspose::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsCast::TRAITS{"Cast", 1, Device::Cpu, notes::COMPILE_TIME_ONLY};
OpsCast::OpsCast(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsCast::_parse_attrs() { not_built(); }
bool OpsCast::gen_shape() { not_built(); }
void OpsCast::prepare_content() { not_built(); }
void OpsCast::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsSqueeze::TRAITS{"Squeeze", 1, Device::Ignore, ""};
OpsSqueeze::OpsSqueeze(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsSqueeze::_parse_attrs() { not_built(); }
bool OpsSqueeze::gen_shape() { not_built(); }
void OpsSqueeze::prepare_content() { not_built(); }
void OpsSqueeze::_calc_prepared_addr() { not_built(); }
void OpsSqueeze::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsExpandDims::TRAITS{"ExpandDims", 2, Device::Ignore, notes::SECOND_KNOWN};
OpsExpandDims::OpsExpandDims(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsExpandDims::gen_shape() { not_built(); }
int64_t OpsExpandDims::size() const { not_built(); }
void OpsExpandDims::prepare_content() { not_built(); }
void OpsExpandDims::_calc_prepared_addr() { not_built(); }
void OpsExpandDims::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsUnpack::TRAITS{"Unpack", 1, Device::Cpu, ""};
OpsUnpack::OpsUnpack(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    gg_expand_factory_ = &OpsMapRow::create<OpsUnpack_1>;
}
// One output per unpacked tensor; the attribute's own checks come when the op reads its attributes.
int64_t OpsUnpack::output_num() const { return std::max<int64_t>(1, attr_int(*this, "num", 1)); }
void OpsUnpack::_parse_attrs() { not_built(); }
bool OpsUnpack::gen_shape() { not_built(); }
void OpsUnpack::prepare_content() { not_built(); }
void OpsUnpack::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsUnpack_1::TRAITS{"Unpack_1", 1, Device::Npu, ""};
OpsUnpack_1::OpsUnpack_1(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsUnpack_1::gen_shape() { not_built(); }
void OpsUnpack_1::prepare_content() { not_built(); }
void OpsUnpack_1::_calc_common_addr(bool need_append) { not_built(); }

}  // namespace velkor::v100::ops
