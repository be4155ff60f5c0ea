// Graph inputs, constants, pass-through aliases, the ops of while-loop frames, and the two MCU
// ops other ops put beside themselves: the wait in front of a Switch and the copy behind a
// tensor-array read.
#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/common/shown.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/family_rows.h"
#include "velkor/v100/ops/inputs.h"
#include "velkor/v180/numkit.h"

namespace velkor::v100::ops {

// ---- The wait in front of a Switch ---------------------------------------------------------

const OpTraits OpsLoopWait::TRAITS{"LoopWait", 0, Device::Cpu, ""};
OpsLoopWait::OpsLoopWait(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsLoopWait::gen_shape() {
    shape_ = Shape{};
    size_ = 0;
    return true;
}

void OpsLoopWait::prepare_content() {}

void OpsLoopWait::_calc_common_addr(bool need_append) {
    // The exit offset takes this word once the chaining knows it.
    priv_attr_ = {0};
    _calc_mcu_addr(need_append);
}

void OpsLoopWait::set_next_exec_addr(OpsBase* next_op, std::optional<int64_t> next_addr) {
    if (tail_cmd_offset_ == -1) return;
    // The command runs again until the MCU routine leaves for the exit offset.
    const auto own = static_cast<int32_t>(addr_para_.npu_offs);
    image().zudnn_cmd_update_next_cmd_offset(&tail_cmd_offset_, &own);
    next_cmd_offset_ = addr_para_.npu_offs;
    // Nothing with commands after the wait: the chain ends there.
    exit_loop_offset_ = next_addr ? *next_addr : next_op ? next_op->addr_para().npu_offs : -1;
}

void OpsLoopWait::fill_vacancy_data(bool) {
    if (!exit_loop_offset_) bug("{}: fill_vacancy_data before the chaining named its exit offset", name_);
    priv_attr_ = {static_cast<uint32_t>(*exit_loop_offset_)};
    vacancy_data_.op_attr.fill(0);
    vacancy_data_.op_attr[0] = static_cast<CTYPES_INT>(*exit_loop_offset_);
    vacancy_data_.op_attr_offset = vacancy_info_.op_attr_offset;
    vacancy_data_.op_attr_size = static_cast<CTYPES_INT>(4 * priv_attr_.size());
    OpsBase::fill_vacancy_data(true);
}

// ---- The copy behind a tensor-array read ---------------------------------------------------

const OpTraits OpsValueCopy::TRAITS{"ValueCopy", 1, Device::Cpu, ""};
OpsValueCopy::OpsValueCopy(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsValueCopy::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    shape_ = *input_ops_.at(0)->shape();
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

void OpsValueCopy::prepare_content() {
    if (_input_op_no_exe()) return;
    const OpsBase* input = input_ops_.at(0);
    if (!input->content_prepared()) return;
    set_value(input->value());
    _update_prepared_info();
}

void OpsValueCopy::_calc_common_addr(bool need_append) { _calc_mcu_addr(need_append); }

// ---- Graph inputs --------------------------------------------------------------------------

const OpTraits OpsPlaceholder::TRAITS{"Placeholder", 0, Device::Cpu, ""};
OpsPlaceholder::OpsPlaceholder(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

// The feed shape comes with gen_shape(shape, data); until then the op has none.
bool OpsPlaceholder::gen_shape() { return shape_.has_value(); }

bool OpsPlaceholder::gen_shape(const Shape& shape, const std::vector<double>* data) {
    if (data) {
        const int64_t count = tf::num_elements(shape);
        if (static_cast<int64_t>(data->size()) != count) {
            const Told input = told_name(ctx().settings.config, "INPUT_DATA", name_);
            error("{}: INPUT_DATA holds {} values, but its shape {} holds {}{}", input.name, data->size(), shape_text(shape),
                  count, input.place);
        }
        set_value(tf::Tensor::from_doubles(tf::DT_DOUBLE, shape, *data));
        const_ = true;
        // With the firmware revision the data takes the hardware format at once.
        if (ctx().settings.NRE) hard_value_ = float32_to_floattype(*data, ctx().settings.float_format());
    }
    shape_ = shape;
    size_ = get_shape_num(shape) * ctx().settings.FLOAT_SIZE;
    return true;
}

void OpsPlaceholder::_calc_common_addr(bool) {
    const AddrTriple addr = _get_addr();
    addr_para_.record(addr.cpu_offs, -1, -1, size_, 0, 0);
    _set_addr(size_, 0, 0, addr.common_offs);
}

void OpsPlaceholder::_calc_const_common_addr(bool) {
    const AddrTriple addr = _get_addr();
    addr_para_.record(-1, addr.common_offs, -1, 0, size_, 0);
    _set_addr(0, size_, 0, addr.common_offs);
}

void OpsPlaceholder::_calc_prepared_addr() {
    // A consumer that reads the data at run time needs it in the image at an address of its
    // own: the constant's road. Otherwise every consumer folded it in.
    const std::vector<OpsBase*> readers = real_output_ops();
    if (std::any_of(readers.begin(), readers.end(), [](const OpsBase* op) { return !op->content_prepared(); }))
        OpsBase::_calc_prepared_addr();
    else
        _calc_const_common_addr(true);
}

bool OpsPlaceholder::is_in_type() const { return !const_; }

void OpsPlaceholder::prepare_content() {
    if (const_) _update_prepared_info();
}

// ---- Constants -----------------------------------------------------------------------------

const OpTraits OpsConst::TRAITS{"Const", 0, Device::Ignore, ""};
OpsConst::OpsConst(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    _parse_attrs();
}

void OpsConst::_parse_attrs() {
    try {
        const auto it = attrs_.find("value");
        if (it == attrs_.end() || !it->second.has_tensor()) error("{} Const has no attribute \"value\"", name_);
        const tf::TensorProto& tensor = it->second.tensor();
        shape_ = tf::shape_from_proto(tensor.tensor_shape());
        switch (tensor.dtype()) {
        case tf::DT_FLOAT:
        case tf::DT_INT32:
        case tf::DT_INT64:
        case tf::DT_BOOL:
            if (ctx().constants_take_bytes && attrs_.is_shared())
                set_value(tf::take_ndarray(const_cast<tf::TensorProto&>(tensor), name_));
            else
                set_value(tf::MakeNdarray(tensor, name_));
            break;
        case tf::DT_STRING:
            std::cout << fmt::format("[WARN] {} Const dtype is string", model_name(name_)) << "\n";
            string_ = true;
            break;
        default: error<ValueError>("{} Const dtype is not supportted", name_);
        }
    } catch (const std::exception& e) {
        print_parse_error(e);
    }
}

bool OpsConst::gen_shape() {
    if (!shape_) shape_ = Shape{};
    // The node's own shape, which no other step has checked: a refusal names the constant.
    size_ = v180::numkit::get_shape_bytes(*shape_, ctx().settings.FLOAT_SIZE, name_ + " Const");
    return true;
}

// Without a value there is nothing to fold: consumers read the constant at run time, and its
// write step tells whether that can be.
void OpsConst::prepare_content() {
    if (value_) _update_prepared_info();
}

void OpsConst::_calc_common_addr(bool) {
    if (!valueless()) {
        _calc_prepared_addr();
        return;
    }
    // A string or an undecoded tensor may only gate a Print or an Assert (any input but the
    // first, which they pass on): nothing reads its bytes, and it is written as nothing.
    std::vector<const OpsBase*> holders{this};
    for (size_t i = 0; i < holders.size(); ++i) {
        const OpsBase* holder = holders[i];
        for (const OpsBase* alias : holder->ops_ref_self()) holders.push_back(alias);
        for (const OpsBase* reader : holder->output_ops()) {
            if (reader->ref_op() == holder) continue;  // an alias: its own readers count
            const auto& inputs = reader->input_ops();
            const bool gates = (reader->type() == "Print" || reader->type() == "Assert") && !inputs.empty() &&
                               inputs[0] != holder;
            if (gates) continue;
            if (string_)
                error("{} is a string Const, which {} ({}) reads as data; only Print and Assert can take a string",
                      name_, reader->name(), reader->type());
            error("{} Const holds no value it could decode, and {} ({}) reads it", name_, reader->name(),
                  reader->type());
        }
    }
}

// ---- Pass-through aliases ------------------------------------------------------------------

bool OpsRefSkipBase::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (input_ops_.empty()) error("{} {} has no input to pass on", name_, type_);
    if (!_input_op_shape_prepared()) return false;
    OpsBase* target = input_ops_[0];
    // Registered once, however often the step is asked.
    if (ref_op_ != target) reference_register(target);
    use_ref_ = true;
    shape_ = *target->shape();
    size_ = 0;
    return true;
}

void OpsRefSkipBase::prepare_content() {
    if (_input_op_no_exe()) return;
    if (ref_op_) content_prepared_ = ref_op_->content_prepared();
}

void OpsRefSkipBase::_calc_prepared_addr() { _calc_common_addr(false); }

void OpsRefSkipBase::_calc_common_addr(bool) {
    if (!ref_op_) bug("{} ({}) runs but passes on no op", name_, type_);
    const AddrPara& target = ref_op_->addr_para();
    const int64_t cpu_offs = target.cpu_offs, cpu_size = target.cpu_size, cpu_type = target.cpu_type;
    addr_para_.record(cpu_offs, -1, -1, cpu_size, 0, 0);
    addr_para_.set_cpu_type(cpu_type);
}

const OpTraits OpsIdentity::TRAITS{"Identity", 1, Device::Skip, ""};
OpsIdentity::OpsIdentity(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsIdentity(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsPrint::TRAITS{"Print", 1, Device::Skip, ""};
OpsPrint::OpsPrint(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefSkipBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsAssert::TRAITS{"Assert", 1, Device::Skip, ""};
OpsAssert::OpsAssert(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefSkipBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsStopGradient::TRAITS{"StopGradient", 1, Device::Skip, ""};
OpsStopGradient::OpsStopGradient(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsIdentity(TRAITS, std::move(name), std::move(attrs), ctx) {}

// ---- While-loop frames ---------------------------------------------------------------------

std::string frame_name(const std::string& op_name) {
    const size_t slash = op_name.rfind('/');
    return slash == std::string::npos ? op_name : op_name.substr(0, slash);
}

const OpTraits OpsEnter::TRAITS{"Enter", 1, Device::Skip, ""};
OpsEnter::OpsEnter(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsIdentity(TRAITS, std::move(name), std::move(attrs), ctx) {
    // The Enter made last stands for its frame.
    ctx.FRAMES[frame_name(name_)] = this;
}

const OpTraits OpsExit::TRAITS{"Exit", 1, Device::Skip, ""};
OpsExit::OpsExit(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsIdentity(TRAITS, std::move(name), std::move(attrs), ctx) {
    const std::string frame = frame_name(name_);
    const auto it = ctx.FRAMES.find(frame);
    if (it == ctx.FRAMES.end())
        error("{} Exit enter op and exit op are mismatch: no Enter of frame {} comes before it", name_, frame);
    enter_op_ = it->second;
}

// An Exit runs as its frame's entry does, whatever its own inputs.
bool OpsExit::set_exe_info() {
    exe_info_ = enter_op_->exe_info();
    return exe_info_ != ExeInfo::Unknown;
}

const OpTraits OpsNextIteration::TRAITS{"NextIteration", 1, Device::Skip, ""};
OpsNextIteration::OpsNextIteration(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsIdentity(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsLoopCond::TRAITS{"LoopCond", 1, Device::Skip, ""};
OpsLoopCond::OpsLoopCond(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsIdentity(TRAITS, std::move(name), std::move(attrs), ctx) {}

// ---- Registration -------------------------------------------------------------------------

FamilyRows inputs_rows() {
    static constexpr PlacedRow rows[] = {
        row<OpsPlaceholder>(1, {"Placeholder", 16}, true),
        row<OpsConst>(2, {"Const", 17}, true),
        row<OpsIdentity>(3, {"Identity", 18}, true),
        row<OpsEnter>(48, {"Enter", 62}, true),
        row<OpsExit>(49, {"Exit", 63}, true),
        row<OpsLoopCond>(50, {"LoopCond", 64}, true),
        row<OpsNextIteration>(51, {"NextIteration", 65}, true),
        row<OpsValueCopy>(52, {"ValueCopy", 66}, false),
        row<OpsStopGradient>(56, {"StopGradient", 70}, true),
        row<OpsPrint>(72, {"Print", 83}, true),
        row<OpsAssert>(84, {"Assert", 96}, true),
    };
    return rows;
}

}  // namespace velkor::v100::ops
