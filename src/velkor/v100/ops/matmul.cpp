// Traits and construction of the matrix multiplies whose right operand is known at compile
// time. An operation whose family this build does not compile yet stops at not_built().
#include "velkor/v100/ops.h"
#include "velkor/v100/ops/notes.h"

namespace velkor::v100::ops {

const OpTraits OpsMatMul::TRAITS{"MatMul", 2, Device::Npu, notes::WEIGHT_KNOWN};
OpsMatMul::OpsMatMul(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsMatMul::gen_shape() { not_built(); }
void OpsMatMul::prepare_content() { not_built(); }
void OpsMatMul::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsBatchMatMul::TRAITS{"BatchMatMul", 2, Device::Npu, notes::WEIGHT_KNOWN};
OpsBatchMatMul::OpsBatchMatMul(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsBatchMatMul::_parse_attrs() { not_built(); }
bool OpsBatchMatMul::gen_shape() { not_built(); }
void OpsBatchMatMul::prepare_content() { not_built(); }
void OpsBatchMatMul::_calc_common_addr(bool need_append) { not_built(); }

}  // namespace velkor::v100::ops
