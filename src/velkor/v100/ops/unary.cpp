// Traits and construction of the one-input math ops on the NPU or the MCU, and AddN. An
// operation whose family this build does not compile yet stops at not_built().
#include "velkor/v100/ops.h"
#include "velkor/v100/ops/notes.h"

namespace velkor::v100::ops {

const OpTraits OpsReciprocal::TRAITS{"Reciprocal", 1, Device::Cpu, ""};
OpsReciprocal::OpsReciprocal(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsReciprocal::gen_shape() { not_built(); }
void OpsReciprocal::prepare_content() { not_built(); }
void OpsReciprocal::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsSquare::TRAITS{"Square", 1, Device::Npu, ""};
OpsSquare::OpsSquare(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsSquare::gen_shape() { not_built(); }
void OpsSquare::prepare_content() { not_built(); }
void OpsSquare::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsRsqrt::TRAITS{"Rsqrt", 1, Device::Cpu, ""};
OpsRsqrt::OpsRsqrt(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMaclaurinSeries(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsRsqrt::gen_shape() { not_built(); }
void OpsRsqrt::prepare_content() { not_built(); }
void OpsRsqrt::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsNeg::TRAITS{"Neg", 1, Device::Cpu, ""};
OpsNeg::OpsNeg(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsNeg::gen_shape() { not_built(); }
void OpsNeg::prepare_content() { not_built(); }
void OpsNeg::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsLog::TRAITS{"Log", 1, Device::Npu, ""};
OpsLog::OpsLog(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMaclaurinSeries(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsLog::gen_shape() { not_built(); }
void OpsLog::prepare_content() { not_built(); }
void OpsLog::_calc_common_addr(bool need_append) { not_built(); }
std::vector<OpsBase*> OpsLog::zu_expand_ops() { not_built(); }

const OpTraits OpsLogUpdate::TRAITS{"Log_1", 1, Device::Cpu, ""};
OpsLogUpdate::OpsLogUpdate(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsLogUpdate::gen_shape() { not_built(); }
int64_t OpsLogUpdate::size() const { not_built(); }
void OpsLogUpdate::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsSqrt::TRAITS{"Sqrt", 1, Device::Npu, ""};
OpsSqrt::OpsSqrt(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMaclaurinSeries(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsSqrt::gen_shape() { not_built(); }
void OpsSqrt::prepare_content() { not_built(); }
void OpsSqrt::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsAddN::TRAITS{"AddN", 2, Device::Npu, ""};
OpsAddN::OpsAddN(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsAddN::gen_shape() { not_built(); }
void OpsAddN::prepare_content() { not_built(); }
void OpsAddN::_calc_common_addr(bool need_append) { not_built(); }

}  // namespace velkor::v100::ops
