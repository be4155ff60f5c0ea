// Concat and ConcatV2 as matrix copies (or, joined along a last axis of 1, as a staged MCU
// transpose); Split as a view of its input or one MCU command, with its per-output ops; Pack as
// one MCU command.
#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/concat.h"
#include "velkor/v100/ops/family_rows.h"
#include "velkor/v100/ops/notes.h"
#include "velkor/v100/ops/shape_values.h"

namespace velkor::v100::ops {

namespace {

// The parts a kernel returned, one after another, as one value of `shape`.
tf::Tensor stacked_parts(const std::vector<tf::Tensor>& parts, const Shape& shape) {
    std::string bytes;
    for (const tf::Tensor& part : parts) bytes += part.bytes();
    return tf::Tensor::from_bytes(parts.at(0).dtype(), shape, std::move(bytes));
}

}  // namespace

// ---- Concat, ConcatV2 -----------------------------------------------------------------------

void OpsConcatBase::check_axis_input(const OpsBase* axis_op, const char* where_prepared, const char* where_one) const {
    if (!axis_op->content_prepared()) error("{} {} must be prepared!", name_, where_prepared);
    if (known_value(*this, *axis_op).num_elements() != 1) error("{} {} error!", name_, where_one);
}

bool OpsConcatBase::gen_shape(OpsBase* axis_op, const std::vector<OpsBase*>& data_ops) {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    const Shape& ref = *data_ops.front()->shape();
    const auto rank = static_cast<int64_t>(ref.size());
    const int64_t given = int_values(*this, *axis_op).at(0);
    const int64_t axis = given < 0 ? given + rank : given;
    if (axis < 0 || axis >= rank)
        error("Concat {} axis {} is out of range for data shape {}", name_, given, shape_text(ref));
    axis_ = axis;
    const auto refuse = [&](const char* what) {
        error("Concat {} {} error, axis: {}, data shape {}!", name_, what, axis_, shape_text(ref));
    };
    int64_t extent = 0;
    for (const OpsBase* input : data_ops) {
        const Shape& s = *input->shape();
        // Every input has the first one's rank.
        if (s.size() != ref.size()) refuse("shape");
        if (!std::equal(s.begin(), s.begin() + axis_, ref.begin())) refuse("shape");
        if (!std::equal(s.begin() + axis_ + 1, s.end(), ref.begin() + axis_ + 1)) refuse("shape2");
        extent += s[static_cast<size_t>(axis_)];
    }
    Shape shape = ref;
    shape[static_cast<size_t>(axis_)] = extent;
    shape_ = std::move(shape);
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    axis_last_optimize_ = axis_ == rank - 1 && ref.back() == 1 &&
                          std::all_of(data_ops.begin(), data_ops.end(), [&](const OpsBase* op) { return *op->shape() == ref; });
    if (axis_last_optimize_) {
        // The staged copies end in the MCU's transpose: the op is that transpose from now on.
        device_ = Device::Cpu;
        retype("Transpose");
    }
    return true;
}

void OpsConcatBase::fold(OpsBase* axis_op, const std::vector<OpsBase*>& data_ops) {
    if (_input_op_no_exe() || !input_content_prepared(input_ops_)) return;
    std::vector<tf::Tensor> inputs = shaped_values(*this, data_ops);
    const tf::DataType dtype = inputs.front().dtype();
    inputs.push_back(tf::Tensor::from_int64s(tf::DT_INT32, {}, {int_values(*this, *axis_op).at(0)}));
    set_value(fold_kernel(*this, "ConcatV2", inputs, dtype).at(0));
    _update_prepared_info();
}

void OpsConcatBase::_calc_common_addr(const std::vector<OpsBase*>& input_ops, bool need_append) {
    refuse_empty_output();
    const Shape& out = *shape_;
    const int64_t F = ctx().settings.FLOAT_SIZE;
    const auto rank = static_cast<int64_t>(out.size());
    int64_t npu_size = 0;
    int64_t append = need_append;
    if (!axis_last_optimize_) {
        const AddrTriple addr = _get_addr();
        const int64_t height = shape_num_between(out, 0, axis_);
        const int64_t width = shape_num_between(out, axis_, rank);
        int64_t input_width_offset = 0;
        for (const OpsBase* input : input_ops) {
            const Shape& s = *input->shape();
            const int64_t input_width = shape_num_between(s, axis_, rank);
            // An input of no elements fills no column.
            if (tf::num_elements(s) == 0) continue;
            const CmdMatrix src{input->addr_para().cpu_type, input->addr_para().cpu_offs, shape_num_between(s, 0, axis_),
                                input_width};
            const CmdMatrix dst{addr_para_.cpu_type, addr.cpu_offs, height, width};
            npu_size += image().zudnn_matrix_copy(src, dst, 0, input_width_offset,
                                                  {addr.npu_offs + npu_size, append, &tail_cmd_offset_});
            input_width_offset += input_width;
            append = 1;
        }
        addr_para_.record(addr.cpu_offs, -1, addr.npu_offs, size_, 0, npu_size);
        _set_addr(size_, 0, npu_size, addr.common_offs);
        return;
    }
    // The inputs one after another in a scratch block of the output's size: row i is input i.
    const AddrTriple addr = _get_addr(size_);
    const int64_t one_ele_num = shape_num_between(out, 0, axis_);
    for (size_t i = 0; i < input_ops.size(); ++i) {
        const OpsBase* input = input_ops[i];
        const CmdVector src{input->addr_para().cpu_type, input->addr_para().cpu_offs, one_ele_num};
        const CmdVector dst{CPU_COMMON_ADDR, addr.common_offs + one_ele_num * static_cast<int64_t>(i) * F, one_ele_num};
        npu_size += image().zudnn_vector_copy(src, dst, {addr.npu_offs + npu_size, append, &tail_cmd_offset_});
        append = 1;
    }
    priv_attr_ = {1, 0, static_cast<uint32_t>(input_ops.size()), static_cast<uint32_t>(one_ele_num),
                  static_cast<uint32_t>(addr.common_offs)};
    need_fw_ = true;
    npu_size += image().zudnn_mcu(required_type_id("_calc_common_addr"), {addr.npu_offs + npu_size, append, &tail_cmd_offset_}, 0);
    addr_para_.record(addr.cpu_offs, addr.common_offs, addr.npu_offs, size_, size_, npu_size);
    _set_addr(size_, size_, npu_size, addr.common_offs);
}

const OpTraits OpsConcat::TRAITS{"Concat", 2, Device::Npu, notes::DIMS_KNOWN};
OpsConcat::OpsConcat(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsConcatBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsConcat::gen_shape() {
    if (static_cast<int64_t>(input_ops_.size()) < input_num_) error("{} Concat input_ops error!", name_);
    check_axis_input(input_ops_.front(), "Concat input op0", "Concat input_ops[0]");
    return OpsConcatBase::gen_shape(input_ops_.front(), {input_ops_.begin() + 1, input_ops_.end()});
}

void OpsConcat::prepare_content() { fold(input_ops_.front(), {input_ops_.begin() + 1, input_ops_.end()}); }

void OpsConcat::_calc_common_addr(bool need_append) {
    OpsConcatBase::_calc_common_addr({input_ops_.begin() + 1, input_ops_.end()}, need_append);
}

const OpTraits OpsConcatV2::TRAITS{"ConcatV2", 2, Device::Npu, notes::DIMS_KNOWN};
OpsConcatV2::OpsConcatV2(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsConcatBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsConcatV2::gen_shape() {
    if (static_cast<int64_t>(input_ops_.size()) < input_num_) error("{} ConcatV2 input_ops error!", name_);
    check_axis_input(input_ops_.back(), "ConcatV2 input op[-1]", "ConcatV2 input_ops[-1]");
    return OpsConcatBase::gen_shape(input_ops_.back(), {input_ops_.begin(), input_ops_.end() - 1});
}

void OpsConcatV2::prepare_content() { fold(input_ops_.back(), {input_ops_.begin(), input_ops_.end() - 1}); }

void OpsConcatV2::_calc_common_addr(bool need_append) {
    OpsConcatBase::_calc_common_addr({input_ops_.begin(), input_ops_.end() - 1}, need_append);
}

// ---- Per-output ops -------------------------------------------------------------------------

// What the per-output ops of Split and Unpack share: their place in the whole's buffer, and
// their block of its value.
template <class Base, class Kind>
OpsPortOf<Base, Kind>::OpsPortOf(std::string name, AttrMap attrs, CompileContext& ctx)
    : Base(TRAITS, std::move(name), std::move(attrs), ctx), aux_(output_port(this->name_)) {}

// Its block of a folded whole: a shape computation that splits a constant stays a constant.
template <class Base, class Kind>
void OpsPortOf<Base, Kind>::prepare_content() {
    if (this->_input_op_no_exe() || !this->input_content_prepared(this->input_ops_)) return;
    const tf::Tensor whole = shaped_value(*this, *this->input_ops_[0]);
    const size_t block = whole.bytes().size() / static_cast<size_t>(std::max<int64_t>(1, whole.shape()[0]));
    this->set_value(
        tf::Tensor::from_bytes(whole.dtype(), *this->shape_, whole.bytes().substr(static_cast<size_t>(aux_) * block, block)));
    this->_update_prepared_info();
}

template <class Base, class Kind>
void OpsPortOf<Base, Kind>::_calc_common_addr(bool) {
    record_view(*this, *this->input_ops_[0], aux_ * this->size_, this->size_);
}

template class OpsPortOf<OpsRefBase, SplitPort>;
template class OpsPortOf<OpsBase, UnpackPort>;

// ---- Split ----------------------------------------------------------------------------------

const OpTraits OpsSplit::TRAITS{"Split", 2, Device::Cpu, ""};
OpsSplit::OpsSplit(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    _parse_attrs();
    gg_expand_factory_ = &OpsMapRow::create<OpsSplit_1>;
    resident_mem_ = false;
}

// One output per part; the attribute's own checks come when the split reads its attributes.
int64_t OpsSplit::output_num() const { return std::max<int64_t>(1, attr_int(*this, "num_split", 1)); }

void OpsSplit::_parse_attrs() {
    num_split_ = attr_int(*this, "num_split");
    if (num_split_ < 1) error("{} Split num_split {} is below 1", name_, num_split_);
}

bool OpsSplit::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} Split input_ops error!", name_);
    if (!input_ops_[0]->content_prepared()) error("{} Split input op0 must be prepared!", name_);
    // An axis given as a one-element list is its number.
    const std::vector<int64_t> axis_value = int_values(*this, *input_ops_[0]);
    if (axis_value.size() != 1) error("{} Split input_ops[0] error!", name_);
    Shape shape = *input_ops_[1]->shape();
    const int64_t dim = normalized_axis(*this, axis_value[0], static_cast<int64_t>(shape.size()));
    const int64_t extent = shape[static_cast<size_t>(dim)];
    // Parts of unequal size would leave shape and folded value apart: TensorFlow refuses them too.
    if (extent % num_split_ != 0)
        error("{} Split dimension {} of size {} cannot be split into {} equal parts", name_, dim, extent, num_split_);
    if (shape_num_between(shape, 0, dim) == 1) {
        optimize_ = true;
        device_ = Device::Npu;
        view_of(*this, input_ops_[1]);
    }
    shape[static_cast<size_t>(dim)] = extent / num_split_;
    shape.insert(shape.begin(), num_split_);
    shape_ = std::move(shape);
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

void OpsSplit::prepare_content() {
    if (_input_op_no_exe() || !input_content_prepared(input_ops_)) return;
    const tf::Tensor data = shaped_value(*this, *input_ops_[1]);
    const tf::Tensor axis = tf::Tensor::from_int64s(tf::DT_INT32, {}, {int_values(*this, *input_ops_[0]).at(0)});
    set_value(stacked_parts(fold_kernel(*this, "Split", {axis, data}, data.dtype()), *shape_));
    _update_prepared_info();
}

void OpsSplit::_calc_common_addr(bool need_append) {
    if (optimize_) {
        record_view(*this, *input_ops_[1], 0, input_ops_[1]->addr_para().cpu_size);
        return;
    }
    refuse_empty_output();
    priv_attr_ = {static_cast<uint32_t>(num_split_)};
    _calc_mcu_addr(need_append);
}

template <> const OpTraits OpsSplit_1::TRAITS{"Split_1", 1, Device::Npu, ""};

template <>
bool OpsSplit_1::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    use_ref_ = false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} Split_1 input_ops error!", name_);
    const auto* split = dynamic_cast<const OpsSplit*>(input_ops_[0]);
    if (!split) bug("{} reads {}, which is no Split", name_, input_ops_[0]->name());
    if (aux() >= split->num_split())
        error("{} Split_1 reads output {} of {}, which has {}", name_, aux(), split->name(), split->num_split());
    view_of(*this, input_ops_[0]);
    const Shape& parts = *split->shape();
    shape_ = Shape(parts.begin() + 1, parts.end());
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

// ---- Pack -----------------------------------------------------------------------------------

const OpTraits OpsPack::TRAITS{"Pack", 1, Device::Cpu, ""};
OpsPack::OpsPack(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    _parse_attrs();
    resident_mem_ = false;
}

void OpsPack::_parse_attrs() { dim_ = attr_int(*this, "axis", 0); }

bool OpsPack::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    const auto n = static_cast<int64_t>(input_ops_.size());
    if (n < input_num_ || n > MAX_INPUT_OPS_NUM) error("{} OpsPack input_ops num {} error!", name_, n);
    const Shape& first = *input_ops_[0]->shape();
    for (const OpsBase* input : input_ops_)
        if (*input->shape() != first)
            error("{} Pack input {} of shape {} differs from the first input's {}", name_, input->name(),
                  shape_text(*input->shape()), shape_text(first));
    // The axis counts from the end of the output when negative, as TensorFlow reads it; the
    // MCU routine and the fold read the one axis.
    const int64_t dim = normalized_axis(*this, attr_int(*this, "axis", 0), static_cast<int64_t>(first.size()) + 1);
    dim_ = dim;
    Shape shape = first;
    shape.insert(shape.begin() + dim_, n);
    shape_ = std::move(shape);
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    priv_attr_ = {static_cast<uint32_t>(dim_)};
    return true;
}

void OpsPack::prepare_content() {
    if (_input_op_no_exe() || !input_content_prepared(input_ops_)) return;
    const std::vector<tf::Tensor> inputs = shaped_values(*this, input_ops_);
    set_value(fold_kernel(*this, "Pack", inputs, inputs.front().dtype()).at(0));
    _update_prepared_info();
}

void OpsPack::_calc_common_addr(bool need_append) {
    refuse_empty_output();
    _calc_mcu_addr(need_append);
}

// ---- Registration -------------------------------------------------------------------------

FamilyRows concat_rows() {
    static constexpr PlacedRow rows[] = {
        row<OpsConcat>(19, {"Concat", 31}, true),
        row<OpsConcatV2>(20, {"ConcatV2", 41}, true),
        row<OpsSplit>(22, {"Split", 33}, true),
        row<OpsPack>(23, {"Pack", 34}, true),
    };
    return rows;
}

}  // namespace velkor::v100::ops
