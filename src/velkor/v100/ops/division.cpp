// Division: one MCU command, or, for a large dividend over a small divisor, an NPU
// multiplication by the divisor's reciprocal between two MCU helper ops: the pre-op puts
// 1/divisor into the division's command at run time, the post-op re-arms the pre-op.
#include "velkor/common/error.h"
#include "velkor/v100/ops/arith.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/family_rows.h"
#include "velkor/v100/ops/mcu_binary.h"
#include "velkor/v100/ops/notes.h"
#include "velkor/v100/ops/unary.h"

namespace velkor::v100::ops {

const OpTraits OpsDiv::TRAITS{"Div", 2, Device::Cpu, ""};
OpsDiv::OpsDiv(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsDiv(TRAITS, std::move(name), std::move(attrs), ctx) {
    resident_mem_ = false;
}

const OpTraits OpsRealDiv::TRAITS{"RealDiv", 2, Device::Cpu, ""};
OpsRealDiv::OpsRealDiv(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsDiv(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsDiv::_optimize_by_conv() { return OpsArith::_optimize_by_conv(*this); }

bool OpsDiv::gen_shape() {
    // The road is chosen afresh from the class's device, also when the driver settles the
    // shapes again after the expansion.
    if (device_ == Device::CpuNpuCpu) device_ = TRAITS.device;
    if (!OpsMcuTwoInputs::gen_shape()) return false;
    if (_input_op_no_exe()) return true;
    const int64_t data_num = get_shape_num(*input_ops_[0]->shape());
    const int64_t divisor_num = get_shape_num(*input_ops_[1]->shape());
    // Below 9 elements the MCU is the quicker road.
    optimize_ = data_num > divisor_num && data_num >= 9 && _optimize_by_conv();
    if (optimize_) {
        mcu_device_ = device_;
        need_expand_ = true;
        device_ = Device::CpuNpuCpu;
    }
    return true;
}

std::vector<OpsBase*> OpsDiv::zu_expand_ops() {
    OpsBase* divisor = input_ops_.at(1);
    OpsBase* pre_op = get_shape_num(*divisor->shape()) == 1 ? static_cast<OpsBase*>(ctx().make<OpsDiv_1>(name_))
                                                            : ctx().make<OpsDivConv>(name_);
    pre_op->init({divisor}, {this}, this, Position::Before);
    OpsBase* post_op = ctx().make<OpsDiv_2>(name_);
    const std::vector<OpsBase*> consumers = output_ops_;
    post_op->init({this}, consumers, this, Position::After);
    need_expand_ = false;
    return {pre_op, post_op};
}

std::vector<OpsBase*> OpsDiv::remove_unused_ops() {
    if (device_ != Device::CpuNpuCpu) return {};
    // After the expansion the dividend is input 0, the pre-op input 1 and the post-op the one
    // consumer.
    OpsBase* data_op = input_ops_.at(0);
    OpsBase* pre_op = input_ops_.at(1);
    if (output_ops_.size() != 1 || output_ops_[0]->type() != "Div_2" ||
        (pre_op->type() != "Div_1" && pre_op->type() != "Div_Conv"))
        bug("{}: remove_unused_ops of a division that was not expanded", name_);
    OpsBase* post_op = output_ops_[0];
    const int64_t kind = data_op->addr_para().cpu_type;
    // The MCU cannot re-point a command at a model input or output buffer: back to one MCU
    // command.
    if (kind != CPU_IN_ADDR && kind != CPU_OUT_ADDR) return {};
    optimize_ = false;
    device_ = mcu_device_;
    // The post-op leaves the division's aliases, and its own aliases alias the division again.
    if (post_op->ref_op() == this) post_op->reference_deregister(this);
    const std::vector<OpsBase*> aliases = post_op->ops_ref_self();
    post_op->set_ops_ref_self({});
    for (OpsBase* alias : aliases) alias->reference_register(this);
    return {pre_op, post_op};
}

void OpsDiv::_calc_common_addr(bool need_append) {
    if (!optimize_) {
        OpsMcuTwoInputs::_calc_common_addr(need_append);
        return;
    }
    refuse_empty_output();
    const int64_t divisor_num = get_shape_num(*input_ops_.at(1)->shape());
    if (divisor_num != 1) {
        resident_mem_ = true;
        OpsArith::_calc_by_conv(*this, need_append);
        return;
    }
    // The pre-op writes 1/divisor over the factor 0 at run time.
    write_one_multiplier(*this, 0.0);
}

// ---- The helper ops -----------------------------------------------------------------------

OpsDivPreOp::OpsDivPreOp(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(traits, std::move(name), std::move(attrs), ctx) {
    need_expand_ = true;
}

bool OpsDivPreOp::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) bug("{} input_ops error! {}", type_, name_);
    shape_ = *input_ops_[0]->shape();
    size_ = 0;
    return true;
}

void OpsDivPreOp::_calc_common_addr(bool) {
    // It writes into the division's command, not into data of its own: its record names no
    // block. Always appended.
    const AddrTriple addr = _get_addr();
    need_fw_ = true;
    const int64_t npu_size = image().zudnn_mcu(required_type_id("_calc_common_addr"), {addr.npu_offs, 1, &tail_cmd_offset_}, 0);
    addr_para_.record(-1, -1, addr.npu_offs, 0, 0, npu_size);
    _set_addr(0, 0, npu_size);
}

void OpsDivPreOp::set_next_exec_addr(OpsBase*, std::optional<int64_t>) {
    if (tail_cmd_offset_ == -1) return;
    const int64_t offset = addr_para_.npu_offs;
    const int32_t cell = static_cast<int32_t>(offset);
    image().zudnn_cmd_update_next_cmd_offset(&tail_cmd_offset_, &cell);
    next_cmd_offset_ = offset;
}

const OpTraits OpsDiv_1::TRAITS{"Div_1", 1, Device::Cpu, ""};
OpsDiv_1::OpsDiv_1(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsDivPreOp(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsDivConv::TRAITS{"Div_Conv", 1, Device::Cpu, ""};
OpsDivConv::OpsDivConv(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsDivPreOp(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsDiv_2::TRAITS{"Div_2", 1, Device::Cpu, ""};
OpsDiv_2::OpsDiv_2(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

// It shares the division's buffer but keeps its own shape and a size of 0.
bool OpsDiv_2::gen_shape() { return _alias_input_shape("Div_2", false); }

void OpsDiv_2::_calc_common_addr(bool need_append) { _calc_mcu_addr(need_append); }

// ---- Registration -------------------------------------------------------------------------

FamilyRows division_rows() {
    static constexpr PlacedRow rows[] = {
        row<OpsDiv>(9, {"Div", 23}, true),
        row<OpsRealDiv>(57, {"RealDiv", 44}, true),
    };
    return rows;
}

}  // namespace velkor::v100::ops
