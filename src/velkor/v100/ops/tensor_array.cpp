// Traits and construction of the tensor arrays on shared buffers with their write, read,
// scatter, size and gather ops, and Gather and GatherV2. An operation whose family this build
// does not compile yet stops at not_built().
#include "velkor/v100/ops.h"
#include "velkor/v100/ops/notes.h"

namespace velkor::v100::ops {

const OpTraits OpsTensorArrayV3::TRAITS{"TensorArrayV3", 1, Device::Ignore, ""};
OpsTensorArrayV3::OpsTensorArrayV3(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    gg_expand_factory_ = &OpsMapRow::create<OpsTensorArrayV3_1>;
}
// The array and its flow.
int64_t OpsTensorArrayV3::output_num() const { return 2; }
bool OpsTensorArrayV3::gen_shape() { not_built(); }
void OpsTensorArrayV3::prepare_content() { not_built(); }
void OpsTensorArrayV3::_calc_prepared_addr() { not_built(); }
void OpsTensorArrayV3::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsTensorArrayV3_1::TRAITS{"TensorArrayV3_1", 1, Device::Ignore, ""};
OpsTensorArrayV3_1::OpsTensorArrayV3_1(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsTensorArrayV3_1::gen_shape() { not_built(); }
void OpsTensorArrayV3_1::prepare_content() { not_built(); }
void OpsTensorArrayV3_1::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsTensorArrayWriteV3::TRAITS{"TensorArrayWriteV3", 4, Device::Cpu, ""};
OpsTensorArrayWriteV3::OpsTensorArrayWriteV3(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsTensorArrayWriteV3::gen_shape() { not_built(); }
void OpsTensorArrayWriteV3::prepare_content() { not_built(); }
void OpsTensorArrayWriteV3::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsTensorArrayReadV3::TRAITS{"TensorArrayReadV3", 3, Device::Cpu, ""};
OpsTensorArrayReadV3::OpsTensorArrayReadV3(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsTensorArrayReadV3::gen_shape() { not_built(); }
void OpsTensorArrayReadV3::prepare_content() { not_built(); }
std::vector<OpsBase*> OpsTensorArrayReadV3::zu_expand_ops() { not_built(); }
void OpsTensorArrayReadV3::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsTensorArrayScatterV3::TRAITS{"TensorArrayScatterV3", 4, Device::Ignore, ""};
OpsTensorArrayScatterV3::OpsTensorArrayScatterV3(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsTensorArrayScatterV3::gen_shape() { not_built(); }
void OpsTensorArrayScatterV3::prepare_content() { not_built(); }
std::vector<OpsBase*> OpsTensorArrayScatterV3::zu_expand_ops() { not_built(); }
void OpsTensorArrayScatterV3::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsTensorArrayScatterV3_1::TRAITS{"TensorArrayScatterV3_1", 4, Device::Cpu, ""};
OpsTensorArrayScatterV3_1::OpsTensorArrayScatterV3_1(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsTensorArrayScatterV3_1::gen_shape() { not_built(); }
void OpsTensorArrayScatterV3_1::prepare_content() { not_built(); }
void OpsTensorArrayScatterV3_1::_calc_common_addr(bool need_append) { not_built(); }
void OpsTensorArrayScatterV3_1::insert(const std::vector<OpsBase*>& input_ops,
                                       const std::vector<OpsBase*>& output_ops) {
    not_built();
}

const OpTraits OpsTensorArraySizeV3::TRAITS{"TensorArraySizeV3", 2, Device::Cpu, ""};
OpsTensorArraySizeV3::OpsTensorArraySizeV3(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsTensorArraySizeV3::gen_shape() { not_built(); }
void OpsTensorArraySizeV3::prepare_content() { not_built(); }
void OpsTensorArraySizeV3::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsTensorArrayGatherV3::TRAITS{"TensorArrayGatherV3", 3, Device::Cpu, ""};
OpsTensorArrayGatherV3::OpsTensorArrayGatherV3(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsTensorArrayGatherV3::gen_shape() { not_built(); }
void OpsTensorArrayGatherV3::prepare_content() { not_built(); }
void OpsTensorArrayGatherV3::_calc_common_addr(bool need_append) { not_built(); }

bool OpsGatherBase::gen_shape() { not_built(); }
void OpsGatherBase::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsGather::TRAITS{"Gather", 2, Device::Npu, notes::SECOND_KNOWN};
OpsGather::OpsGather(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsGatherBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsGather::prepare_content() { not_built(); }
void OpsGather::_calc_common_addr(bool need_append) { not_built(); }

const OpTraits OpsGatherV2::TRAITS{"GatherV2", 3, Device::Npu, notes::SECOND_THIRD_KNOWN};
OpsGatherV2::OpsGatherV2(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsGatherBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsGatherV2::prepare_content() { not_built(); }

}  // namespace velkor::v100::ops
