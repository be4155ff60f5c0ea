// Traits and construction of the max and average pooling, and the MCU conversion of their NCHW
// results to NHWC. An operation whose family this build does not compile yet stops at
// not_built().
#include "velkor/v100/ops.h"
#include "velkor/v100/ops/notes.h"

namespace velkor::v100::ops {

void OpsPoolBase::_parse_attrs() { not_built(); }
bool OpsPoolBase::gen_shape() { not_built(); }
void OpsPoolBase::prepare_content() { not_built(); }
std::vector<OpsBase*> OpsPoolBase::zu_expand_ops() { not_built(); }
void OpsPoolBase::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsMaxPool::TRAITS{"MaxPool", 1, Device::Npu, notes::POOL};
OpsMaxPool::OpsMaxPool(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsPoolBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsMaxPool_1::TRAITS{"MaxPool_1", 1, Device::Cpu, ""};
OpsMaxPool_1::OpsMaxPool_1(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsNCHW2NHWC(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsMaxPool_1::prepare_content() { not_built(); }

const OpTraits OpsAvgPool::TRAITS{"AvgPool", 1, Device::Npu, notes::POOL};
OpsAvgPool::OpsAvgPool(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsPoolBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsAvgPool_1::TRAITS{"AvgPool_1", 1, Device::Cpu, ""};
OpsAvgPool_1::OpsAvgPool_1(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsNCHW2NHWC(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsAvgPool_1::prepare_content() { not_built(); }

}  // namespace velkor::v100::ops
