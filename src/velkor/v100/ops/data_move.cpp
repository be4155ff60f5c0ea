// Data movement: Pad (one padded copy per plane), Tile (vector copies, or a view of its input),
// ReverseV2 and Select (one MCU command each), ListDiff (compile time only) and the space/batch
// reshuffles (shape only).
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velkor/common/checked.h"
#include "velkor/common/error.h"
#include "velkor/v100/ops/arith.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/data_move.h"
#include "velkor/v100/ops/family_rows.h"
#include "velkor/v100/ops/notes.h"

namespace velkor::v100::ops {

namespace {

// The compile-time values of a prepared input, row-major.
std::vector<double> values_of(const OpsBase& op) {
    const std::optional<tf::Tensor>& value = op.value();
    if (!value) bug("{} is prepared but holds no value", op.name());
    return value->to_doubles();
}

int64_t float_bytes(const OpsBase& op, const Shape& shape) {
    return mul_or_fail(get_shape_num(shape), op.ctx().settings.FLOAT_SIZE, op.name());
}

// How Pad sees its data: the four pads of each plane and the planes [n, c, h, w] the padded
// copy walks.
struct PadPlan {
    int64_t top = 0, bottom = 0, left = 0, right = 0;
    Shape input_shape;
};

// The plan of data of shape `d` padded by the (before, after) amounts `pairs`, whose rank the
// caller has checked to be 1 to 4. At rank 4 the NCHW reading wins whenever it fits.
PadPlan pad_plan(const std::string& name, const Shape& d, const std::vector<int64_t>& pairs) {
    const auto b = [&](size_t k) { return pairs[2 * k]; };
    const auto a = [&](size_t k) { return pairs[2 * k + 1]; };
    const auto s = [&](size_t k) { return b(k) + a(k); };
    switch (d.size()) {
        case 1: return {0, 0, b(0), a(0), {1, 1, 1, d[0]}};
        case 2: return {b(0), a(0), b(1), a(1), {1, 1, d[0], d[1]}};
        case 3:
            if (s(0) != 0) error("{} Pad 3D only support pad dim[1,2]", name);
            return {b(1), a(1), b(2), a(2), {1, d[0], d[1], d[2]}};
        default:
            if (s(0) == 0 && s(1) == 0) return {b(2), a(2), b(3), a(3), {d[0], d[1], d[2], d[3]}};
            // NHWC: a plane row is an image row with all its channels.
            if (s(0) == 0 && s(3) == 0) return {b(1), a(1), b(2) * d[3], a(2) * d[3], {d[0], 1, d[1], d[2] * d[3]}};
            error("{} Pad 4D only support NCHW and NHWC", name);
    }
}

// The space/batch shape of `op`, whose third input `pairs_name` names.
bool reshuffle_gen_shape(OpsBase& op, bool space_to_batch, const char* pairs_name, std::optional<Shape>& shape,
                         int64_t& size) {
    if (op._input_op_no_exe()) return true;
    if (!op._input_op_shape_prepared()) return false;
    const auto& inputs = op.input_ops();
    if (static_cast<int64_t>(inputs.size()) != op.input_num()) error("{} {} input_ops error!", op.name(), op.type());
    const OpsBase& block_op = *inputs[1];
    const OpsBase& pairs_op = *inputs[2];
    const bool known = block_op.content_prepared() && pairs_op.content_prepared();
    const kit::opkit::ReshuffleOperands operands{*inputs[0]->shape(),
                                                  known,
                                                  *block_op.shape(),
                                                  *pairs_op.shape(),
                                                  known ? values_of(block_op) : std::vector<double>{},
                                                  known ? values_of(pairs_op) : std::vector<double>{}};
    shape = kit::opkit::reshuffle_shape(op, space_to_batch, operands, pairs_name, true);
    size = area_bytes(op, *shape, fmt::format("block_shape and {} give the shape", pairs_name));
    return true;
}

[[noreturn]] void reshuffle_not_supported(const OpsBase& op) { error("{} calculation is not supported.", op.type()); }

}  // namespace

// ---- Pad -----------------------------------------------------------------------------------

const OpTraits OpsPad::TRAITS{"Pad", 2, Device::Npu, notes::SECOND_KNOWN};
OpsPad::OpsPad(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsPadBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    resident_mem_ = true;
}

std::vector<int64_t> OpsPad::pad_pairs() const {
    std::vector<int64_t> pairs;
    const std::vector<double> values = values_of(*input_ops_[1]);
    for (double v : values) {
        // The message of the other op layer's Pad.
        if (!std::isfinite(v) || v < 0)
            error("{} Pad paddings [{}] must not be negative", name_, fmt::join(values, ", "));
        const std::optional<int64_t> pad = integral_value(v);
        if (!pad) error("{} Pad paddings [{}]: {} does not fit a 64-bit size", name_, fmt::join(values, ", "), v);
        pairs.push_back(*pad);
    }
    return pairs;
}

bool OpsPad::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} Pad input_ops error!", name_);
    const OpsBase& data_op = *input_ops_[0];
    const OpsBase& paddings_op = *input_ops_[1];
    const Shape& pad_shape = *paddings_op.shape();
    if (!paddings_op.content_prepared() || pad_shape.size() != 2 || pad_shape[1] != 2)
        error("{} Pad input op1 must be prepared!", name_);
    const Shape& data_shape = *data_op.shape();
    if (static_cast<int64_t>(data_shape.size()) != pad_shape[0]) error("{} Pad input_ops[1] error!", name_);
    if (pad_shape[0] < 1 || pad_shape[0] > 4)
        error("{} Pad input_ops[1].shape[0] is {}, but only supports 1-4D", name_, pad_shape[0]);
    const std::vector<int64_t> pairs = pad_pairs();
    Shape shape;
    for (size_t k = 0; k < data_shape.size(); ++k) {
        const std::optional<int64_t> before = checked_add(pairs[2 * k], data_shape[k]);
        const std::optional<int64_t> padded = before ? checked_add(*before, pairs[2 * k + 1]) : std::nullopt;
        if (!padded)
            error("{} Pad paddings [{}]: dimension {} of {} padded does not fit a 64-bit size", name_, fmt::join(pairs, ", "), k, shape_text(data_shape));
        shape.push_back(*padded);
    }
    size_ = area_bytes(*this, shape, fmt::format("paddings [{}] give the shape", fmt::join(pairs, ", ")));
    // Within a data area, the plan's sums and products are small.
    const PadPlan plan = pad_plan(name_, data_shape, pairs);
    pad_top_ = plan.top, pad_bottom_ = plan.bottom, pad_left_ = plan.left, pad_right_ = plan.right;
    shape_ = std::move(shape);
    return true;
}

void OpsPad::prepare_content() {}

void OpsPad::_calc_common_addr(bool need_append) {
    refuse_empty_output();
    const AddrTriple addr = _get_addr();
    const OpsBase& data_op = *input_ops_.at(0);
    const PadPlan plan = pad_plan(name_, *data_op.shape(), pad_pairs());
    // The border is never written: Pad's block is resident, written only by Pad, and the data
    // areas are zero at load.
    const AddrDict addr_dict{data_op.addr_para().cpu_type, data_op.addr_para().cpu_offs, addr_para_.cpu_type,
                             addr.cpu_offs, size_};
    const int64_t npu_size = _padding_copy(addr_dict, addr.npu_offs, plan.input_shape, need_append);
    const int64_t cpu_size = size_;
    addr_para_.record(addr.cpu_offs, -1, addr.npu_offs, cpu_size, 0, npu_size);
    _set_addr(cpu_size, 0, npu_size, addr.common_offs);
}

// ---- Tile ----------------------------------------------------------------------------------

const OpTraits OpsTile::TRAITS{"Tile", 2, Device::Npu, notes::SECOND_KNOWN};
OpsTile::OpsTile(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    resident_mem_ = false;
}

bool OpsTile::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} Tile input_ops error!", name_);
    OpsBase* input_op = input_ops_[0];
    const OpsBase& multiplies_op = *input_ops_[1];
    if (!multiplies_op.content_prepared()) error("{} the indices of Tile must be prepared!", name_);
    const std::vector<double> multiples = values_of(multiplies_op);
    bool view = false;
    if (!input_op->content_prepared()) {
        const auto larger_than_1_ctr = std::count_if(multiples.begin(), multiples.end(), [](double m) { return m > 1; });
        if (larger_than_1_ctr > 1) error("{} Tile only supports one dim tiling", name_);
        view = larger_than_1_ctr == 0;
    }
    const Shape& data_shape = *input_op->shape();
    if (multiplies_op.shape()->size() != 1 || multiples.size() != data_shape.size())
        error("{} shape of Tile input[1] error!", name_);
    Shape shape = data_shape;
    for (size_t k = 0; k < shape.size(); ++k) {
        // A multiple below 1 would leave no elements, or fewer than a view shares.
        if (!(multiples[k] >= 1) || !std::isfinite(multiples[k]))
            error("{} Tile multiple {} of axis {} must be at least 1", name_, multiples[k], k);
        const std::optional<int64_t> multiple = integral_value(multiples[k]);
        const std::optional<int64_t> tiled = multiple ? checked_mul(shape[k], *multiple) : std::nullopt;
        if (!tiled)
            error("{} Tile multiple {} of axis {} of the shape {} gives more than a 64-bit size", name_, multiples[k], k,
                  shape_text(data_shape));
        shape[k] = *tiled;
    }
    size_ = area_bytes(*this, shape, fmt::format("multiples [{}] give the shape", fmt::join(multiples, ", ")));
    if (view) {
        device_ = Device::Ignore;
        // Its readers read the input's block, which must live as long as they do.
        if (ref_op_ != input_op) reference_register(input_op);
    }
    shape_ = std::move(shape);
    return true;
}

void OpsTile::prepare_content() {
    if (_input_op_no_exe() || !input_content_prepared(input_ops_)) return;
    const OpsBase& input_op = *input_ops_[0];
    const OpsBase& multiplies_op = *input_ops_[1];
    const tf::DataType element_type =
        input_op.value() && tf::is_integer_dtype(input_op.value()->dtype()) ? tf::DT_INT64 : tf::DT_DOUBLE;
    std::vector<int64_t> multiples;
    // gen_shape took each multiple as an integer of a shape within a data area.
    for (double m : values_of(multiplies_op)) multiples.push_back(static_cast<int64_t>(m));
    const kit::opkit::KernelFold fold(name_, "Tile", attrs_, element_type);
    const tf::Tensor multiplies =
        tf::Tensor::from_int64s(tf::DT_INT64, *multiplies_op.shape(), multiples);
    set_value(fold.run({fold.tensor(*input_op.shape(), values_of(input_op)), multiplies}).at(0));
    _update_prepared_info();
}

void OpsTile::_calc_common_addr(bool need_append) {
    const OpsBase& input_op = *input_ops_.at(0);
    const AddrPara& input_addr = input_op.addr_para();
    if (device_ == Device::Ignore) {
        addr_para_.record(input_addr.cpu_offs, -1, -1, input_addr.cpu_size, 0, 0);
        addr_para_.set_cpu_type(input_addr.cpu_type);
        return;
    }
    refuse_empty_output();
    const AddrTriple addr = _get_addr();
    const int64_t cpu_size = size_;
    const Shape& data_shape = *input_op.shape();
    const std::vector<double> multiples = values_of(*input_ops_[1]);
    // The tiled axis; with no multiple above 1 (a model output of a view) one whole copy.
    const auto first = std::find_if(multiples.begin(), multiples.end(), [](double m) { return m > 1; });
    const size_t copy_index = first == multiples.end() ? 0 : static_cast<size_t>(first - multiples.begin());
    const int64_t copy_ctr = first == multiples.end() ? 1 : static_cast<int64_t>(*first);
    const Shape copy_batch_shape(data_shape.begin(), data_shape.begin() + static_cast<std::ptrdiff_t>(copy_index));
    const int64_t copy_batch = get_shape_num(copy_batch_shape);
    const int64_t src_one_batch_num =
        get_shape_num(Shape(data_shape.begin() + static_cast<std::ptrdiff_t>(copy_index), data_shape.end()));
    const int64_t dst_one_batch_num =
        get_shape_num(Shape(shape_->begin() + static_cast<std::ptrdiff_t>(copy_index), shape_->end()));
    const int64_t float_size = ctx().settings.FLOAT_SIZE;
    int64_t npu_size = 0;
    bool append = need_append;
    for (int64_t i = 0; i < copy_batch; ++i) {
        for (int64_t j = 0; j < copy_ctr; ++j) {
            const CmdVector src{input_addr.cpu_type, input_addr.cpu_offs + i * src_one_batch_num * float_size,
                                src_one_batch_num, nullptr};
            const CmdVector dst{addr_para_.cpu_type,
                                addr.cpu_offs + (i * dst_one_batch_num + j * src_one_batch_num) * float_size,
                                src_one_batch_num, nullptr};
            npu_size += image().zudnn_vector_copy(src, dst, {addr.npu_offs + npu_size, append, &tail_cmd_offset_});
            append = true;
        }
    }
    addr_para_.record(addr.cpu_offs, -1, addr.npu_offs, size_, 0, npu_size);
    _set_addr(cpu_size, 0, npu_size, addr.common_offs);
}

// ---- ReverseV2 -----------------------------------------------------------------------------

const OpTraits OpsReverseV2::TRAITS{"ReverseV2", 2, Device::Npu, ""};
OpsReverseV2::OpsReverseV2(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    resident_mem_ = false;
}

bool OpsReverseV2::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} ReverseV2 input_ops error!", name_);
    const OpsBase& data_op = *input_ops_[0];
    const OpsBase& axis_op = *input_ops_[1];
    if (!axis_op.content_prepared()) error("{} the axis of ReverseV2 must be prepared!", name_);
    if (get_shape_num(*axis_op.shape()) != 1)
        error("{} the shape num of ReverseV2 axis larger than 1 is not supported", name_);
    const auto rank = static_cast<int64_t>(data_op.shape()->size());
    const std::vector<double> axis = values_of(axis_op);
    // The firmware reverses one existing dimension; an empty axis list is no such dimension.
    if (axis.size() != 1 || !(axis[0] >= -static_cast<double>(rank) && axis[0] < static_cast<double>(rank)))
        error("{} ReverseV2 axis {} is outside the rank {} of its data", name_,
              axis.empty() ? std::string("[]") : fmt::format("{}", axis[0]), rank);
    shape_ = *data_op.shape();
    size_ = float_bytes(*this, *shape_);
    return true;
}

void OpsReverseV2::prepare_content() {
    if (_input_op_no_exe() || !input_content_prepared(input_ops_)) return;
    const OpsBase& data_op = *input_ops_[0];
    const OpsBase& axis_op = *input_ops_[1];
    // Reversal moves elements only: integers stay integers.
    const tf::DataType element_type =
        data_op.value() && tf::is_integer_dtype(data_op.value()->dtype()) ? tf::DT_INT64 : tf::DT_DOUBLE;
    const kit::opkit::KernelFold fold(name_, "ReverseV2", attrs_, element_type);
    std::vector<int64_t> axes;
    for (double a : values_of(axis_op)) axes.push_back(static_cast<int64_t>(a));
    const tf::Tensor axis = tf::Tensor::from_int64s(tf::DT_INT64, *axis_op.shape(), axes);
    set_value(fold.run({fold.tensor(*data_op.shape(), values_of(data_op)), axis}).at(0));
    _update_prepared_info();
}

void OpsReverseV2::_calc_common_addr(bool need_append) { _calc_mcu_addr(need_append); }

// ---- Select --------------------------------------------------------------------------------

const OpTraits OpsSelect::TRAITS{"Select", 3, Device::Cpu, ""};
OpsSelect::OpsSelect(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    resident_mem_ = false;
}

bool OpsSelect::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} Select input_ops error!", name_);
    if (*input_ops_[0]->shape() != Shape{1}) error("{} Select cond input only support shape [1] now !", name_);
    const Shape& x_shape = *input_ops_[1]->shape();
    const Shape& y_shape = *input_ops_[2]->shape();
    // The routine copies one whole operand: both must fill the output.
    if (x_shape != y_shape)
        error("{} Select x of shape {} and y of shape {} differ", name_, shape_text(x_shape), shape_text(y_shape));
    shape_ = x_shape;
    size_ = float_bytes(*this, *shape_);
    return true;
}

void OpsSelect::_calc_common_addr(bool need_append) { _calc_mcu_addr(need_append); }

// ---- ListDiff ------------------------------------------------------------------------------

const OpTraits OpsListDiff::TRAITS{"ListDiff", 2, Device::Cpu, notes::COMPILE_TIME_ONLY};
OpsListDiff::OpsListDiff(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsListDiff::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} ListDiff input_ops error!", name_);
    // Only the fold knows how many values are kept.
    shape_.reset();
    size_ = 0;
    return true;
}

// Without both inputs known there is no fold, so no shape and no command.
void OpsListDiff::refuse_unshaped() const { error("{} ListDiff input must be prepared", name_); }

void OpsListDiff::_calc_common_addr(bool) { refuse_unshaped(); }

void OpsListDiff::prepare_content() {
    if (_input_op_no_exe() || !input_content_prepared(input_ops_)) return;
    std::vector<tf::Tensor> inputs;
    for (const OpsBase* input : input_ops_) {
        std::vector<int64_t> ints;
        for (double v : values_of(*input)) {
            if (!std::isfinite(v)) error("{} ListDiff input {} holds {}, which is no integer", name_, input->name(), v);
            ints.push_back(static_cast<int64_t>(v));
        }
        inputs.push_back(tf::Tensor::from_int64s(tf::DT_INT32, *input->shape(), ints));
    }
    const kit::opkit::KernelFold fold(name_, "ListDiff", attrs_, tf::DT_INT32);
    const std::vector<double> kept = fold.run(inputs).at(0).to_doubles();
    const Shape shape{static_cast<int64_t>(kept.size())};
    set_value(tf::Tensor::from_doubles(tf::DT_DOUBLE, shape, kept));
    _update_prepared_info();
    shape_ = shape;
    size_ = float_bytes(*this, shape);
}

// ---- SpaceToBatchND and BatchToSpaceND -----------------------------------------------------

const OpTraits OpsSpaceToBatchND::TRAITS{"SpaceToBatchND", 3, Device::Cpu, notes::SECOND_THIRD_KNOWN};
OpsSpaceToBatchND::OpsSpaceToBatchND(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsSpaceToBatchND::gen_shape() { return reshuffle_gen_shape(*this, true, "paddings", shape_, size_); }

void OpsSpaceToBatchND::_calc_common_addr(bool) { reshuffle_not_supported(*this); }

void OpsSpaceToBatchND::prepare_content() {
    if (!_input_op_no_exe() && input_content_prepared(input_ops_)) reshuffle_not_supported(*this);
}

const OpTraits OpsBatchToSpaceND::TRAITS{"BatchToSpaceND", 3, Device::Cpu, notes::SECOND_THIRD_KNOWN};
OpsBatchToSpaceND::OpsBatchToSpaceND(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsBatchToSpaceND::gen_shape() { return reshuffle_gen_shape(*this, false, "crops", shape_, size_); }

void OpsBatchToSpaceND::_calc_common_addr(bool) { reshuffle_not_supported(*this); }

void OpsBatchToSpaceND::prepare_content() {
    if (!_input_op_no_exe() && input_content_prepared(input_ops_)) reshuffle_not_supported(*this);
}

// ---- Registration -------------------------------------------------------------------------

FamilyRows data_move_rows() {
    static constexpr PlacedRow rows[] = {
        row<OpsPad>(53, {"Pad", 67}, true),
        row<OpsTile>(85, {"Tile", 97}, true),
        row<OpsReverseV2>(90, {"ReverseV2", 101}, true),
        row<OpsSelect>(92, {"Select", 103}, true),
        row<OpsListDiff>(93, {"ListDiff", 104}, true),
        row<OpsSpaceToBatchND>(95, {"SpaceToBatchND", 108}, true),
        row<OpsBatchToSpaceND>(96, {"BatchToSpaceND", 109}, true),
    };
    return rows;
}

}  // namespace velkor::v100::ops
