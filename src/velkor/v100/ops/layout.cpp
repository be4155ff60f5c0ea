// Rank, Range and Cast at compile time; Reshape, Squeeze and ExpandDims as views of their input;
// Transpose omitted, copied or on the MCU; Unpack as a view or one MCU command, with its
// per-output ops.
#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velkor/common/error.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/family_rows.h"
#include "velkor/v100/ops/layout.h"
#include "velkor/v100/ops/notes.h"
#include "velkor/v100/ops/shape_values.h"

namespace velkor::v100::ops {

namespace {

// The common end of the three views: the output is the referenced op's buffer, as its record
// stands. A folded view whose target wrote no data of its own (its readers embed it) has none.
void take_over_record(OpsBase& view, bool at_run_time) {
    const OpsBase* target = view.ref_op();
    if (!target) bug("{} ({}) is a view of no op", view.name(), view.type());
    if (!at_run_time && target->addr_para().cpu_offs == -1) {
        view.addr_para().record(-1, -1, -1, 0, 0, 0);
        return;
    }
    record_view(view, *target, 0, target->addr_para().cpu_size);
}

// The referenced op's size, which a view answers for its own.
int64_t referenced_size(const OpsBase& view) {
    if (!view.ref_op()) bug("{} ({}) asks the size of a view of no op", view.name(), view.type());
    return view.ref_op()->size();
}

// Input 0's value in the view's shape: the elements keep their order.
tf::Tensor view_value(const OpsBase& view) { return shaped_value(view, *view.input_ops()[0]).reshaped(*view.shape()); }

}  // namespace

// ---- Rank, Range --------------------------------------------------------------------------

const OpTraits OpsRank::TRAITS{"Rank", 1, Device::Ignore, notes::COMPILE_TIME_ONLY};
OpsRank::OpsRank(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsRank::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} Rank input_ops error!", name_);
    shape_ = Shape{};
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

void OpsRank::prepare_content() {
    if (_input_op_no_exe()) return;
    set_value(tf::Tensor::from_int64s(tf::DT_INT32, {}, {static_cast<int64_t>(input_ops_[0]->shape()->size())}));
    _update_prepared_info();
}

void OpsRank::_calc_common_addr(bool) {}

const OpTraits OpsRange::TRAITS{"Range", 3, Device::Ignore, notes::COMPILE_TIME_ONLY};
OpsRange::OpsRange(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsRange::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} Range input_ops error!", name_);
    if (!input_content_prepared(input_ops_)) error("{} Range input_ops type error!", name_);
    for (const OpsBase* input : input_ops_)
        if (!input->shape()->empty()) error("{} Range input_ops shape error!", name_);
    // Computed in the start's element type, as TensorFlow's Range does.
    const tf::DataType dtype = known_value(*this, *input_ops_[0]).dtype();
    std::vector<tf::Tensor> bounds;
    std::vector<double> numbers;
    for (const OpsBase* input : input_ops_) {
        numbers.push_back(known_value(*this, *input).to_doubles().at(0));
        bounds.push_back(tf::Tensor::from_doubles(dtype, {}, {numbers.back()}));
    }
    const double start = bounds[0].to_doubles()[0], limit = bounds[1].to_doubles()[0], delta = bounds[2].to_doubles()[0];
    if (delta == 0) error("{} Range delta must not be 0", name_);
    // A start past the limit in the direction of delta gives no element.
    const bool empty = delta > 0 ? start >= limit : start <= limit;
    const std::string what = fmt::format("start {}, limit {} and delta {} give the shape", start, limit, delta);
    if (!empty) {
        // Sized before the fold builds it: a range past a data area is refused unbuilt.
        const double count = std::ceil(std::abs((limit - start) / delta));
        area_bytes(*this, {count < 0x1p62 ? static_cast<int64_t>(count) : int64_t{1} << 62}, what);
    }
    tf::Tensor value = empty ? tf::Tensor(dtype, {0}) : fold_kernel(*this, "Range", bounds, dtype).at(0);
    shape_ = value.shape();
    size_ = area_bytes(*this, *shape_, what);
    set_value(std::move(value));
    return true;
}

void OpsRange::prepare_content() {
    if (_input_op_no_exe()) return;
    _update_prepared_info();
}

void OpsRange::_calc_common_addr(bool) {}

// ---- Reshape, Squeeze, ExpandDims -----------------------------------------------------------

bool OpsViewBase::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} {} input_ops error!", name_, type_);
    Shape shape = view_shape();
    use_ref_ = false;
    view_of(*this, input_ops_[0]);
    shape_ = std::move(shape);
    size_ = 0;
    return true;
}

int64_t OpsViewBase::size() const { return referenced_size(*this); }

void OpsViewBase::prepare_content() {
    if (_input_op_no_exe() || !input_content_prepared(input_ops_)) return;
    set_value(view_value(*this));
    _update_prepared_info();
}

void OpsViewBase::_calc_prepared_addr() { take_over_record(*this, false); }
void OpsViewBase::_calc_common_addr(bool) { take_over_record(*this, true); }

const OpTraits OpsReshape::TRAITS{"Reshape", 2, Device::Ignore, notes::SECOND_KNOWN};
OpsReshape::OpsReshape(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsViewBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

Shape OpsReshape::view_shape() {
    if (!input_ops_[1]->content_prepared()) error("{} Reshape input_ops type error!", name_);
    return opkit::reshape_shape(*input_ops_[0]->shape(), int_values(*this, *input_ops_[1]), name_);
}

const OpTraits OpsSqueeze::TRAITS{"Squeeze", 1, Device::Ignore, ""};
OpsSqueeze::OpsSqueeze(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsViewBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    _parse_attrs();
}

void OpsSqueeze::_parse_attrs() { squeeze_dims_ = attr_ints(*this, "squeeze_dims", std::vector<int64_t>{}); }

Shape OpsSqueeze::view_shape() {
    const Shape& in = *input_ops_[0]->shape();
    std::vector<bool> dropped(in.size(), squeeze_dims_.empty());
    if (squeeze_dims_.empty()) {
        for (size_t i = 0; i < in.size(); ++i) dropped[i] = in[i] == 1;
    } else {
        for (int64_t axis : squeeze_dims_) {
            const auto at = static_cast<size_t>(normalized_axis(*this, axis, static_cast<int64_t>(in.size())));
            if (in[at] != 1) error("{} Squeeze shape must be equal to 1!", name_);
            dropped[at] = true;
        }
    }
    Shape shape;
    for (size_t i = 0; i < in.size(); ++i)
        if (!dropped[i]) shape.push_back(in[i]);
    return shape;
}

const OpTraits OpsExpandDims::TRAITS{"ExpandDims", 2, Device::Ignore, notes::SECOND_KNOWN};
OpsExpandDims::OpsExpandDims(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsViewBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

Shape OpsExpandDims::view_shape() {
    if (!input_ops_[1]->content_prepared()) error("{} ExpandDims input_ops type error!", name_);
    const std::vector<int64_t> axis = int_values(*this, *input_ops_[1]);
    if (axis.size() != 1) error("{} ExpandDims input_ops error!", name_);
    Shape shape = *input_ops_[0]->shape();
    const auto rank = static_cast<int64_t>(shape.size());
    const int64_t at = axis[0] >= 0 ? axis[0] : rank + 1 + axis[0];
    if (at < 0 || at > rank) error("{} ExpandDims axis {} is out of range for rank {}", name_, axis[0], rank);
    shape.insert(shape.begin() + at, 1);
    return shape;
}

// ---- Cast -----------------------------------------------------------------------------------

const OpTraits OpsCast::TRAITS{"Cast", 1, Device::Cpu, notes::COMPILE_TIME_ONLY};
OpsCast::OpsCast(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    _parse_attrs();
}

void OpsCast::_parse_attrs() { dst_format_ = attr_type(*this, "DstT"); }

bool OpsCast::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} Cast input_ops error!", name_);
    shape_ = *input_ops_[0]->shape();
    size_ = input_ops_[0]->size();
    return true;
}

void OpsCast::prepare_content() {
    if (_input_op_no_exe()) return;
    if (!input_content_prepared(input_ops_)) error("{} Cast input value must be prepared", name_);
    const tf::Tensor data = shaped_value(*this, *input_ops_[0]);
    set_value(fold_kernel(*this, "Cast", {data}, data.dtype()).at(0));
    _update_prepared_info();
}

void OpsCast::_calc_common_addr(bool) {}

// ---- Transpose ------------------------------------------------------------------------------

const OpTraits OpsTranspose::TRAITS{"Transpose", 2, Device::Cpu, notes::SECOND_KNOWN};
OpsTranspose::OpsTranspose(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    resident_mem_ = false;
}

std::vector<int64_t> OpsTranspose::perm() const { return int_values(*this, *input_ops_.at(1)); }

bool OpsTranspose::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} Transpose input_ops error!", name_);
    const Shape& in = *input_ops_[0]->shape();
    if (!input_ops_[1]->content_prepared() || known_value(*this, *input_ops_[1]).num_elements() != static_cast<int64_t>(in.size()))
        error("{} Transpose input op1 must be prepared!", name_);
    const std::vector<int64_t> p = perm();
    std::vector<int64_t> sorted = p;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i)
        if (sorted[i] != static_cast<int64_t>(i))
            error("{} Transpose perm {} is no permutation of the {} dimensions", name_, shape_text(p), in.size());
    Shape shape;
    for (int64_t axis : p) shape.push_back(in[static_cast<size_t>(axis)]);
    shape_ = std::move(shape);
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

void OpsTranspose::prepare_content() {
    if (_input_op_no_exe() || !input_content_prepared(input_ops_)) return;
    const tf::Tensor data = shaped_value(*this, *input_ops_[0]);
    set_value(fold_kernel(*this, "Transpose", {data, index_tensor(perm())}, data.dtype()).at(0));
    _update_prepared_info();
}

bool OpsTranspose::keeps_element_order() const {
    const Shape& in = *input_ops_.at(0)->shape();
    int64_t last = -1;
    for (int64_t axis : perm()) {
        if (in[static_cast<size_t>(axis)] == 1) continue;
        if (axis < last) return false;
        last = axis;
    }
    return true;
}

bool OpsTranspose::transpose_omit() {
    if (!keeps_element_order() || is_model_output(io_type_)) return false;
    OpsBase* input = input_ops_[0];
    record_view(*this, *input, 0, input->addr_para().cpu_size);
    // The input's block stays while this op's readers run.
    view_of(*this, input);
    return true;
}

TransposeByDs OpsTranspose::transpose_by_ds(bool need_append) {
    const std::vector<int64_t> p = perm();
    const auto perm_num = static_cast<int64_t>(p.size());
    const Shape& in = *input_ops_[0]->shape();
    const Shape& out = *shape_;
    const auto at = [&](int64_t i) { return p[static_cast<size_t>(i)]; };

    int64_t start = -1;
    for (int64_t i = 0; i < perm_num && start == -1; ++i)
        if (at(i) != i) start = i;
    int64_t stop = -1;
    for (int64_t i = 0; i < perm_num && stop == -1; ++i) {
        const int64_t index = perm_num - i - 1;
        if (in[static_cast<size_t>(index)] != 1 || at(index) != index) stop = index + 1;
    }
    if (start == stop) bug("Transpose error: {}", shape_text(p));
    int64_t cross_num = 0, cross_dim = 0;
    for (int64_t i = start; i + 1 < stop; ++i)
        if (at(i) > at(i + 1)) {
            ++cross_num;
            cross_dim = i;
        }
    if (cross_num != 1) return {};
    // The copies describe one exchange of two adjacent blocks of axes, [p, q) before
    // [start, p), the axes from q on in place; any other order goes to the MCU whole.
    const int64_t first_run = cross_dim - start + 1;
    const int64_t block_p = at(start), block_q = block_p + first_run;
    for (int64_t t = 0; t < first_run; ++t)
        if (at(start + t) != block_p + t) return {};
    for (int64_t t = 0; t < block_p - start; ++t)
        if (at(cross_dim + 1 + t) != start + t) return {};
    for (int64_t i = block_q; i < stop; ++i)
        if (at(i) != i) return {};

    const int64_t ctr = start > 0 ? shape_num_between(out, 0, start) : 1;
    int64_t row = shape_num_between(out, cross_dim + 1, stop);
    const int64_t col = shape_num_between(out, start, cross_dim + 1);
    if (at(stop - 1) != stop - 1) return {false, {ctr, row, col}};

    int64_t one_step_copy_num = 1;
    for (int64_t index = stop - 1; index >= 0 && at(index) == index; --index)
        one_step_copy_num *= out[static_cast<size_t>(index)];
    row /= one_step_copy_num;
    // Short blocks are worth at most 100 commands.
    if (one_step_copy_num < 10 && row * col * ctr > 100) return {};

    const OpsBase& input = *input_ops_[0];
    const AddrTriple addr = _get_addr();
    const int64_t F = ctx().settings.FLOAT_SIZE;
    const int64_t one_ctr_num = get_shape_num(out) / ctr;
    const int64_t in_one_row_num = one_ctr_num / row;
    const int64_t out_one_row_num = one_step_copy_num * row;
    const int64_t one_col_num = one_step_copy_num;
    int64_t total_npu_size = 0;
    int64_t append = need_append;
    for (int64_t i = 0; i < ctr; ++i)
        for (int64_t j = 0; j < row; ++j)
            for (int64_t k = 0; k < col; ++k) {
                const CmdMatrix src{input.addr_para().cpu_type,
                                    input.addr_para().cpu_offs + (i * one_ctr_num + j * in_one_row_num + k * one_col_num) * F,
                                    1, one_col_num};
                const CmdMatrix dst{addr_para_.cpu_type,
                                    addr.cpu_offs + (i * one_ctr_num + j * one_col_num + k * out_one_row_num) * F, 1,
                                    one_col_num};
                total_npu_size += image().zudnn_matrix_copy(
                    src, dst, 0, 0, {addr.npu_offs + total_npu_size, append, &tail_cmd_offset_});
                append = 1;
            }
    addr_para_.record(addr.cpu_offs, -1, addr.npu_offs, size_, 0, total_npu_size);
    _set_addr(size_, 0, total_npu_size, addr.common_offs);
    return {true, {}};
}

void OpsTranspose::_calc_common_addr(bool need_append) {
    if (transpose_omit()) {
        device_ = Device::Ignore;
        return;
    }
    refuse_empty_output();
    if (keeps_element_order()) {
        // A model output whose elements keep their order: one copy into the output area.
        const OpsBase& input = *input_ops_[0];
        const AddrTriple addr = _get_addr();
        const int64_t count = get_shape_num(*shape_);
        const int64_t npu_size =
            image().zudnn_vector_copy({input.addr_para().cpu_type, input.addr_para().cpu_offs, count},
                                      {addr_para_.cpu_type, addr.cpu_offs, count},
                                      {addr.npu_offs, need_append, &tail_cmd_offset_});
        addr_para_.record(addr.cpu_offs, -1, addr.npu_offs, size_, 0, npu_size);
        _set_addr(size_, 0, npu_size, addr.common_offs);
        device_ = Device::Npu;
        return;
    }
    const TransposeByDs by_ds = transpose_by_ds(need_append);
    if (by_ds.done) {
        device_ = Device::Npu;
        return;
    }
    priv_attr_ = {0, 0, 0, 0};
    if (!by_ds.two_dims_transpose_args.empty()) {
        priv_attr_[0] = 1;
        for (size_t i = 0; i < 3; ++i) priv_attr_[i + 1] = static_cast<uint32_t>(by_ds.two_dims_transpose_args[i]);
    }
    _calc_mcu_addr(need_append);
}

// ---- Unpack ---------------------------------------------------------------------------------

const OpTraits OpsUnpack::TRAITS{"Unpack", 1, Device::Cpu, ""};
OpsUnpack::OpsUnpack(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    _parse_attrs();
    gg_expand_factory_ = &OpsMapRow::create<OpsUnpack_1>;
    resident_mem_ = false;
}

// One output per unpacked tensor; the attribute's own checks come when the op reads its attributes.
int64_t OpsUnpack::output_num() const { return std::max<int64_t>(1, attr_int(*this, "num", 1)); }

void OpsUnpack::_parse_attrs() {
    dim_ = attr_int(*this, "axis", 0);
    num_ = attr_int(*this, "num");
}

bool OpsUnpack::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} Unpack input_ops error!", name_);
    Shape shape = *input_ops_[0]->shape();
    // The MCU routine and the view test read the axis counted from the front.
    dim_ = normalized_axis(*this, dim_, static_cast<int64_t>(shape.size()));
    if (shape[static_cast<size_t>(dim_)] != num_) error("{} Unpack attr error", name_);
    shape.erase(shape.begin() + dim_);
    shape.insert(shape.begin(), num_);
    if (shape_num_between(shape, 0, dim_) == 1) {
        optimize_ = true;
        device_ = Device::Npu;
        view_of(*this, input_ops_[0]);
    }
    shape_ = std::move(shape);
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

void OpsUnpack::prepare_content() {
    if (_input_op_no_exe() || !input_content_prepared(input_ops_)) return;
    const tf::Tensor data = shaped_value(*this, *input_ops_[0]);
    std::string bytes;
    for (const tf::Tensor& part : fold_kernel(*this, "Unpack", {data}, data.dtype())) bytes += part.bytes();
    set_value(tf::Tensor::from_bytes(data.dtype(), *shape_, std::move(bytes)));
    _update_prepared_info();
}

void OpsUnpack::_calc_common_addr(bool need_append) {
    if (optimize_) {
        record_view(*this, *input_ops_[0], 0, size_);
        return;
    }
    refuse_empty_output();
    priv_attr_ = {static_cast<uint32_t>(dim_), static_cast<uint32_t>(num_)};
    _calc_mcu_addr(need_append);
}

template <> const OpTraits OpsUnpack_1::TRAITS{"Unpack_1", 1, Device::Npu, ""};

template <>
bool OpsUnpack_1::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) bug("Unpack_1 input_ops error!");
    const auto* unpack = dynamic_cast<const OpsUnpack*>(input_ops_[0]);
    if (!unpack) bug("{} reads {}, which is no Unpack", name_, input_ops_[0]->name());
    if (aux() >= unpack->num())
        error("{} Unpack_1 reads output {} of {}, which has {}", name_, aux(), unpack->name(), unpack->num());
    const Shape& stacked = *unpack->shape();
    shape_ = Shape(stacked.begin() + 1, stacked.end());
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    // The Unpack's block stays while this op's readers run.
    view_of(*this, input_ops_[0]);
    return true;
}

// ---- Registration -------------------------------------------------------------------------

FamilyRows layout_rows() {
    static constexpr PlacedRow rows[] = {
        row<OpsRank>(27, {"Rank", 37}, true),
        row<OpsRange>(28, {"Range", 38}, true),
        row<OpsReshape>(29, {"Reshape", 39}, true),
        row<OpsCast>(33, {"Cast", 47}, true),
        row<OpsSqueeze>(34, {"Squeeze", 48}, true),
        row<OpsExpandDims>(60, {"ExpandDims", 73}, true),
        row<OpsUnpack>(62, {"Unpack", 75}, true),
        row<OpsTranspose>(64, {"Transpose", 10016}, true),
    };
    return rows;
}

}  // namespace velkor::v100::ops
