// Log-softmax: the NPU pair the replacement rules make (a pre-pass that finds the row maxima in
// a loop the MCU leaves, and a main op that subtracts, exponentiates, takes the row means and
// lets the MCU finish), the MCU op they make in its place, and LogSoftmax itself, which only
// folds.
#include <any>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v100/ops/activation.h"
#include "velkor/v100/ops/arith.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/family_rows.h"
#include "velkor/v100/ops/log_softmax.h"
#include "velkor/v100/ops/notes.h"

namespace velkor::v100::ops {

namespace {

// The softmax axis an op was made with: the "axis" attribute, the last axis (-1) without it.
int64_t constructed_axis(const OpsBase& op) { return attr_int(op, "axis", -1); }

int64_t& softmax_axis(std::map<std::string, std::any>& extra_attr) {
    return std::any_cast<int64_t&>(extra_attr.at("softmax_axis"));
}

// The last-axis rule of every log-softmax op over input 0's shape: -1 names the last axis and
// no other axis is accepted; a scalar has no axis at all.
void check_softmax_axis(const OpsBase& op, std::map<std::string, std::any>& extra_attr) {
    const Shape& shape = *op.input_ops()[0]->shape();
    if (shape.empty()) error("{} {} input of shape [] has no axis to normalise", op.name(), op.type());
    int64_t& axis = softmax_axis(extra_attr);
    const auto last = static_cast<int64_t>(shape.size()) - 1;
    if (axis == -1) axis = last;
    if (axis != last) error("{} Cannot support custom the axis of softmax", op.name());
}

// The shape step of the main and MCU ops: input 0's shape and bytes, the axis checked.
bool log_softmax_gen_shape(OpsBase& op, std::map<std::string, std::any>& extra_attr, std::optional<Shape>& shape,
                           int64_t& size) {
    if (op._input_op_no_exe()) return true;
    if (!op._input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(op.input_ops().size()) != op.input_num())
        error("{} {} input_ops error!", op.name(), op.type());
    check_softmax_axis(op, extra_attr);
    shape = *op.input_ops()[0]->shape();
    size = get_shape_num(*shape) * op.ctx().settings.FLOAT_SIZE;
    return true;
}

// x - max - log(sum(exp(x - max))) of input 0 along the last axis, in double: large logits
// fold to finite values.
std::optional<tf::Tensor> fold_log_softmax(const OpsBase& op) {
    if (op._input_op_no_exe() || !op.input_content_prepared(op.input_ops())) return std::nullopt;
    const OpsBase& input = *op.input_ops()[0];
    return fold_by_kernel(op, "LogSoftmax", tf::DT_DOUBLE, {{&input, *input.shape()}});
}

}  // namespace

AttrMap softmax_axis_attrs(int64_t axis) {
    AttrMap attrs;
    attrs["axis"].set_i(axis);
    return attrs;
}

// ---- Pre-pass ------------------------------------------------------------------------------

const OpTraits OpsSoftmaxAndLogBefore::TRAITS{"SoftmaxAndLogBefore", 1, Device::NpuCpu, ""};
OpsSoftmaxAndLogBefore::OpsSoftmaxAndLogBefore(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    extra_attr_ = {{"softmax_axis", constructed_axis(*this)}};
}

bool OpsSoftmaxAndLogBefore::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} SoftmaxAndLogBefore input_ops error!", name_);
    check_softmax_axis(*this, extra_attr_);
    const Shape& shape = *input_ops_[0]->shape();
    shape_ = Shape(shape.begin(), shape.begin() + softmax_axis(extra_attr_));
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

void OpsSoftmaxAndLogBefore::prepare_content() {}

void OpsSoftmaxAndLogBefore::_calc_common_addr(bool need_append) {
    const OpsBase& input_op = *input_ops_.at(0);
    const Shape& shape = *input_op.shape();
    // A row of no elements has no maximum, and no rows leave the MCU nothing to decide on.
    if (tf::num_elements(shape) == 0)
        error("{} SoftmaxAndLogBefore over the shape {} has no row to search", name_, shape_text(shape));
    const AddrTriple addr = _get_addr();
    const int64_t float_size = ctx().settings.FLOAT_SIZE;
    const int64_t axis = softmax_axis(extra_attr_);
    const int64_t traversal_ctr = get_shape_num(Shape(shape.begin(), shape.begin() + axis));
    const int64_t traversal_num = shape[static_cast<size_t>(axis)];
    int64_t cpu_size = 0, npu_size = 0;
    bool append = need_append;
    for (int64_t r = 0; r < traversal_ctr; ++r) {
        const CmdVector input_vector{input_op.addr_para().cpu_type,
                                     input_op.addr_para().cpu_offs + r * traversal_num * float_size, traversal_num,
                                     nullptr};
        const CmdVector output_vector{addr_para_.cpu_type, addr.cpu_offs + cpu_size, 1, nullptr};
        npu_size += image().zudnn_one_max(input_vector, output_vector,
                                          {addr.npu_offs + npu_size, append, &tail_cmd_offset_});
        cpu_size += float_size;
        append = true;
    }
    const int64_t cmd_num = NativeImage::zudnn_get_down_sample_cmd_num(traversal_num);
    const double limit[] = {SOFTMAX_UP_LIMIT - 1.0};
    const uint32_t floattype_limit = float32_to_floattype(limit, image().float_format()).at(0);
    priv_attr_ = {static_cast<uint32_t>(axis), floattype_limit, static_cast<uint32_t>(npu_size),
                  static_cast<uint32_t>(cmd_num), 0};
    need_fw_ = true;
    npu_size += image().zudnn_mcu(required_type_id("_calc_common_addr"),
                                  {addr.npu_offs + npu_size, append, &tail_cmd_offset_}, 0);
    addr_para_.record(addr.cpu_offs, -1, addr.npu_offs, cpu_size, 0, npu_size);
    _set_addr(cpu_size, 0, npu_size, addr.common_offs);
}

void OpsSoftmaxAndLogBefore::set_next_exec_addr(OpsBase* next_op, std::optional<int64_t> next_addr) {
    if (tail_cmd_offset_ == -1) return;
    // The block loops back to its start; the MCU routine leaves it for the exit offset.
    const auto start = static_cast<int32_t>(addr_para_.npu_offs);
    image().zudnn_cmd_update_next_cmd_offset(&tail_cmd_offset_, &start);
    next_cmd_offset_ = addr_para_.npu_offs;
    exit_loop_offset_ = next_addr ? *next_addr : next_op ? next_op->addr_para().npu_offs : -1;
}

void OpsSoftmaxAndLogBefore::fill_vacancy_data(bool need_fill) {
    // An op that wrote no command has no loop to leave.
    if (!exit_loop_offset_) {
        OpsBase::fill_vacancy_data(need_fill);
        return;
    }
    priv_attr_ = {static_cast<uint32_t>(*exit_loop_offset_)};
    vacancy_data_.op_attr = {};
    vacancy_data_.op_attr[0] = static_cast<CTYPES_INT>(*exit_loop_offset_);
    vacancy_data_.op_attr_offset = vacancy_info_.op_attr_offset + 16;
    vacancy_data_.op_attr_size = static_cast<CTYPES_INT>(priv_attr_.size() * 4);
    OpsBase::fill_vacancy_data(true);
}

// ---- Main op -------------------------------------------------------------------------------

const OpTraits OpsSoftmaxAndLog::TRAITS{"SoftmaxAndLog", 2, Device::NpuCpu, ""};
OpsSoftmaxAndLog::OpsSoftmaxAndLog(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    extra_attr_ = {{"softmax_axis", constructed_axis(*this)}};
}

bool OpsSoftmaxAndLog::gen_shape() { return log_softmax_gen_shape(*this, extra_attr_, shape_, size_); }

void OpsSoftmaxAndLog::prepare_content() {
    if (std::optional<tf::Tensor> value = fold_log_softmax(*this)) {
        set_value(std::move(value));
        _update_prepared_info();
    }
}

void OpsSoftmaxAndLog::_calc_common_addr(bool) {
    refuse_empty_output();
    const OpsBase& x = *input_ops_.at(0);
    const AddrTriple start = _get_resident_addr();
    const int64_t common_offs = start.common_offs, npu_offs = start.npu_offs;
    const int64_t float_size = ctx().settings.FLOAT_SIZE;
    const int64_t type_id = required_type_id("_calc_common_addr");
    int64_t common_size = 0, npu_size = 0;
    const int64_t axis = softmax_axis(extra_attr_);
    const Shape& shape = *shape_;
    const auto at = [&](int64_t k) { return shape.begin() + k; };
    const int64_t traversal_ctr = get_shape_num(Shape(shape.begin(), at(axis)));
    const int64_t traversal_num = shape[static_cast<size_t>(axis)];
    const int64_t n = get_shape_num(shape);
    // Every command appends: the pre-pass loop leaves for the first of them.
    const auto content = [&] { return CmdContent{npu_offs + npu_size, true, &tail_cmd_offset_}; };

    const int64_t bias_out_addr = common_offs + common_size;
    for (int64_t index = 0; index < traversal_ctr; ++index) {
        const CmdVector input_vector{x.addr_para().cpu_type, x.addr_para().cpu_offs + index * traversal_num * float_size,
                                     traversal_num, nullptr};
        const CmdVector output_vector{CPU_COMMON_ADDR, common_offs + common_size, traversal_num, nullptr};
        // The scalar is the MCU routine's to patch with the row's bias.
        npu_size += image().zudnn_subscalar(input_vector, 0.0, output_vector, content());
        common_size += traversal_num * float_size;
    }

    const MaclaurinPara table = maclaurin_para(image(), FITTINT_MAP, type_id, 1.0, name_);
    const int64_t exp_out_addr = common_offs + common_size;
    npu_size += image().zudnn_maclaurin({CPU_COMMON_ADDR, bias_out_addr, n, nullptr}, table,
                                        {CPU_COMMON_ADDR, exp_out_addr, n, nullptr}, 1, content());
    common_size += n * float_size;

    const Shape& x_shape = *x.shape();
    const auto x_at = [&](int64_t k) { return x_shape.begin() + k; };
    const int64_t in_rows = get_shape_num(Shape(x_shape.begin(), x_at(axis + 1)));
    const int64_t in_cols = get_shape_num(Shape(x_at(axis + 1), x_shape.end()));
    const int64_t out_rows = get_shape_num(Shape(x_shape.begin(), x_at(axis)));
    const int64_t out_cols = in_cols;
    const int64_t sum_out_addr = common_offs + common_size;
    npu_size += image().zudnn_mean({CPU_COMMON_ADDR, exp_out_addr, in_rows, in_cols, nullptr},
                                   {CPU_COMMON_ADDR, sum_out_addr, out_rows, out_cols, nullptr}, content());
    common_size += n * float_size;

    priv_attr_ = {static_cast<uint32_t>(axis), static_cast<uint32_t>(bias_out_addr),
                  static_cast<uint32_t>(sum_out_addr), static_cast<uint32_t>(common_offs)};
    const int64_t cpu_offs = _get_resident_addr(common_size).cpu_offs;
    const int64_t cpu_size = size_;
    need_fw_ = true;
    npu_size += image().zudnn_mcu(type_id, content(), 0);
    addr_para_.record(cpu_offs, common_offs, npu_offs, size_, common_size, npu_size);
    _set_addr(cpu_size, common_size, npu_size, common_offs);
}

// ---- MCU op --------------------------------------------------------------------------------

const OpTraits OpsSoftmaxAndLogMcu::TRAITS{"SoftmaxAndLogMcu", 1, Device::Cpu, ""};
OpsSoftmaxAndLogMcu::OpsSoftmaxAndLogMcu(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    extra_attr_ = {{"softmax_axis", constructed_axis(*this)}};
}

bool OpsSoftmaxAndLogMcu::gen_shape() { return log_softmax_gen_shape(*this, extra_attr_, shape_, size_); }

void OpsSoftmaxAndLogMcu::prepare_content() {
    if (std::optional<tf::Tensor> value = fold_log_softmax(*this)) {
        set_value(std::move(value));
        _update_prepared_info();
    }
}

void OpsSoftmaxAndLogMcu::_calc_common_addr(bool need_append) {
    refuse_empty_output();
    priv_attr_ = {static_cast<uint32_t>(BIAS_NUM)};
    _calc_mcu_addr(need_append);
}

// ---- LogSoftmax ----------------------------------------------------------------------------

const OpTraits OpsLogSoftmax::TRAITS{"LogSoftmax", 1, Device::Npu, notes::COMPILE_TIME_ONLY};
OpsLogSoftmax::OpsLogSoftmax(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    extra_attr_ = {{"axis", int64_t{-1}}};
}

bool OpsLogSoftmax::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} LogSoftmax input_ops error!", name_);
    shape_ = *input_ops_[0]->shape();
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

void OpsLogSoftmax::prepare_content() {
    if (std::optional<tf::Tensor> value = fold_log_softmax(*this)) {
        set_value(std::move(value));
        _update_prepared_info();
    }
}

// Without the replacement rules nothing would compute it: stop rather than leave its output
// unwritten.
void OpsLogSoftmax::_calc_common_addr(bool) { error("{} LogSoftmax input value must be prepared", name_); }

// ---- Registration -------------------------------------------------------------------------

FamilyRows log_softmax_rows() {
    static constexpr PlacedRow rows[] = {
        row<OpsLogSoftmax>(73, {"LogSoftmax", 84}, true),
    };
    return rows;
}

}  // namespace velkor::v100::ops
