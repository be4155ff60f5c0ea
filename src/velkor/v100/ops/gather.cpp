// Gather and GatherV2 along the first axis of params: folded when everything is known at compile
// time, one NPU vector copy per index when the indices are, else one MCU command.
#include <cmath>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/family_rows.h"
#include "velkor/v100/ops/notes.h"
#include "velkor/v100/ops/tensor_array.h"

namespace velkor::v100::ops {

namespace {

// The rows the indices name, truncated toward zero; one outside the params' first dimension
// would read past the params, at fold as on the NPU.
std::vector<int64_t> gather_rows(const OpsBase& op, const std::vector<double>& indices, int64_t rows) {
    std::vector<int64_t> out;
    out.reserve(indices.size());
    for (double index : indices) {
        if (!std::isfinite(index) || std::trunc(index) < 0 || std::trunc(index) >= static_cast<double>(rows))
            error("{} Gather index out of range: {} is not in [0, {})", op.name(), index, rows);
        out.push_back(static_cast<int64_t>(std::trunc(index)));
    }
    return out;
}

}  // namespace

bool OpsGatherBase::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} Gather input_ops error!", name_);
    if (type_ == "GatherV2") {
        const OpsBase* axis = input_ops_[2];
        const bool axis_zero = axis->content_prepared() && axis->value() && axis->value()->num_elements() > 0 &&
                               axis->value()->to_doubles().front() == 0.0;
        if (!axis_zero) error("{} GatherV2 axis error, only support axis 0!", name_);
    }
    const OpsBase* params = input_ops_[0];
    if (params->shape()->empty()) error("{} Gather params must have at least one dimension", name_);
    if (!input_ops_[1]->content_prepared()) {
        if (ctx().settings.NPU_UNIT != "NPU64")
            error("{} the indices of Gather must be prepared in NPU32 (NPU_UNIT is {}){}", name_, shown(ctx().settings.NPU_UNIT),
                  given_at(ctx().settings.config, "NPU_UNIT"));
        device_ = Device::Cpu;
    }
    Shape shape = *input_ops_[1]->shape();
    shape.insert(shape.end(), params->shape()->begin() + 1, params->shape()->end());
    shape_ = std::move(shape);
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

void OpsGatherBase::fold_gather() {
    if (_input_op_no_exe() || !input_content_prepared(input_ops_)) return;
    const OpsBase* params = input_ops_[0];
    const OpsBase* indices = input_ops_[1];
    if (!params->value() || !indices->value()) return;
    const std::vector<int64_t> rows = gather_rows(*this, indices->value()->to_doubles(), params->shape()->at(0));
    const tf::Tensor index_tensor = tf::Tensor::from_int64s(tf::DT_INT64, *indices->shape(), rows);
    const tf::Tensor axis = tf::Tensor::from_int64s(tf::DT_INT64, {}, {0});
    const tf::Tensor& data = *params->value();
    set_value(KernelFold(name_, "GatherV2", {}, data.dtype()).run({data, index_tensor, axis}).front());
    _update_prepared_info();
}

void OpsGatherBase::_calc_common_addr(bool need_append) {
    if (device_ != Device::Npu) {
        _calc_mcu_addr(need_append);
        return;
    }
    // No index, no row: an output of no elements has nothing for a consumer to read.
    if (tf::num_elements(*shape_) == 0) refuse_empty_output();
    const OpsBase* params = input_ops_.at(0);
    const OpsBase* indices = input_ops_.at(1);
    if (!indices->value()) bug("{}: Gather on the NPU without compile-time indices", name_);
    const int64_t float_size = ctx().settings.FLOAT_SIZE;
    const std::vector<int64_t> rows = gather_rows(*this, indices->value()->to_doubles(), params->shape()->at(0));
    const AddrTriple addr = _get_addr();
    int64_t cpu_size = 0, npu_size = 0;
    const int64_t copy_length = get_shape_num(Shape(params->shape()->begin() + 1, params->shape()->end()));
    for (int64_t row : rows) {
        const CmdVector source{params->addr_para().cpu_type, params->addr_para().cpu_offs + row * copy_length * float_size,
                               copy_length, nullptr};
        const CmdVector destination{addr_para_.cpu_type, addr.cpu_offs + cpu_size, copy_length, nullptr};
        cpu_size += copy_length * float_size;
        npu_size += image().zudnn_vector_copy(source, destination,
                                              CmdContent{addr.npu_offs + npu_size, need_append, &tail_cmd_offset_});
        need_append = true;
    }
    if (cpu_size != size_) bug("Gather {} error", name_);
    addr_para_.record(addr.cpu_offs, -1, addr.npu_offs, cpu_size, 0, npu_size);
    _set_addr(cpu_size, 0, npu_size, addr.common_offs);
}

const OpTraits OpsGather::TRAITS{"Gather", 2, Device::Npu, notes::SECOND_KNOWN};
OpsGather::OpsGather(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsGatherBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsGather::prepare_content() { fold_gather(); }
void OpsGather::_calc_common_addr(bool need_append) { OpsGatherBase::_calc_common_addr(need_append); }

const OpTraits OpsGatherV2::TRAITS{"GatherV2", 3, Device::Npu, notes::SECOND_THIRD_KNOWN};
OpsGatherV2::OpsGatherV2(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsGatherBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
void OpsGatherV2::prepare_content() { fold_gather(); }

// ---- Registration -------------------------------------------------------------------------

FamilyRows gather_rows() {
    static constexpr PlacedRow rows[] = {
        row<OpsGather>(30, {"Gather", 40}, true),
        row<OpsGatherV2>(31, {"GatherV2", 107}, true),
    };
    return rows;
}

}  // namespace velkor::v100::ops
