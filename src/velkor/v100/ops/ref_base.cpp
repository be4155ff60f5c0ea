// Alias ops: while they take over their target's data, they answer with the target's.
#include "velkor/common/error.h"
#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

OpsBase& OpsRefBase::target() const {
    if (!ref_op_) bug("{} forwards its data but has no target", name_);
    return *ref_op_;
}

bool OpsRefBase::content_prepared() const { return use_ref_ ? target().content_prepared() : content_prepared_; }

const std::optional<tf::Tensor>& OpsRefBase::value() const { return use_ref_ ? target().value() : value_; }

const HardValues& OpsRefBase::hard_value() const { return use_ref_ ? target().hard_value() : OpsBase::hard_value(); }

HostValues OpsRefBase::host_values() const { return use_ref_ ? target().host_values() : OpsBase::host_values(); }

void OpsRefBase::set_hard_value(HardValues values) {
    if (use_ref_)
        target().set_hard_value(std::move(values));
    else
        OpsBase::set_hard_value(std::move(values));
}

const std::optional<Shape>& OpsRefBase::shape() const { return use_ref_ ? target().shape() : shape_; }

int64_t OpsRefBase::size() const { return use_ref_ ? target().size() : size_; }

void OpsRefBase::_calc_mcu_addr(bool need_append) {
    const int64_t type_id = required_type_id("_calc_mcu_addr");
    // The shared blocks must be placed before an alias can name them.
    if (ref_op_ && ref_op_->addr_para().cpu_offs == -1)
        bug("{}: _calc_mcu_addr shares the blocks of {}, which has no address record yet", name_, ref_op_->name());
    const int64_t npu_offs = _get_addr().npu_offs;
    need_fw_ = true;
    const int64_t npu_size = image().zudnn_mcu(type_id, {npu_offs, need_append, &tail_cmd_offset_}, 0);
    const AddrPara shared = ref_op_ ? ref_op_->addr_para() : AddrPara{};
    addr_para_.record(shared.cpu_offs, shared.common_offs, npu_offs, shared.cpu_size, shared.common_size, npu_size);
    // The record names the target's block, so it names the target's area.
    if (ref_op_ && shared.cpu_type != 0) addr_para_.set_cpu_type(shared.cpu_type);
    _set_addr(0, 0, npu_size);
}

bool OpsRefBase::_alias_input_shape(std::string_view what, bool use_ref) {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_)
        bug("{} input_ops error! {} has {} inputs", what, name_, input_ops_.size());
    _alias_first_input(use_ref);
    return true;
}

void OpsRefBase::_alias_first_input(bool use_ref) {
    use_ref_ = use_ref;
    // Registered once, however often the step is asked.
    if (ref_op_ != input_ops_.at(0)) reference_register(input_ops_[0]);
    shape_ = *ref_op_->shape();
    size_ = 0;
}

const std::any* OpsRefBase::extra_attr(const std::string& name) const {
    if (const std::any* own = OpsBase::extra_attr(name)) return own;
    return ref_op_ ? ref_op_->extra_attr(name) : nullptr;
}

void OpsRefBase::do_extra_func(const std::string& func_name, const std::vector<std::any>& arg) {
    if (use_ref_)
        target().do_extra_func(func_name, arg);
    else
        OpsBase::do_extra_func(func_name, arg);
}

}  // namespace velkor::v100::ops
