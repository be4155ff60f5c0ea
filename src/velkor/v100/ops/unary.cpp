// The one-input math ops and AddN: each folds when its input is known, else runs as an MCU
// operator or as NPU commands (a square, a multiplication by -1, a chain of adds, a polynomial),
// as the configuration and, for Neg, the tensor's size and place decide.
#include "velkor/common/error.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/family_rows.h"
#include "velkor/v100/ops/mcu_binary.h"
#include "velkor/v100/ops/notes.h"
#include "velkor/v100/ops/unary.h"

namespace velkor::v100::ops {

namespace {

// How many inputs a member takes.
enum class UnaryInputs { AtLeastOne, ExactlyOne, TwoOrMore };

// The shared shape step: the first input's shape and its bytes.
bool unary_gen_shape(const OpsBase& op, UnaryInputs inputs, std::optional<Shape>& shape, int64_t& size) {
    if (op._input_op_no_exe()) return true;
    if (!op._input_op_shape_prepared()) return false;
    const size_t n = op.input_ops().size();
    const bool count_ok = inputs == UnaryInputs::AtLeastOne   ? n >= 1
                          : inputs == UnaryInputs::ExactlyOne ? n == 1
                                                              : n > 1;
    if (!count_ok) error("{} {} input_ops error!", op.name(), op.type());
    shape = *op.input_ops()[0]->shape();
    size = get_shape_num(*shape) * op.ctx().settings.FLOAT_SIZE;
    return true;
}

// How a member folds: in float32 (IEEE results, infinities and NaN included), or in the input's
// own kind of number, integers as int64 and floats as double.
enum class UnaryFoldType { Float32, Own };

tf::DataType unary_own_type(tf::DataType dtype) {
    return tf::is_integer_dtype(dtype) || dtype == tf::DT_BOOL ? tf::DT_INT64 : tf::DT_DOUBLE;
}

// The fold of the first input by `kernel`, or none while it is not known.
std::optional<tf::Tensor> unary_fold(const OpsBase& op, std::string_view kernel, UnaryFoldType fold_type) {
    if (op._input_op_no_exe()) return std::nullopt;
    const OpsBase& x = *op.input_ops().at(0);
    if (!op.input_content_prepared({op.input_ops().at(0)})) return std::nullopt;
    if (!x.value()) bug("{}: input {} is prepared but holds no value", op.name(), x.name());
    const tf::DataType dtype = fold_type == UnaryFoldType::Float32 ? tf::DT_FLOAT : unary_own_type(x.value()->dtype());
    const KernelFold fold(op.name(), std::string(kernel), {}, dtype);
    return fold.run({fold_operand(op, x, dtype)}).at(0);
}

// The vectors of one element-wise NPU command over the op's `num` elements.
CmdVector unary_input_vector(const OpsBase& input, int64_t num) {
    return {input.addr_para().cpu_type, input.addr_para().cpu_offs, num};
}

// Sqrt and Rsqrt: the MCU operator on the MCU, the polynomial on any other device.
void unary_root_command(OpsMaclaurinSeries& op, bool need_append) {
    if (op.device() == Device::Cpu)
        op._calc_mcu_addr(need_append);
    else
        op.OpsMaclaurinSeries::_calc_common_addr(need_append);
}

}  // namespace

void write_one_multiplier(OpsBase& op, double factor) {
    const int64_t F = op.ctx().settings.FLOAT_SIZE;
    const int64_t num = get_shape_num(*op.shape());
    // The command's output runs 64 elements past the tensor: the block is booked that large
    // before it is placed, so the placed block is the booked one. Set, not grown: a second
    // emission books the same.
    const int64_t size = (num + 64) * F;
    op.set_size(size);
    const AddrTriple addr = op._get_addr();
    const uint32_t bits = float32_to_floattype({&factor, 1}, op.ctx().settings.float_format()).at(0);
    const int64_t npu_size = op.ctx().image.zudnn_onemultipilier(
        unary_input_vector(*op.input_ops().at(0), num), bits, {op.addr_para().cpu_type, addr.cpu_offs, num},
        {addr.npu_offs, 0, &op.tail_cmd_offset()});
    op.addr_para().record(addr.cpu_offs, -1, addr.npu_offs, size, 0, npu_size);
    op._set_addr(size, 0, npu_size, addr.common_offs);
}

// ---- Reciprocal ---------------------------------------------------------------------------

const OpTraits OpsReciprocal::TRAITS{"Reciprocal", 1, Device::Cpu, ""};
OpsReciprocal::OpsReciprocal(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    resident_mem_ = false;
}
bool OpsReciprocal::gen_shape() { return unary_gen_shape(*this, UnaryInputs::AtLeastOne, shape_, size_); }
void OpsReciprocal::prepare_content() {
    if (auto value = unary_fold(*this, "Reciprocal", UnaryFoldType::Float32)) {
        set_value(std::move(value));
        _update_prepared_info();
    }
}
void OpsReciprocal::_calc_common_addr(bool need_append) {
    refuse_empty_output();
    _calc_mcu_addr(need_append);
}

// ---- Square -------------------------------------------------------------------------------

const OpTraits OpsSquare::TRAITS{"Square", 1, Device::Npu, ""};
OpsSquare::OpsSquare(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    resident_mem_ = false;
}
bool OpsSquare::gen_shape() { return unary_gen_shape(*this, UnaryInputs::ExactlyOne, shape_, size_); }
void OpsSquare::prepare_content() {
    if (auto value = unary_fold(*this, "Square", UnaryFoldType::Own)) {
        set_value(std::move(value));
        _update_prepared_info();
    }
}
void OpsSquare::_calc_common_addr(bool need_append) {
    refuse_empty_output();
    // The older hardware revision has no square command.
    if (device_ != Device::Npu || !ctx().settings.NRE) {
        _calc_mcu_addr(need_append);
        return;
    }
    const AddrTriple addr = _get_addr();
    const int64_t num = get_shape_num(*shape_);
    const int64_t npu_size = image().zudnn_square(unary_input_vector(*input_ops_.at(0), num),
                                                  {addr_para_.cpu_type, addr.cpu_offs, num},
                                                  {addr.npu_offs, need_append, &tail_cmd_offset_});
    addr_para_.record(addr.cpu_offs, -1, addr.npu_offs, size_, 0, npu_size);
    _set_addr(size_, 0, npu_size, addr.common_offs);
}

// ---- Sqrt and Rsqrt -----------------------------------------------------------------------

const OpTraits OpsSqrt::TRAITS{"Sqrt", 1, Device::Npu, ""};
OpsSqrt::OpsSqrt(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMaclaurinSeries(TRAITS, std::move(name), std::move(attrs), ctx) {
    device_ = ctx.settings.ACT_FUNC_USE_NPU && ctx.settings.NPU_UNIT != "NPU64" ? Device::Npu : Device::Cpu;
}
bool OpsSqrt::gen_shape() { return unary_gen_shape(*this, UnaryInputs::ExactlyOne, shape_, size_); }
void OpsSqrt::prepare_content() {
    if (auto value = unary_fold(*this, "Sqrt", UnaryFoldType::Float32)) {
        set_value(std::move(value));
        _update_prepared_info();
    }
}
void OpsSqrt::_calc_common_addr(bool need_append) {
    refuse_empty_output();
    unary_root_command(*this, need_append);
}

const OpTraits OpsRsqrt::TRAITS{"Rsqrt", 1, Device::Cpu, ""};
OpsRsqrt::OpsRsqrt(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMaclaurinSeries(TRAITS, std::move(name), std::move(attrs), ctx) {}
bool OpsRsqrt::gen_shape() { return unary_gen_shape(*this, UnaryInputs::ExactlyOne, shape_, size_); }
void OpsRsqrt::prepare_content() {
    // The root and then its reciprocal, each rounded to float32.
    if (auto value = unary_fold(*this, "Rsqrt", UnaryFoldType::Float32)) {
        set_value(std::move(value));
        _update_prepared_info();
    }
}
void OpsRsqrt::_calc_common_addr(bool need_append) {
    refuse_empty_output();
    unary_root_command(*this, need_append);
}

// ---- Neg ----------------------------------------------------------------------------------

const OpTraits OpsNeg::TRAITS{"Neg", 1, Device::Cpu, ""};
OpsNeg::OpsNeg(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    resident_mem_ = false;
}
bool OpsNeg::gen_shape() { return unary_gen_shape(*this, UnaryInputs::ExactlyOne, shape_, size_); }
void OpsNeg::prepare_content() {
    if (auto value = unary_fold(*this, "Neg", UnaryFoldType::Own)) {
        set_value(std::move(value));
        _update_prepared_info();
    }
}
void OpsNeg::_calc_common_addr(bool need_append) {
    refuse_empty_output();
    const int64_t n = get_shape_num(*shape_);
    // Small tensors, and model inputs and outputs, stay on the MCU.
    if (n < 9 || input_ops_.at(0)->addr_para().cpu_type == CPU_IN_ADDR || addr_para_.cpu_type == CPU_OUT_ADDR) {
        device_ = Device::Cpu;
        _calc_mcu_addr(need_append);
        return;
    }
    device_ = Device::Npu;
    write_one_multiplier(*this, -1.0);
}

// ---- AddN ---------------------------------------------------------------------------------

const OpTraits OpsAddN::TRAITS{"AddN", 2, Device::Npu, ""};
OpsAddN::OpsAddN(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    resident_mem_ = false;
}

bool OpsAddN::gen_shape() {
    if (!unary_gen_shape(*this, UnaryInputs::TwoOrMore, shape_, size_)) return false;
    if (_input_op_no_exe()) return true;
    nativebridge::check_input_ops_num(name_, static_cast<int64_t>(input_ops_.size()));
    // Every add reads the output's element count of each input.
    const int64_t num = get_shape_num(*shape_);
    for (const OpsBase* input : input_ops_)
        if (get_shape_num(*input->shape()) != num) error("{} AddN input shapes differ", name_);
    return true;
}

void OpsAddN::prepare_content() {
    if (_input_op_no_exe()) return;
    if (!input_content_prepared(input_ops_)) return;
    bool integers = true;
    for (const OpsBase* input : input_ops_) {
        if (!input->value()) bug("{}: input {} is prepared but holds no value", name_, input->name());
        integers = integers && unary_own_type(input->value()->dtype()) == tf::DT_INT64;
    }
    const tf::DataType dtype = integers ? tf::DT_INT64 : tf::DT_DOUBLE;
    const KernelFold fold(name_, "AddN", {}, dtype);
    std::vector<tf::Tensor> operands;
    // Equal element counts, checked by the shape step, add in the first input's shape.
    for (const OpsBase* input : input_ops_) operands.push_back(fold_operand(*this, *input, dtype).reshaped(*shape_));
    set_value(fold.run(operands).at(0));
    _update_prepared_info();
}

void OpsAddN::_calc_common_addr(bool) {
    refuse_empty_output();
    const AddrTriple addr = _get_addr();
    const int64_t num = get_shape_num(*shape_);
    const CmdVector out{addr_para_.cpu_type, addr.cpu_offs, num};
    CmdVector first = unary_input_vector(*input_ops_.at(0), num);
    int64_t npu_size = 0;
    for (size_t i = 1; i < input_ops_.size(); ++i) {
        npu_size += image().zudnn_add(first, unary_input_vector(*input_ops_[i], num), out,
                                      {addr.npu_offs + npu_size, 1, &tail_cmd_offset_});
        first = out;
    }
    addr_para_.record(addr.cpu_offs, -1, addr.npu_offs, size_, 0, npu_size);
    _set_addr(size_, 0, npu_size, addr.common_offs);
}

// ---- Log and its update op --------------------------------------------------------------

const OpTraits OpsLog::TRAITS{"Log", 1, Device::Npu, ""};
OpsLog::OpsLog(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMaclaurinSeries(TRAITS, std::move(name), std::move(attrs), ctx) {
    device_ = ctx.settings.ACT_FUNC_USE_NPU ? Device::Npu : Device::Cpu;
    // The older revision corrects the polynomial on the MCU afterwards.
    need_expand_ = device_ == Device::Npu && !ctx.settings.NRE;
}
bool OpsLog::gen_shape() { return unary_gen_shape(*this, UnaryInputs::ExactlyOne, shape_, size_); }
void OpsLog::prepare_content() {
    if (auto value = unary_fold(*this, "Log", UnaryFoldType::Float32)) {
        set_value(std::move(value));
        _update_prepared_info();
        need_expand_ = false;
    }
}
void OpsLog::_calc_common_addr(bool need_append) {
    refuse_empty_output();
    if (device_ == Device::Npu)
        OpsMaclaurinSeries::_calc_common_addr(need_append);
    else
        _calc_mcu_addr(need_append);
}
std::vector<OpsBase*> OpsLog::zu_expand_ops() {
    OpsLogUpdate* update = ctx().make<OpsLogUpdate>(name_, attrs_);
    const std::vector<OpsBase*> consumers = output_ops_;
    update->init({this}, consumers, this, Position::After);
    need_expand_ = false;
    return {update};
}

const OpTraits OpsLogUpdate::TRAITS{"Log_1", 1, Device::Cpu, ""};
OpsLogUpdate::OpsLogUpdate(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsLogUpdate::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (input_ops_.size() != 1) bug("LogUpdate input_ops error! {}", name_);
    use_ref_ = false;
    // A repeated shape step keeps one alias entry.
    if (ref_op_ != input_ops_[0]) reference_register(input_ops_[0]);
    shape_ = *input_ops_[0]->shape();
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

int64_t OpsLogUpdate::size() const { return ref_op_ ? ref_op_->size() : size_; }

void OpsLogUpdate::_calc_common_addr(bool need_append) {
    const int64_t type_id = required_type_id("_calc_common_addr");
    if (!ref_op_) bug("{}: the Log update has no Log op to update", name_);
    // It runs in place on the Log op's buffer, which the Log op booked: it books its command only.
    const AddrPara log = ref_op_->addr_para();
    addr_para_.set_cpu_type(log.cpu_type);
    const int64_t npu_offs = _get_addr().npu_offs;
    need_fw_ = true;
    const int64_t npu_size = image().zudnn_mcu(type_id, {npu_offs, need_append, &tail_cmd_offset_}, 0);
    addr_para_.record(log.cpu_offs, -1, npu_offs, log.cpu_size, 0, npu_size);
    _set_addr(0, 0, npu_size);
}

// ---- Registration -------------------------------------------------------------------------

FamilyRows unary_rows() {
    static constexpr PlacedRow rows[] = {
        row<OpsReciprocal>(36, {"Reciprocal", 50}, true),
        row<OpsSquare>(37, {"Square", 51}, true),
        row<OpsRsqrt>(38, {"Rsqrt", 52}, true),
        row<OpsNeg>(39, {"Neg", 53}, true),
        row<OpsLog>(54, {"Log", 68}, true),
        row<OpsSqrt>(58, {"Sqrt", 71}, true),
        row<OpsAddN>(63, {"AddN", 76}, true),
    };
    return rows;
}

}  // namespace velkor::v100::ops
