// What an op writes into the image: folded constants, MCU commands, its op-info record, and
// the patches of its last command and its record once the others are written.
#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/checked.h"
#include "velkor/common/error.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/ops_base.h"
#include "velkor/v180/numkit.h"

namespace velkor::v100::ops {

namespace {

// Consumers that read a constant input as weights when they write their own commands, so the
// constant needs no data of its own: the consumer's type and the input positions compared.
struct EmbeddingRow {
    std::string_view type;
    std::array<int64_t, 2> positions;  // -1: none
    std::array<const char*, 2> roles;  // what each embedded input is to the consumer
};
constexpr EmbeddingRow EMBEDDING_TABLE[] = {
    {"MatMul", {1, -1}, {"weight", nullptr}},
    {"BatchMatMul", {1, -1}, {"weight", nullptr}},
    {"Conv2D", {1, -1}, {"filter", nullptr}},
    {"DilatedConv2D", {1, -1}, {"filter", nullptr}},
    {"DepthwiseConv2dNative", {1, -1}, {"filter", nullptr}},
    {"Conv2DBackpropInput", {1, -1}, {"filter", nullptr}},
    {"Conv2DAdd", {1, 2}, {"filter", "addend"}},
};

// Whether `consumer` embeds `op` as its weights. A position the consumer has no input at is a
// broken graph.
bool embeds(const OpsBase& consumer, const OpsBase* op) {
    for (const EmbeddingRow& row : EMBEDDING_TABLE) {
        if (consumer.type() != row.type) continue;
        for (int64_t at : row.positions) {
            if (at < 0) continue;
            if (at >= static_cast<int64_t>(consumer.input_ops().size()))
                bug("{} of type {} has no input {} to read weights from", consumer.name(), consumer.type(), at);
            if (consumer.input_ops()[static_cast<size_t>(at)] == op) return true;
        }
        return false;
    }
    return false;
}

// The constants `consumer` embeds in its commands, checked as the other roads check weights:
// a NaN, an infinity or a value the image's float format cannot hold is refused.
void check_embedded_weights(const OpsBase& consumer) {
    for (const EmbeddingRow& row : EMBEDDING_TABLE) {
        if (consumer.type() != row.type) continue;
        for (size_t k = 0; k < row.positions.size(); ++k) {
            const int64_t at = row.positions[k];
            if (at < 0 || at >= static_cast<int64_t>(consumer.input_ops().size())) continue;
            const OpsBase& weight = *consumer.input_ops()[static_cast<size_t>(at)];
            const std::optional<tf::Tensor>& value = weight.value();
            if (!value || !tf::is_float_dtype(value->dtype())) continue;
            const v180::numkit::WeightUse use{consumer.name(), consumer.type(), row.roles[k], weight.name()};
            const v180::numkit::Format format = consumer.ctx().settings.float_format();
            if (value->dtype() == tf::DT_FLOAT) v180::numkit::check_weight_values(use, value->view<float>(), value->shape(), format);
            else v180::numkit::check_weight_values(use, std::span<const double>(value->to_doubles()), value->shape(), format);
        }
        return;
    }
}

}  // namespace

void OpsBase::refuse_empty_output() const {
    if (shape_ && tf::num_elements(*shape_) == 0)
        error("{} ({}) of shape {} has no elements to compute", name_, type_, shape_text(*shape_));
}

int64_t area_bytes(const OpsBase& op, const Shape& shape, std::string_view what) {
    if (std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 0; }))
        error("{} {}: {} {}, which has a negative dimension", op.name(), op.type(), what, shape_text(shape));
    // A dimension of 0 empties the shape, but the others still size its commands: each counts
    // as if the shape held one element along that dimension.
    std::optional<int64_t> bytes = op.ctx().settings.FLOAT_SIZE;
    for (const int64_t d : shape)
        if (bytes) bytes = checked_mul(*bytes, std::max<int64_t>(d, 1));
    if (!bytes || *bytes > nativebridge::AREA_LIMIT)
        error("{} {}: {} {}, more than a data area of 256 MiB holds", op.name(), op.type(), what, shape_text(shape));
    return get_shape_num(shape) * op.ctx().settings.FLOAT_SIZE;
}

void OpsBase::write_op_data() {
    if (exe_info_ == ExeInfo::NoExe) return;
    _calc_prepared_addr();
}

void OpsBase::write_op_cmd(bool need_append) {
    if (exe_info_ == ExeInfo::NoExe) return;
    check_embedded_weights(*this);
    _calc_common_addr(need_append);
    if (ctx_->settings.NRE) ctx_->firmware.write_priv_firmware(type_, need_fw_, type_id_, uid_);
}

void OpsBase::write_op_info() {
    if (exe_info_ == ExeInfo::NoExe) return;
    _write_op_info();
}

void OpsBase::_calc_prepared_addr() {
    // The constant is data of its own unless every consumer of the ends of its alias links
    // takes it as weights; a model output among those ends always needs it.
    const std::vector<OpsBase*> last_ref = last_ref_ops();
    std::vector<OpsBase*> output_list;
    bool need_write_value = false;
    const OpsBase* op = last_ref.back();
    for (const OpsBase* leaf : last_ref) {
        op = leaf;
        if (is_model_output(leaf->io_type())) {
            need_write_value = true;
            break;
        }
        output_list.insert(output_list.end(), leaf->output_ops().begin(), leaf->output_ops().end());
    }
    for (const OpsBase* consumer : output_list)
        if (!embeds(*consumer, op)) {
            need_write_value = true;
            break;
        }
    if (!need_write_value) {
        addr_para_.record(-1, -1, -1, 0, 0, 0);
        return;
    }

    // Everything that can refuse the constant does so before the op or the image changes.
    if (addr_para_.cpu_type != CPU_COMMON_ADDR) error("{} Prepared OP should not be output OP", name_);
    if (!value_) bug("{}: _calc_prepared_addr of an op without a value", name_);
    if (value_->num_elements() == 0) error("{}: a constant of no elements cannot be written", name_);
    const HostValues data = OpsBase::host_values();
    const int64_t cpu_size = size_;
    if (data.size() * ctx_->settings.FLOAT_SIZE != cpu_size)
        bug("{}: _calc_prepared_addr writes {} values of {} bytes for a size of {} bytes", name_, data.size(),
            ctx_->settings.FLOAT_SIZE, cpu_size);

    resident_mem_ = true;
    const AddrTriple addr = _get_addr();
    image().zudnn_const(nativebridge::CmdVector{addr_para_.cpu_type, addr.cpu_offs, data.size(), data});
    addr_para_.record(addr.cpu_offs, -1, -1, cpu_size, 0, 0);
    _set_addr(cpu_size, 0, 0, addr.common_offs);
}

void OpsBase::_calc_mcu_addr(bool need_append) {
    const int64_t type_id = required_type_id("_calc_mcu_addr");
    const AddrTriple addr = _get_addr();
    const int64_t cpu_size = size_;
    need_fw_ = true;
    const int64_t npu_size = image().zudnn_mcu(type_id, {addr.npu_offs, need_append, &tail_cmd_offset_}, 0);
    // An op without a block of its own (a wait, a scatter helper) names none: the free offset
    // it was handed belongs to the next op that books one.
    addr_para_.record(cpu_size > 0 ? addr.cpu_offs : -1, -1, addr.npu_offs, cpu_size, 0, npu_size);
    _set_addr(cpu_size, 0, npu_size, addr.common_offs);
}

void OpsBase::_write_op_info() {
    nativebridge::check_input_ops_num(name_, static_cast<int64_t>(input_ops_.size()));
    if (!shape_) bug("{}: _write_op_info of an op without a shape", name_);
    nativebridge::CmdCommonOp record;
    record.input_ops_len = static_cast<int64_t>(input_ops_.size());
    for (const OpsBase* input : input_ops_) record.input_ops_id_para.push_back(static_cast<CTYPES_INT>(input->op_id()));
    record.shape_len = static_cast<int64_t>(shape_->size());
    for (int64_t d : *shape_) record.shape_para.push_back(static_cast<CTYPES_INT>(d));
    record.attr_size = 4 * static_cast<int64_t>(priv_attr_.size());
    record.attr_para = priv_attr_;
    record.index = _index();
    record.type_id = required_type_id("_write_op_info");
    record.cpu_offs = addr_para_.cpu_offs;
    record.npu_offs = addr_para_.npu_offs;
    record.cpu_type = addr_para_.cpu_type;
    image().zudnn_writeop(record);
    image().zudnn_cmd_get_vacancy_info(vacancy_info_);
}

void OpsBase::set_next_exec_addr(OpsBase* next_op, std::optional<int64_t> next_addr) {
    if (tail_cmd_offset_ == -1) return;
    const int64_t target = next_addr ? *next_addr : next_op ? next_op->addr_para().npu_offs : -1;
    const int32_t cell = static_cast<int32_t>(target);
    image().zudnn_cmd_update_next_cmd_offset(&tail_cmd_offset_, &cell);
    next_cmd_offset_ = target;
}

void OpsBase::fill_vacancy_data(bool need_fill) {
    // The record has one slot per input it was written with, at most MAX_INPUT_OPS_NUM.
    const int64_t slots = std::min({input_num_, static_cast<int64_t>(input_ops_.size()), MAX_INPUT_OPS_NUM});
    vacancy_data_.op_input_ops_num = static_cast<CTYPES_INT>(std::max<int64_t>(slots, 0));
    for (int64_t i = 0; i < slots; ++i) {
        const auto at = static_cast<size_t>(i);
        if (vacancy_info_.op_input_ops_index[at] != 1) continue;
        vacancy_data_.op_offset_addr[at] = vacancy_info_.op_input_ops_base_offset + 4 * static_cast<CTYPES_INT>(i);
        vacancy_data_.op_input_ops_offset[at] = input_ops_[at]->vacancy_info().op_offset;
        need_fill = true;
    }
    if (need_fill) image().zudnn_cmd_fill_vacancy_data(vacancy_data_);
}

}  // namespace velkor::v100::ops
