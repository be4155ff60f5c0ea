// Traits and construction of the log-softmax: LogSoftmax, and the pre-pass, main and MCU ops
// the replacement rules make. An operation whose family this build does not compile yet stops
// at not_built().
#include "velkor/v100/ops.h"
#include "velkor/v100/ops/notes.h"

namespace velkor::v100::ops {

const OpTraits OpsSoftmaxAndLogBefore::TRAITS{"SoftmaxAndLogBefore", 1, Device::NpuCpu, ""};
OpsSoftmaxAndLogBefore::OpsSoftmaxAndLogBefore(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsSoftmaxAndLogBefore::gen_shape() { not_built(); }
void OpsSoftmaxAndLogBefore::prepare_content() { not_built(); }
void OpsSoftmaxAndLogBefore::_calc_common_addr(bool need_append) { not_built(); }
void OpsSoftmaxAndLogBefore::set_next_exec_addr(OpsBase* next_op, std::optional<int64_t> next_addr) { not_built(); }
void OpsSoftmaxAndLogBefore::fill_vacancy_data(bool need_fill) { not_built(); }

const OpTraits OpsSoftmaxAndLog::TRAITS{"SoftmaxAndLog", 2, Device::NpuCpu, ""};
OpsSoftmaxAndLog::OpsSoftmaxAndLog(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsSoftmaxAndLog::gen_shape() { not_built(); }
void OpsSoftmaxAndLog::prepare_content() { not_built(); }
void OpsSoftmaxAndLog::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsSoftmaxAndLogMcu::TRAITS{"SoftmaxAndLogMcu", 1, Device::Cpu, ""};
OpsSoftmaxAndLogMcu::OpsSoftmaxAndLogMcu(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsSoftmaxAndLogMcu::gen_shape() { not_built(); }
void OpsSoftmaxAndLogMcu::prepare_content() { not_built(); }
void OpsSoftmaxAndLogMcu::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsLogSoftmax::TRAITS{"LogSoftmax", 1, Device::Npu, notes::COMPILE_TIME_ONLY};
OpsLogSoftmax::OpsLogSoftmax(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsLogSoftmax::gen_shape() { not_built(); }
void OpsLogSoftmax::prepare_content() { not_built(); }
void OpsLogSoftmax::_calc_common_addr(bool need_append) { not_built(); }

}  // namespace velkor::v100::ops
