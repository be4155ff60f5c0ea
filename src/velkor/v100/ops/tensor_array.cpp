// Tensor arrays on one fixed buffer each, with their port, write, read, scatter, size and gather
// ops. The compiler writes only the element count into the buffer; the MCU commands of the
// write, read, scatter and gather ops move the elements at run time.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/family_rows.h"
#include "velkor/v100/ops/inputs.h"
#include "velkor/v100/ops/tensor_array.h"

namespace velkor::v100::ops {

namespace {

// The array op a handle input stands for: the array itself or an op that aliases it.
OpsTensorArrayV3& array_of(const OpsBase& op, OpsBase* handle) {
    std::vector<const OpsBase*> seen;
    for (OpsBase* at = handle; at; at = at->ref_op()) {
        if (auto* array = dynamic_cast<OpsTensorArrayV3*>(at)) return *array;
        if (std::find(seen.begin(), seen.end(), at) != seen.end()) break;
        seen.push_back(at);
    }
    error("{} ({}) takes {} as its tensor array, which is no TensorArrayV3", op.name(), op.type(), handle->name());
}

// Whether the model delivers `op`'s data, as `op` or through a view of it.
bool is_delivered(const OpsBase& op) {
    if (is_model_output(op.io_type())) return true;
    return std::any_of(op.ops_ref_self().begin(), op.ops_ref_self().end(),
                       [](const OpsBase* alias) { return is_delivered(*alias); });
}

// The element shape an op needs from its array; none set yet means no write or scatter came
// before it on the flow.
const Shape& bound_element_shape(const OpsBase& op, const OpsTensorArrayV3& array) {
    if (!array.element_shape())
        error("{} reads tensor array {} before any write sets its element shape", op.name(), array.name());
    return *array.element_shape();
}

// A writer fixes the element shape or must agree with it; nothing changes before the test.
void bind_element_shape(const OpsBase& op, OpsTensorArrayV3& array, const Shape& element, std::string_view message) {
    if (!array.element_shape()) {
        array.set_element_shape(element);
        return;
    }
    if (*array.element_shape() != element) error("{} {}", op.name(), message);
}

// An index (input 1) known at compile time names an element of the array.
void check_index(const OpsBase& op) {
    if (op._input_op_no_exe()) return;
    const OpsTensorArrayV3& array = array_of(op, op.input_ops().at(0));
    const OpsBase& index = *op.input_ops().at(1);
    if (!index.content_prepared() || !index.value()) return;
    check_element_indices(op.name(), op.type(), index.value()->to_doubles(), array.count(), array.name());
}

// The owner of the buffer an op presents: the end of its alias links.
OpsBase* buffer_owner(OpsBase* op) {
    std::vector<const OpsBase*> seen;
    while (op->ref_op() && std::find(seen.begin(), seen.end(), op) == seen.end()) {
        seen.push_back(op);
        op = op->ref_op();
    }
    return op;
}

}  // namespace

int64_t tensor_array_count(std::string_view array, std::string_view size, const Shape& shape,
                           const std::vector<double>& values, int64_t float_size) {
    // TensorFlow takes one number; the first of several would hide a mistake.
    if (!shape.empty() || values.size() != 1)
        error("{} TensorArrayV3 size {} has shape {}: the size of a tensor array is a scalar", array, size,
              shape_text(shape));
    const double n = values.front();
    if (!std::isfinite(n) || n < 0 || n != std::trunc(n))
        error("{} TensorArrayV3 size {} is not a non-negative integer", array, n);
    if (n == 0)
        error("{} TensorArrayV3 size 0 is not supported: TensorFlow accepts an empty tensor array, but no element "
              "could be written to it or read from it",
              array);
    // The count word and every element, each at least one hardware float, lie in one area.
    const double least = (n + 1) * static_cast<double>(float_size);
    if (least > static_cast<double>(nativebridge::AREA_LIMIT))
        error("{} TensorArrayV3 size {} does not fit the NPU area: its count and elements take at least {} bytes, "
              "the area holds {}",
              array, n, least, nativebridge::AREA_LIMIT);
    return static_cast<int64_t>(n);
}

void check_element_indices(std::string_view op, std::string_view type, const std::vector<double>& indices, int64_t count,
                           std::string_view array) {
    // TensorFlow refuses an index outside the array, and the MCU step would reach past its buffer.
    for (double i : indices)
        if (!std::isfinite(i) || i < 0 || i >= static_cast<double>(count))
            error("{} {} index out of range: {} is not in [0, {}), the elements of tensor array {}", op, type, i, count,
                  array);
}

// ---- The array -------------------------------------------------------------------------------

const OpTraits OpsTensorArrayV3::TRAITS{"TensorArrayV3", 1, Device::Ignore, ""};
OpsTensorArrayV3::OpsTensorArrayV3(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    gg_expand_factory_ = &OpsMapRow::create<OpsTensorArrayV3_1>;
}
// The array and its flow.
int64_t OpsTensorArrayV3::output_num() const { return 2; }

bool OpsTensorArrayV3::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} TensorArrayV3 input_ops error!", name_);
    const OpsBase* size_op = input_ops_[0];
    if (!size_op->content_prepared()) error("{} TensorArrayV3 input op0 must be prepared", name_);
    // TensorFlow's own default: an array that does not say it grows has a fixed size.
    dynamic_size_ = attr_bool(*this, "dynamic_size", false);
    if (dynamic_size_) error("{} TensorArrayV3 dynamic size is not supported", name_);
    const auto& size_value = size_op->value();
    if (!size_value || size_value->num_elements() == 0)
        error("{} TensorArrayV3 size {} has no value", name_, size_op->name());
    count_ = tensor_array_count(name_, size_op->name(), size_op->shape().value_or(Shape{}), size_value->to_doubles(),
                                ctx().settings.FLOAT_SIZE);
    shape_ = Shape{count_ + 2};
    return true;
}

void OpsTensorArrayV3::prepare_content() {}

void OpsTensorArrayV3::_calc_prepared_addr() {
    const Shape& element = bound_element_shape(*this, *this);
    const int64_t float_size = ctx().settings.FLOAT_SIZE;
    const AddrTriple addr = _get_addr();
    const std::vector<double> header{static_cast<double>(count_)};
    hard_value_ = float32_to_floattype(header, ctx().settings.float_format());
    image().zudnn_const(CmdVector{addr_para_.cpu_type, addr.cpu_offs, 1, &hard_value_});
    size_ = float_size + count_ * get_shape_num(element) * float_size;
    priv_attr_.clear();
    for (int64_t d : element) priv_attr_.push_back(static_cast<uint32_t>(d));
    addr_para_.record(addr.cpu_offs, -1, -1, size_, 0, 0);
    _set_addr(size_, 0, 0, addr.common_offs);
}

void OpsTensorArrayV3::_calc_common_addr(bool) {}

// ---- The flow port ---------------------------------------------------------------------------

const OpTraits OpsTensorArrayV3_1::TRAITS{"TensorArrayV3_1", 1, Device::Ignore, ""};
OpsTensorArrayV3_1::OpsTensorArrayV3_1(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsTensorArrayV3_1::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    _alias_first_input();
    return true;
}

void OpsTensorArrayV3_1::prepare_content() {}

void OpsTensorArrayV3_1::_calc_common_addr(bool) {
    const AddrPara& shared = ref_op_->addr_para();
    addr_para_.record(shared.cpu_offs, -1, -1, shared.cpu_size, 0, 0);
    addr_para_.set_cpu_type(shared.cpu_type);
}

// ---- Write and read --------------------------------------------------------------------------

const OpTraits OpsTensorArrayWriteV3::TRAITS{"TensorArrayWriteV3", 4, Device::Cpu, ""};
OpsTensorArrayWriteV3::OpsTensorArrayWriteV3(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsTensorArrayWriteV3::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} TensorArrayWriteV3 input_ops error!", name_);
    OpsTensorArrayV3& array = array_of(*this, input_ops_[0]);
    bind_element_shape(*this, array, *input_ops_[2]->shape(), "TensorArray write error: write op with different shape");
    _alias_first_input();
    return true;
}

void OpsTensorArrayWriteV3::prepare_content() { check_index(*this); }

void OpsTensorArrayWriteV3::_calc_common_addr(bool need_append) { _calc_mcu_addr(need_append); }

const OpTraits OpsTensorArrayReadV3::TRAITS{"TensorArrayReadV3", 3, Device::Cpu, ""};
OpsTensorArrayReadV3::OpsTensorArrayReadV3(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    need_expand_ = true;
}

bool OpsTensorArrayReadV3::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} TensorArrayReadV3 input_ops error!", name_);
    shape_ = bound_element_shape(*this, array_of(*this, input_ops_[0]));
    size_ = 0;
    return true;
}

void OpsTensorArrayReadV3::prepare_content() { check_index(*this); }

std::vector<OpsBase*> OpsTensorArrayReadV3::zu_expand_ops() {
    const std::vector<OpsBase*> consumers = output_ops_;
    // The read hands its consumers the element where it lies; an NPU command needs it in a
    // buffer of its own, and so does a read nobody consumes, and a model output, which the
    // runtime reads from the output area.
    const bool npu_reader = std::any_of(consumers.begin(), consumers.end(), [](const OpsBase* op) {
        return op->device() == Device::Npu || op->device() == Device::CpuNpu || op->device() == Device::CpuNpuCpu;
    });
    if (!consumers.empty() && !npu_reader && !is_delivered(*this)) return {};
    auto* copy = ctx().make<OpsValueCopy>(name_ + "(value_copy)");
    copy->init({this}, consumers, this, Position::After);
    return {copy};
}

void OpsTensorArrayReadV3::_calc_common_addr(bool need_append) { _calc_mcu_addr(need_append); }

// ---- Scatter ---------------------------------------------------------------------------------

const OpTraits OpsTensorArrayScatterV3::TRAITS{"TensorArrayScatterV3", 4, Device::Ignore, ""};
OpsTensorArrayScatterV3::OpsTensorArrayScatterV3(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    need_expand_ = true;
}

bool OpsTensorArrayScatterV3::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (input_ops_.size() != 4) error("{} TensorArrayScatterV3 input_ops error!", name_);
    const Shape& indices = *input_ops_[1]->shape();
    const Shape& value = *input_ops_[2]->shape();
    if (indices.empty() || value.empty() || indices[0] != value[0])
        error("{} TensorArrayScatterV3 input shape is not match", name_);
    OpsTensorArrayV3& array = array_of(*this, input_ops_[0]);
    bind_element_shape(*this, array, Shape(value.begin() + 1, value.end()),
                       "TensorArrayScatterV3 error: write op with different shape");
    // The array keeps addresses into the value's buffer for the whole run.
    buffer_owner(input_ops_[2])->set_resident_mem(true);
    _alias_first_input();
    return true;
}

void OpsTensorArrayScatterV3::prepare_content() { check_index(*this); }

std::vector<OpsBase*> OpsTensorArrayScatterV3::zu_expand_ops() {
    std::vector<OpsBase*> made;
    const int64_t rows = input_ops_.at(2)->shape() ? input_ops_[2]->shape()->at(0) : 0;
    for (int64_t k = 0; k < rows; ++k) {
        const std::string name = k == 0 ? name_ : fmt::format("{}:{}", name_, k);
        auto* helper = ctx().make<OpsTensorArrayScatterV3_1>(name);
        helper->init(input_ops_, {this}, this, Position::Before);
        made.push_back(helper);
    }
    need_expand_ = false;
    return made;
}

void OpsTensorArrayScatterV3::_calc_common_addr(bool) {}

const OpTraits OpsTensorArrayScatterV3_1::TRAITS{"TensorArrayScatterV3_1", 4, Device::Cpu, ""};
OpsTensorArrayScatterV3_1::OpsTensorArrayScatterV3_1(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    aux_ = helper_number(name_);
    priv_attr_ = {static_cast<uint32_t>(-1)};
}

bool OpsTensorArrayScatterV3_1::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) bug("TensorArrayScatterV3_1 input ops error");
    const Shape& value = *input_ops_[2]->shape();
    shape_ = Shape(value.begin() + 1, value.end());
    size_ = 0;
    return true;
}

void OpsTensorArrayScatterV3_1::prepare_content() {}

void OpsTensorArrayScatterV3_1::_calc_common_addr(bool need_append) {
    priv_attr_.at(0) = static_cast<uint32_t>(aux_);
    _calc_mcu_addr(need_append);
}

void OpsTensorArrayScatterV3_1::insert(const std::vector<OpsBase*>& input_ops, const std::vector<OpsBase*>& output_ops) {
    input_ops_ = input_ops;
    output_ops_ = output_ops;
    // The handle, the indices and the value feed the scatter and every helper; only the flow
    // edge moves, through the helper.
    for (size_t i = 0; i < 3; ++i) input_ops_.at(i)->output_ops().push_back(this);
    std::vector<OpsBase*>& flow_consumers = input_ops_.at(3)->output_ops();
    const auto at = std::find(flow_consumers.begin(), flow_consumers.end(), output_ops_.at(0));
    if (at != flow_consumers.end()) *at = this;
    output_ops_.at(0)->input_ops().at(3) = this;
}

// ---- Size and gather -------------------------------------------------------------------------

const OpTraits OpsTensorArraySizeV3::TRAITS{"TensorArraySizeV3", 2, Device::Cpu, ""};
OpsTensorArraySizeV3::OpsTensorArraySizeV3(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsTensorArraySizeV3::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} TensorArraySizeV3 input_ops error!", name_);
    shape_ = Shape{};
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

void OpsTensorArraySizeV3::prepare_content() {
    if (_input_op_no_exe()) return;
    const OpsTensorArrayV3& array = array_of(*this, input_ops_.at(0));
    set_value(tf::Tensor::from_int64s(tf::DT_INT32, {}, {array.count()}));
    _update_prepared_info();
}

void OpsTensorArraySizeV3::_calc_common_addr(bool) {}

const OpTraits OpsTensorArrayGatherV3::TRAITS{"TensorArrayGatherV3", 3, Device::Cpu, ""};
OpsTensorArrayGatherV3::OpsTensorArrayGatherV3(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsTensorArrayGatherV3::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} TensorArrayGatherV3 input_ops error!", name_);
    const Shape& indices = *input_ops_[1]->shape();
    if (indices.size() != 1) error("{} TensorArrayGatherV3 indices must be a vector, not {}", name_, shape_text(indices));
    const Shape& element = bound_element_shape(*this, array_of(*this, input_ops_[0]));
    Shape shape{indices[0]};
    shape.insert(shape.end(), element.begin(), element.end());
    shape_ = std::move(shape);
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

void OpsTensorArrayGatherV3::prepare_content() { check_index(*this); }

void OpsTensorArrayGatherV3::_calc_common_addr(bool need_append) { _calc_mcu_addr(need_append); }

// ---- Registration -------------------------------------------------------------------------

FamilyRows tensor_array_rows() {
    static constexpr PlacedRow rows[] = {
        row<OpsTensorArrayV3>(40, {"TensorArrayV3", 54}, true),
        row<OpsTensorArrayWriteV3>(41, {"TensorArrayWriteV3", 55}, true),
        row<OpsTensorArrayReadV3>(42, {"TensorArrayReadV3", 56}, true),
        row<OpsTensorArrayScatterV3>(43, {"TensorArrayScatterV3", 57}, true),
        row<OpsTensorArraySizeV3>(44, {"TensorArraySizeV3", 58}, true),
        row<OpsTensorArrayGatherV3>(45, {"TensorArrayGatherV3", 59}, true),
    };
    return rows;
}

}  // namespace velkor::v100::ops
