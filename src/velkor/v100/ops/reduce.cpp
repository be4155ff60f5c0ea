// Traits and construction of the reductions split into down-sample units: Sum, All, Any, Mean,
// Max, Min and Prod. An operation whose family this build does not compile yet stops at
// not_built().
#include "velkor/v100/ops.h"
#include "velkor/v100/ops/notes.h"

namespace velkor::v100::ops {

bool OpsReduce::gen_shape() { not_built(); }
void OpsReduce::prepare_content() { not_built(); }
void OpsReduce::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsSum::TRAITS{"Sum", 2, Device::Cpu, notes::DIMS_KNOWN};
OpsSum::OpsSum(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsReduce(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsSum::_parse_attrs() { not_built(); }

const OpTraits OpsAll::TRAITS{"All", 2, Device::Npu, notes::SECOND_KNOWN};
OpsAll::OpsAll(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsReduce(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsAll::_parse_attrs() { not_built(); }

const OpTraits OpsAny::TRAITS{"Any", 2, Device::Npu, notes::SECOND_KNOWN};
OpsAny::OpsAny(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsReduce(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsAny::_parse_attrs() { not_built(); }

const OpTraits OpsMean::TRAITS{"Mean", 2, Device::Npu, notes::SECOND_KNOWN};
OpsMean::OpsMean(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsReduce(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsMean::_parse_attrs() { not_built(); }

const OpTraits OpsMax::TRAITS{"Max", 2, Device::Npu, notes::SECOND_KNOWN};
OpsMax::OpsMax(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsReduce(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsMax::_parse_attrs() { not_built(); }

const OpTraits OpsMin::TRAITS{"Min", 2, Device::Npu, notes::SECOND_KNOWN};
OpsMin::OpsMin(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsReduce(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsMin::_parse_attrs() { not_built(); }

const OpTraits OpsProd::TRAITS{"Prod", 2, Device::Cpu, notes::COMPILE_TIME_ONLY};
OpsProd::OpsProd(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsReduce(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsProd::_parse_attrs() { not_built(); }
void OpsProd::_calc_common_addr(bool need_append) { not_built(); }

}  // namespace velkor::v100::ops
