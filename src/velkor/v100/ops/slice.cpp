// Shape and Fill at compile time; Slice and StridedSlice as one description of begin, end and
// step per axis, folded at compile time or run as a view, an MCU command or an NPU slice.
#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/family_rows.h"
#include "velkor/v100/ops/notes.h"
#include "velkor/v100/ops/shape_values.h"
#include "velkor/v100/ops/slice.h"

namespace velkor::v100::ops {

// ---- Shape, Fill ----------------------------------------------------------------------------

const OpTraits OpsShape::TRAITS{"Shape", 1, Device::Ignore, notes::COMPILE_TIME_ONLY};
OpsShape::OpsShape(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsShape::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} Shape input_ops error!", name_);
    shape_ = Shape{};
    return true;
}

void OpsShape::prepare_content() {
    if (_input_op_no_exe() || !_input_op_shape_prepared()) return;
    const Shape& in = *input_ops_[0]->shape();
    set_value(tf::Tensor::from_int64s(tf::DT_INT32, {static_cast<int64_t>(in.size())}, in));
    shape_ = Shape{static_cast<int64_t>(in.size())};
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    _update_prepared_info();
}

void OpsShape::_calc_common_addr(bool) {}

const OpTraits OpsFill::TRAITS{"Fill", 2, Device::Ignore, notes::COMPILE_TIME_ONLY};
OpsFill::OpsFill(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsFill::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} Fill input_ops error!", name_);
    if (!input_ops_[0]->content_prepared() || !input_ops_[1]->content_prepared())
        error("{} Fill input_ops type error!", name_);
    if (input_ops_[0]->shape()->size() != 1) error("{} Fill input_op0 shape error!", name_);
    const Shape& fill_shape = *input_ops_[1]->shape();
    if (!(fill_shape == Shape{1} || fill_shape.empty())) error("{} Fill input_op 1 shape error!", name_);
    const std::vector<int64_t> dims = int_values(*this, *input_ops_[0]);
    for (int64_t d : dims)
        if (d < 0) error("{} Fill dimensions {} hold a negative one", name_, shape_text(dims));
    size_ = area_bytes(*this, dims, "dimensions give the shape");
    shape_ = dims;
    return true;
}

void OpsFill::prepare_content() {
    if (_input_op_no_exe() || !input_content_prepared(input_ops_)) return;
    const tf::Tensor fill_value = known_value(*this, *input_ops_[1]).reshaped({});
    set_value(fold_kernel(*this, "Fill", {index_tensor(*shape_), fill_value}, fill_value.dtype()).at(0));
    _update_prepared_info();
}

void OpsFill::_calc_common_addr(bool) {}

// ---- The slice description: fold and emission -----------------------------------------------

void OpsSliceBase::prepare_content() {
    if (_input_op_no_exe() || !input_content_prepared(input_ops_)) return;
    const tf::Tensor data = shaped_value(*this, *input_ops_[0]);
    set_value(fold_kernel(*this, "Slice", {data, index_tensor(begin_), index_tensor(*shape_)}, data.dtype()).at(0));
    _update_prepared_info();
}

void OpsSliceBase::_calc_common_addr(bool need_append) {
    if (size_ == 0) return;
    refuse_empty_output();
    OpsBase* data_op = input_ops_.at(0);
    const auto r = static_cast<int64_t>(begin_.size());
    const int64_t F = ctx().settings.FLOAT_SIZE;

    // One run of the data in its own order: leading axes of extent 1, then one axis of stride 1,
    // then only whole axes.
    bool optimize = true;
    std::vector<int64_t> leading;  // the begins of part_1, then that of part_2
    bool part_2 = false;
    for (int64_t i = 0; i < r && optimize; ++i) {
        const auto at = static_cast<size_t>(i);
        const int64_t e = no_shrink_shape_[at];
        if (!part_2 && e == 1) {
            leading.push_back(begin_[at]);
        } else if (!part_2) {
            optimize = step_[at] == 1;
            leading.push_back(begin_[at]);
            part_2 = true;
        } else {
            optimize = e == data_shape_[at] && (e <= 1 || step_[at] >= 0);
        }
    }
    if (addr_para_.cpu_type == CPU_OUT_ADDR) optimize = false;
    if (data_op->type() == "TensorArrayReadV3" && !data_op->content_prepared()) optimize = false;
    if (optimize) {
        int64_t offset = 0;
        for (size_t d = 0; d < leading.size(); ++d)
            offset += leading[d] * shape_num_between(data_shape_, static_cast<int64_t>(d) + 1, r) * F;
        record_view(*this, *data_op, offset, size_);
        // The data's block stays while this op's readers run.
        view_of(*this, data_op);
        return;
    }

    const bool use_ds = std::none_of(step_.begin(), step_.end(), [](int64_t s) { return s < 0; });
    if (ctx().settings.SPACE_OPTIMIZATION > 0 || !use_ds || r == 0) {
        priv_attr_.clear();
        for (const auto* list : {&data_shape_, &no_shrink_shape_, &begin_, &end_, &step_})
            for (int64_t v : *list) priv_attr_.push_back(static_cast<uint32_t>(v));
        _calc_mcu_addr(need_append);
        return;
    }
    const AddrTriple addr = _get_addr();
    const auto tensor = [](int64_t kind, int64_t offs, const std::vector<int64_t>& list) {
        return CmdTensor{kind, offs, std::vector<CTYPES_INT>(list.begin(), list.end()), static_cast<int64_t>(list.size())};
    };
    const int64_t npu_size = image().zudnn_slice(
        tensor(data_op->addr_para().cpu_type, data_op->addr_para().cpu_offs, data_shape_),
        tensor(addr_para_.cpu_type, addr.cpu_offs, no_shrink_shape_), tensor(0, 0, begin_), tensor(0, 0, end_),
        tensor(0, 0, step_), {addr.npu_offs, need_append, &tail_cmd_offset_});
    addr_para_.record(addr.cpu_offs, -1, addr.npu_offs, size_, 0, npu_size);
    _set_addr(size_, 0, npu_size, addr.common_offs);
}

// ---- StridedSlice ---------------------------------------------------------------------------

const OpTraits OpsStridedSlice::TRAITS{"StridedSlice", 4, Device::Cpu, notes::DIMS_KNOWN};
OpsStridedSlice::OpsStridedSlice(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsSliceBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    _parse_attrs();
}

void OpsStridedSlice::_parse_attrs() {
    const std::pair<const char*, int64_t*> fields[] = {{"begin_mask", &masks_.begin},
                                                       {"end_mask", &masks_.end},
                                                       {"ellipsis_mask", &masks_.ellipsis},
                                                       {"new_axis_mask", &masks_.new_axis},
                                                       {"shrink_axis_mask", &masks_.shrink}};
    for (const auto& [key, field] : fields) {
        *field = attr_int(*this, key, 0);
        if (*field < 0) error("{} StridedSlice {} {} is negative", name_, key, *field);
    }
    if (masks_.ellipsis != 0 && masks_.new_axis != 0)
        error("{} StridedSlic ellipsis_mask and new_axis_mask can not be set at the same time", name_);
}

bool OpsStridedSlice::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} StridedSlice input_ops error!", name_);
    for (size_t i = 1; i < 4; ++i)
        if (!input_ops_[i]->content_prepared()) error("{} StridedSlice input op1 - op3 must be prepared!", name_);
    const Shape& data = *input_ops_[0]->shape();
    if (std::find(data.begin(), data.end(), 0) != data.end())
        error("{} StridedSlice data of shape {} has an axis of length 0", name_, shape_text(data));
    const std::vector<int64_t> begin = int_values(*this, *input_ops_[1]);
    const std::vector<int64_t> end = int_values(*this, *input_ops_[2]);
    const std::vector<int64_t> strides = int_values(*this, *input_ops_[3]);
    // A mask bit names an entry of the vectors.
    const auto entries = static_cast<int64_t>(strides.size());
    for (int64_t mask : {masks_.begin, masks_.end, masks_.ellipsis, masks_.new_axis, masks_.shrink})
        if (entries < 63 && (mask >> entries) != 0)
            error("{} StridedSlice mask {} names an entry past the {} of begin, end and strides", name_, mask, entries);
    const opkit::DenseSlice dense = opkit::dense_slice(name_, masks_, data, begin, end, strides);

    // The description on the data with its new axes in place, as the command and the MCU read it.
    begin_.clear(), end_.clear(), step_.clear(), data_shape_.clear(), no_shrink_shape_.clear();
    Shape shape;
    size_t k = 0;
    for (int64_t g : dense.fshape_indices) {
        if (g == opkit::DenseSlice::NEW_AXIS) {
            data_shape_.push_back(1), begin_.push_back(0), end_.push_back(1), step_.push_back(1);
            no_shrink_shape_.push_back(1);
            shape.push_back(1);
            continue;
        }
        data_shape_.push_back(data[k]);
        begin_.push_back(dense.begin[k]), end_.push_back(dense.end[k]), step_.push_back(dense.stride[k]);
        const int64_t len = opkit::strided_len(dense.begin, dense.end, dense.stride, k);
        ++k;
        if (g == opkit::DenseSlice::SHRUNK) {
            no_shrink_shape_.push_back(1);
            continue;
        }
        if (len <= 0) error("{} StridedSlice output shape can't be [0]", name_);
        no_shrink_shape_.push_back(len);
        shape.push_back(len);
    }
    data_op_ = input_ops_[0];
    shape_ = std::move(shape);
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

void OpsStridedSlice::prepare_content() {
    if (_input_op_no_exe() || !input_content_prepared(input_ops_)) return;
    const tf::Tensor data = shaped_value(*this, *input_ops_[0]);
    set_value(fold_kernel(*this, "StridedSlice",
                          {data, index_tensor(int_values(*this, *input_ops_[1])),
                           index_tensor(int_values(*this, *input_ops_[2])), index_tensor(int_values(*this, *input_ops_[3]))},
                          data.dtype())
                  .at(0));
    _update_prepared_info();
}

// ---- Slice ----------------------------------------------------------------------------------

const OpTraits OpsSlice::TRAITS{"Slice", 3, Device::Cpu, notes::SECOND_THIRD_KNOWN};
OpsSlice::OpsSlice(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsSliceBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsSlice::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} Slice input_ops error!", name_);
    if (!input_ops_[1]->content_prepared() || !input_ops_[2]->content_prepared())
        error("{} Slice input op1, op2 must be prepared!", name_);
    const Shape& data = *input_ops_[0]->shape();
    const auto rank = static_cast<int64_t>(data.size());
    const auto is_vector_of_rank = [&](const OpsBase* op) { return *op->shape() == Shape{rank}; };
    if (!is_vector_of_rank(input_ops_[1]) || !is_vector_of_rank(input_ops_[2]))
        error("{} Slice input op0 shape error!", name_);
    std::vector<int64_t> begin = int_values(*this, *input_ops_[1]);
    std::vector<int64_t> size = int_values(*this, *input_ops_[2]);
    std::vector<int64_t> end;
    for (size_t i = 0; i < data.size(); ++i) {
        if (begin[i] < 0) begin[i] += data[i];
        // The begin first: only within the data does the rest of the dimension have a size.
        const bool begin_inside = begin[i] >= 0 && begin[i] <= data[i];
        if (begin_inside && size[i] == -1) size[i] = data[i] - begin[i];
        if (!begin_inside || size[i] < 0 || size[i] > data[i] - begin[i])
            error("{} Slice begin {} and size {} lie outside the data of shape {}", name_,
                  shape_text(int_values(*this, *input_ops_[1])), shape_text(int_values(*this, *input_ops_[2])),
                  shape_text(data));
        end.push_back(begin[i] + size[i]);
    }
    begin_ = begin;
    end_ = end;
    step_.assign(begin.size(), 1);
    data_op_ = input_ops_[0];
    data_shape_ = data;
    shape_ = size;
    no_shrink_shape_ = size;
    size_ = get_shape_num(size) * ctx().settings.FLOAT_SIZE;
    return true;
}

// ---- Registration -------------------------------------------------------------------------

FamilyRows slice_rows() {
    static constexpr PlacedRow rows[] = {
        row<OpsShape>(16, {"Shape", 28}, true),
        row<OpsFill>(17, {"Fill", 29}, true),
        row<OpsStridedSlice>(18, {"StridedSlice", 30}, true),
        row<OpsSlice>(65, {"Slice", 46}, true),
    };
    return rows;
}

}  // namespace velkor::v100::ops
