// Switch and Merge, with the op of each branch and the copy op in front of each merged input.
// A condition known at compile time leaves one branch "no_exe" and the Switch without a command;
// one known only at run time makes the Switch an MCU op that jumps to one of its branch ops.
#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/control_flow.h"
#include "velkor/v100/ops/family_rows.h"
#include "velkor/v100/ops/inputs.h"
#include "velkor/v100/ops/tensor_array.h"

namespace velkor::v100::ops {

namespace {

// A folded condition as a truth value: any number but 0 is true, as TensorFlow reads a bool.
bool condition_truth(const OpsBase& switch_op, const OpsBase& condition) {
    const auto& value = condition.value();
    if (!value || value->num_elements() == 0)
        error("{} Switch condition {} has no value to decide on", switch_op.name(), condition.name());
    return value->to_doubles().front() != 0;
}

// Whether the Switch resolved its condition at compile time.
bool condition_prepared(const OpsBase& switch_op) {
    const std::any* prepared = switch_op.extra_attr("condition_prepared");
    return prepared && std::any_cast<bool>(*prepared);
}

// A while loop's counter runs in the hardware float format, whose integers are exact only up
// to 2^(significand bits + 1): a constant bound of its Less past that would never be met
// exactly. The condition is LoopCond(Less(counter, bound)), the bound entered into the loop.
void check_loop_bound(const OpsBase& switch_op, int64_t float_size) {
    const OpsBase* cond = switch_op.input_ops().at(1);
    if (cond->type() != "LoopCond" || cond->input_ops().empty()) return;
    const OpsBase* less = cond->input_ops()[0];
    if (less->type() != "Less" || less->input_ops().size() != 2) return;
    const OpsBase* bound = less->input_ops()[1];
    if (!bound->content_prepared() || !bound->value() || bound->value()->num_elements() == 0) return;
    const double exact = float_size == 2 ? 2048.0 : 16777216.0;
    const double limit = bound->value()->to_doubles().front();
    if (limit > exact)
        error("{} loop bound {} exceeds {}, the largest count the hardware float format holds exactly", less->name(),
              limit, exact);
}

// An op that uses another's buffer and writes no command names that buffer in its own record.
void record_shared_cpu(AddrPara& own, const AddrPara& shared) {
    own.record(shared.cpu_offs, -1, -1, shared.cpu_size, 0, 0);
    own.set_cpu_type(shared.cpu_type);
}

}  // namespace

// ---- Switch ----------------------------------------------------------------------------------

const OpTraits OpsSwitch::TRAITS{"Switch", 2, Device::Cpu, ""};
OpsSwitch::OpsSwitch(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    gg_expand_factory_ = &OpsMapRow::create<OpsSwitch_1>;
    need_expand_ = true;
    extra_attr_["condition_prepared"] = false;
    extra_attr_["condition_branch"] = std::any();
}
// The false and the true branch.
int64_t OpsSwitch::output_num() const { return 2; }

bool OpsSwitch::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    // The wait this Switch put in front of itself is a third input, not a fault.
    const size_t own_inputs = input_ops_.size() - (loop_wait_ && input_ops_.size() == 3 && input_ops_[2] == loop_wait_);
    if (static_cast<int64_t>(own_inputs) != input_num_) error("{} Switch input_ops error!", name_);
    _alias_first_input();
    return true;
}

void OpsSwitch::prepare_content() {
    if (_input_op_no_exe()) return;
    const OpsBase* condition = input_ops_.at(1);
    if (condition->content_prepared()) {
        extra_attr_["condition_prepared"] = true;
        extra_attr_["condition_branch"] = condition_truth(*this, *condition);
        need_expand_ = false;
    } else {
        // The routine that jumps reads one value; TensorFlow takes only a scalar predicate.
        if (const auto& shape = condition->shape(); shape && !shape->empty())
            error("{} Switch predicate {} has shape {}: a predicate decided at run time must be a scalar bool", name_,
                  condition->name(), shape_text(*shape));
        check_loop_bound(*this, ctx().settings.FLOAT_SIZE);
    }
    if (input_ops_.at(0)->content_prepared() && condition->content_prepared()) _update_prepared_info();
}

std::vector<OpsBase*> OpsSwitch::zu_expand_ops() {
    auto* wait = ctx().make<OpsLoopWait>(name_ + "LoopWait");
    loop_wait_ = wait;
    wait->init({}, {this}, this, Position::Before);
    need_expand_ = false;
    return {wait};
}

void OpsSwitch::_calc_common_addr(bool need_append) {
    if (condition_prepared(*this)) {
        record_shared_cpu(addr_para_, ref_op_->addr_para());
        return;
    }
    priv_attr_ = {0, 0};
    _calc_mcu_addr(need_append);
}

void OpsSwitch::fill_vacancy_data(bool need_fill) {
    need_fill = false;
    if (!condition_prepared(*this)) {
        if (output_ops_.size() < 2) bug("{}: a Switch decided at run time needs both branch ops", name_);
        priv_attr_.clear();
        for (size_t port = 0; port < 2; ++port) {
            const OpsBase* branch = output_ops_[port];
            // A jump to -1 would leave the chain: every branch of a run-time Switch writes a command.
            if (branch->tail_cmd_offset() == -1 || branch->addr_para().npu_offs < 0)
                bug("{}: branch op {} wrote no command to jump to", name_, branch->name());
            priv_attr_.push_back(static_cast<uint32_t>(branch->addr_para().npu_offs));
        }
        vacancy_data_.op_attr.fill(0);
        for (size_t i = 0; i < priv_attr_.size(); ++i) vacancy_data_.op_attr[i] = static_cast<CTYPES_INT>(priv_attr_[i]);
        vacancy_data_.op_attr_offset = vacancy_info_.op_attr_offset;
        vacancy_data_.op_attr_size = static_cast<CTYPES_INT>(4 * priv_attr_.size());
        need_fill = true;
    }
    OpsBase::fill_vacancy_data(need_fill);
}

// A Switch writes no data, even when both of its inputs are folded.
void OpsSwitch::_calc_prepared_addr() {}

// ---- Branch op -------------------------------------------------------------------------------

const OpTraits OpsSwitch_1::TRAITS{"Switch_1", 1, Device::Ignore, ""};
OpsSwitch_1::OpsSwitch_1(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    const int64_t port = helper_number(name_);
    extra_attr_["aux"] = port;
    extra_info_ = fmt::format("aux: {}", port);
}

bool OpsSwitch_1::set_exe_info() {
    const OpsBase* switch_op = input_ops_.at(0);
    const OpsBase* condition = switch_op->input_ops().at(1);
    if (!condition->shape()) return false;
    if (condition->content_prepared()) {
        const int64_t port = std::any_cast<int64_t>(*extra_attr("aux"));
        exe_info_ = static_cast<int64_t>(condition_truth(*switch_op, *condition)) == port ? switch_op->exe_info()
                                                                                          : ExeInfo::NoExe;
    } else {
        exe_info_ = ExeInfo::WaitExe;
    }
    return exe_info_ != ExeInfo::Unknown;
}

bool OpsSwitch_1::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) bug("Switch input_ops error!");
    _alias_first_input();
    return true;
}

void OpsSwitch_1::prepare_content() {
    if (_input_op_no_exe()) return;
    if (input_content_prepared(input_ops_)) _update_prepared_info();
}

void OpsSwitch_1::_calc_common_addr(bool need_append) {
    if (condition_prepared(*input_ops_.at(0))) {
        record_shared_cpu(addr_para_, ref_op_->addr_para());
        return;
    }
    _calc_mcu_addr(need_append);
}

void OpsSwitch_1::_calc_prepared_addr() {}

// ---- Merge -----------------------------------------------------------------------------------

const OpTraits OpsMerge::TRAITS{"Merge", 0, Device::Ignore, ""};
OpsMerge::OpsMerge(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    need_expand_ = true;
}

bool OpsMerge::_input_op_shape_prepared() const {
    bool all_shaped = true;
    for (const OpsBase* input : input_ops_) {
        if (input->exe_info() == ExeInfo::Exe) return input->shape().has_value();
        all_shaped &= input->shape().has_value();
    }
    return all_shaped;
}

bool OpsMerge::gen_shape() {
    if (_input_op_no_exe()) return true;
    input_num_ = static_cast<int64_t>(input_ops_.size());
    // A loop head: the value entering the loop gives the shape; the back edge is shaped later.
    if (input_ops_.size() == 2 && (input_ops_[0]->type() == "Enter" || input_ops_[1]->type() == "Enter")) {
        if (!input_ops_[0]->shape()) return false;
        shape_ = *input_ops_[0]->shape();
        size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
        return true;
    }
    // Inputs that both always run leave nothing to choose: TensorFlow forwards whichever comes
    // first, which is no defined result, and only one copy would be reached.
    std::vector<const OpsBase*> always;
    for (const OpsBase* input : input_ops_)
        if (input->exe_info() == ExeInfo::Exe) always.push_back(input);
    if (always.size() > 1)
        error("{} Merge is not supported: its inputs {} and {} both always run", name_, always[0]->name(),
              always[1]->name());
    if (!_input_op_shape_prepared()) return false;
    // The input that runs gives the shape; without one (a branch decided at run time) the first
    // input that may run does, once every such input is shaped.
    const auto runs = std::find_if(input_ops_.begin(), input_ops_.end(),
                                   [](const OpsBase* op) { return op->exe_info() == ExeInfo::Exe; });
    const OpsBase* source = runs != input_ops_.end() ? *runs : nullptr;
    if (!source) {
        for (const OpsBase* input : input_ops_) {
            if (input->exe_info() == ExeInfo::NoExe) continue;
            if (input->exe_info() == ExeInfo::Unknown || !input->shape()) return false;
            if (!source) source = input;
        }
    }
    if (!source) return false;
    for (const OpsBase* input : input_ops_)
        if (input->exe_info() != ExeInfo::NoExe && input->shape() && *input->shape() != *source->shape())
            error("{} Merge input shapes differ: {} has {} and {} has {}", name_, source->name(),
                  shape_text(*source->shape()), input->name(), shape_text(*input->shape()));
    shape_ = *source->shape();
    if (source->exe_info() == ExeInfo::Exe) exe_info_ = ExeInfo::Exe;
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

bool OpsMerge::_input_op_no_exe() const {
    return std::all_of(input_ops_.begin(), input_ops_.end(), [](const OpsBase* op) { return op->exe_info() == ExeInfo::NoExe; });
}

void OpsMerge::prepare_content() {}

std::vector<OpsBase*> OpsMerge::zu_expand_ops() {
    std::vector<OpsBase*> made;
    // The list changes under the splices: each copy takes its source's place.
    const std::vector<OpsBase*> sources = input_ops_;
    for (size_t i = 0; i < sources.size(); ++i) {
        const std::string name = i == 0 ? name_ + "Cond" : fmt::format("{}Cond:{}", name_, i);
        auto* copy = ctx().make<OpsMerge_1>(name);
        copy->init({sources[i]}, {this}, sources[i], Position::After);
        made.push_back(copy);
    }
    need_expand_ = false;
    return made;
}

void OpsMerge::_calc_common_addr(bool) {
    if (addr_para_.cpu_offs != -1) return;
    const AddrTriple addr = _get_addr();
    addr_para_.record_cpu(addr.cpu_offs, size_);
    _set_addr(size_, 0, 0, addr.common_offs);
}

bool OpsMerge::set_exe_info() {
    bool all_no_exe = true, unknown = false;
    exe_info_ = ExeInfo::Unknown;
    bool runs = false;
    for (const OpsBase* input : input_ops_) {
        if (input->exe_info() != ExeInfo::NoExe) all_no_exe = false;
        if (input->exe_info() == ExeInfo::Exe) {
            runs = true;
            break;
        }
        if (input->exe_info() == ExeInfo::Unknown) unknown = true;
    }
    exe_info_ = runs ? ExeInfo::Exe : all_no_exe ? ExeInfo::NoExe : unknown ? ExeInfo::Unknown : ExeInfo::WaitExe;
    if (exe_info_ == ExeInfo::Unknown) return false;
    std::vector<OpsBase*> may_run, never;
    for (OpsBase* input : input_ops_) (input->exe_info() == ExeInfo::NoExe ? never : may_run).push_back(input);
    need_exe_ops_num_ = static_cast<int64_t>(may_run.size());
    may_run.insert(may_run.end(), never.begin(), never.end());
    input_ops_ = std::move(may_run);
    return true;
}

void OpsMerge::write_op_info() {
    nativebridge::check_input_ops_num(name_, need_exe_ops_num_);
    nativebridge::CmdCommonOp record;
    record.index = _index();
    record.type_id = required_type_id("write_op_info");
    record.input_ops_len = need_exe_ops_num_;
    for (int64_t i = 0; i < need_exe_ops_num_; ++i)
        record.input_ops_id_para.push_back(static_cast<CTYPES_INT>(input_ops_.at(static_cast<size_t>(i))->op_id()));
    record.cpu_offs = addr_para_.cpu_offs;
    const Shape shape = shape_.value_or(Shape{});
    record.shape_len = static_cast<int64_t>(shape.size());
    for (int64_t d : shape) record.shape_para.push_back(static_cast<CTYPES_INT>(d));
    record.attr_size = 4 * static_cast<int64_t>(priv_attr_.size());
    record.attr_para = priv_attr_;
    record.npu_offs = addr_para_.npu_offs;
    record.cpu_type = addr_para_.cpu_type;
    image().zudnn_writeop(record);
    image().zudnn_cmd_get_vacancy_info(vacancy_info_);
}

void OpsMerge::fill_vacancy_data(bool need_fill) {
    vacancy_data_.op_input_ops_num = static_cast<CTYPES_INT>(input_num_);
    const int64_t slots = std::min<int64_t>(need_exe_ops_num_, MAX_INPUT_OPS_NUM);
    for (int64_t i = 0; i < slots; ++i) {
        const auto at = static_cast<size_t>(i);
        if (vacancy_info_.op_input_ops_index[at] != 1) continue;
        vacancy_data_.op_offset_addr[at] = vacancy_info_.op_input_ops_base_offset + 4 * static_cast<CTYPES_INT>(i);
        vacancy_data_.op_input_ops_offset[at] = input_ops_.at(at)->vacancy_info().op_offset;
        need_fill = true;
    }
    if (need_fill) image().zudnn_cmd_fill_vacancy_data(vacancy_data_);
}

// ---- Merge copy op ---------------------------------------------------------------------------

const OpTraits OpsMerge_1::TRAITS{"Merge_1", 1, Device::Npu, ""};
OpsMerge_1::OpsMerge_1(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsMerge_1::gen_shape() {
    for (const OpsBase* input : input_ops_)
        if (input->exe_info() == ExeInfo::Unknown) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) bug("Merge_1 input_ops error!");
    input_num_ = static_cast<int64_t>(input_ops_.size());
    set_value(std::nullopt);
    shape_ = Shape{};
    size_ = 0;
    return true;
}

void OpsMerge_1::prepare_content() {}

void OpsMerge_1::_calc_common_addr(bool need_append) {
    OpsBase* source = input_ops_.at(0);
    OpsBase* merge = output_ops_.at(0);
    if (!source->shape()) bug("{}: the source {} has no shape", name_, source->name());
    // A tensor array's flow passes the array on, whose routines reach it through its handle: no
    // data to carry, and the count its shape gives is no part of the array's buffer.
    const OpsBase* data = source;
    while (data->ref_op()) data = data->ref_op();
    if (data->type() == OpsTensorArrayV3::TRAITS.type) return;
    const int64_t count = get_shape_num(*source->shape());
    // The Merge's buffer holds one tensor of its own shape; a source of another size would
    // overrun it or leave part of it stale.
    if (!merge->shape() || count != get_shape_num(*merge->shape()))
        error("{} copies {} elements of {} into the Merge {} of {} elements", name_, count, source->name(),
              merge->name(), merge->shape() ? get_shape_num(*merge->shape()) : 0);
    if (merge->addr_para().cpu_offs == -1) {
        const AddrTriple addr = merge->get_addr();
        merge->addr_para().record_cpu(addr.cpu_offs, merge->size());
        merge->set_addr(merge->size(), 0, 0, addr.common_offs);
    }
    const int64_t npu_offs = _get_addr().npu_offs;
    int64_t npu_size = 0;
    npu_size += image().zudnn_vector_copy(CmdVector{source->addr_para().cpu_type, source->addr_para().cpu_offs, count, nullptr},
                                          CmdVector{merge->addr_para().cpu_type, merge->addr_para().cpu_offs, count, nullptr},
                                          CmdContent{npu_offs + npu_size, need_append, &tail_cmd_offset_});
    addr_para_.record_npu(npu_offs, npu_size);
    _set_addr(0, 0, npu_size);
}

// ---- Registration -------------------------------------------------------------------------

FamilyRows control_flow_rows() {
    static constexpr PlacedRow rows[] = {
        row<OpsSwitch>(46, {"Switch", 60}, true),
        row<OpsMerge>(47, {"Merge", 61}, true),
    };
    return rows;
}

}  // namespace velkor::v100::ops
