// OpsSliceBase with Slice and StridedSlice: bounds, views of contiguous runs, folding, and one
// strided copy pass per cut dimension through the scratch block.
#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v150/layerset/concat.h"
#include "velkor/v150/layerset/data_move.h"
#include "velkor/v150/layerset/family_rows.h"

namespace velkor::v150::layerset {

namespace {

int64_t count_range(const Shape& shape, size_t from, size_t to) {
    return get_shape_num(Shape(shape.begin() + static_cast<std::ptrdiff_t>(from), shape.begin() + static_cast<std::ptrdiff_t>(to)));
}

}  // namespace

OpsSliceBase::OpsSliceBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx)
    : OpsBase(traits, std::move(name), std::move(attrs), ctx) {}

int64_t OpsSliceBase::get_strided_len(const Shape&, const std::vector<int64_t>& begin, const std::vector<int64_t>& end,
                                      const std::vector<int64_t>& stride, size_t x) {
    return opkit::strided_len(begin, end, stride, x);
}

std::vector<int64_t> OpsSliceBase::transform_to_positive_index(const std::vector<int64_t>& value, const Shape& shape) {
    std::vector<int64_t> new_value;
    for (size_t i = 0; i < value.size(); ++i) new_value.push_back(value[i] < 0 ? shape.at(i) + value[i] : value[i]);
    return new_value;
}

Shape OpsSliceBase::sliced_shape() const {
    const Shape& in_shape = *input_ops_[0]->shape();
    Shape sliced;
    for (size_t i = 0; i < begin_.size(); ++i) sliced.push_back(get_strided_len(in_shape, begin_, end_, stride_, i));
    return sliced;
}

void OpsSliceBase::plan_slice(const Shape& sliced) {
    OpsBase& data_op = *input_ops_[0];
    const Shape& in_shape = *data_op.shape();
    std::vector<int64_t> axis;
    for (size_t i = 0; i < sliced.size(); ++i)
        if (in_shape[i] != sliced[i] || stride_[i] != 1) axis.push_back(static_cast<int64_t>(i));
    axis_.insert(axis_.end(), axis.begin(), axis.end());
    // A constant is folded, never viewed.
    if (data_op.is_content_prepared()) return;
    if (std::find(sliced.begin(), sliced.end(), 0) != sliced.end())
        error("{} {} selects no element of {} of shape {}", name_, type_, data_op.name(),
                                shape_text(in_shape));
    if (axis.empty()) {
        refer_to(&data_op, RefMode::OptiValueRef, 0);
        return;
    }
    if (axis.size() > 1) return;
    // One cut dimension a read with stride 1, and nothing but single elements before it: the
    // output is one run of the data.
    const auto a = static_cast<size_t>(axis[0]);
    if (stride_[a] != 1 || (a != 0 && count_range(sliced, 0, a) != 1)) return;
    const int64_t num = count_range(sliced, a + 1, sliced.size());
    refer_to(&data_op, RefMode::OptiValueRef, begin_[a] * num * element_bytes(*this));
}

void OpsSliceBase::acquire_tmp_size(const EncoderContext&) {
    Shape out_shape = *input_ops_[0]->shape();
    tmp_size = 0;
    for (size_t i = 0; i < axis_.size(); ++i) {
        const Shape in_shape = out_shape;
        const auto x = static_cast<size_t>(axis_[i]);
        out_shape[x] = get_strided_len(in_shape, begin_, end_, stride_, x);
        if (i + 1 < axis_.size()) tmp_size += tensor_bytes(*this, out_shape);
    }
}

void OpsSliceBase::write_op_cmd(const EncoderContext& ctx) {
    if (is_content_prepared_ || ref_mode == RefMode::OptiValueRef) return;
    for (int64_t v : stride_)
        if (v != 1) error("{} only supports stride 1 but {}", name_, shape_text(stride_));
    const OpsBase& data_op = *input_ops_[0];
    int64_t cmd_offset = 0, in_tmp_offset = 0, out_tmp_offset = 0;
    Shape out_shape = *data_op.shape();
    CmdAttrs cmd_attrs;
    for (size_t i = 0; i < axis_.size(); ++i) {
        const auto x = static_cast<size_t>(axis_[i]);
        const Shape in_shape = out_shape;
        out_shape[x] = get_strided_len(in_shape, begin_, end_, stride_, x);
        const int64_t width = x != 0 ? count_range(out_shape, 0, x) : 1;
        const int64_t input_channel = count_range(in_shape, x, in_shape.size());
        const int64_t output_channel = count_range(out_shape, x, out_shape.size());
        cmd_attrs.set("shape", Shape{1, width, output_channel});
        cmd_attrs.set("data_channel_bias_width", input_channel);
        cmd_attrs.set("data_width_bias_width", int64_t{1});
        cmd_attrs.set("out_channel_bias_width", output_channel);
        cmd_attrs.set("out_width_bias_width", int64_t{1});
        const int64_t num = x + 1 < out_shape.size() ? count_range(out_shape, x + 1, out_shape.size()) : 1;
        // Pass 0 reads the data in their format; later passes read this op's own intermediates.
        const OpsBase& source = i == 0 ? data_op : *this;
        const int64_t stride_offset = begin_[x] * num * element_bytes(source);
        if (i == 0) {
            cmd_attrs.set("data_addr", data_relative_addr(*this, data_op, stride_offset));
        } else {
            cmd_attrs.set("data_addr", tmp_relative_addr(*this, in_tmp_offset + stride_offset));
            in_tmp_offset += tensor_bytes(*this, in_shape);
        }
        if (i + 1 == axis_.size()) {
            cmd_attrs.set("out_addr", data_relative_addr(*this, *this));
        } else {
            cmd_attrs.set("out_addr", tmp_relative_addr(*this, out_tmp_offset));
            out_tmp_offset += tensor_bytes(*this, out_shape);
        }
        cmd_attrs.set("cmd_addr", cmd_relative_addr(*this, cmd_offset));
        set_copy_formats(cmd_attrs, source, *this);
        cmd_offset += append_cmds(*this, gen_op_cmd_for(*this, CmdKind::Copy, cmd_attrs, ctx));
    }
}

const OpTraits OpsSlice::TRAITS{"Slice", 3, Device::Npu, NOTE_DIMS_AT_COMPILE_TIME};
OpsSlice::OpsSlice(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsSliceBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsSlice::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    cmd_op = CmdKind::Copy;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_)
        error("{} Slice input_ops error!", name_);
    if (!input_ops_[1]->is_content_prepared() || !input_ops_[2]->is_content_prepared())
        error("{} Slice input op1 - op2 must be prepared!", name_);
    const Shape& data_shape = *input_ops_[0]->shape();
    const std::vector<int64_t> raw_begin = int_value(*this, *input_ops_[1]);
    std::vector<int64_t> size = int_value(*this, *input_ops_[2]);
    const auto refuse = [&] {
        return Error(fmt::format("[ERROR] {} Slice window begin {} size {} does not fit data of shape {}", name_,
                                 shape_text(raw_begin), shape_text(size), shape_text(data_shape)));
    };
    if (raw_begin.size() != data_shape.size() || size.size() != data_shape.size()) throw refuse();
    const std::vector<int64_t> begin = transform_to_positive_index(raw_begin, data_shape);
    std::vector<int64_t> end(size.size());
    for (size_t i = 0; i < data_shape.size(); ++i) {
        if (begin[i] < 0 || begin[i] > data_shape[i] || size[i] < -1) throw refuse();
        if (size[i] == -1) size[i] = data_shape[i] - begin[i];
        end[i] = begin[i] + size[i];
        if (end[i] > data_shape[i]) throw refuse();
    }
    begin_ = begin;
    end_ = end;
    stride_.assign(data_shape.size(), 1);
    size_ = tensor_bytes(*this, size);
    shape_ = size;
    plan_slice(*shape_);
    return true;
}

void OpsSlice::prepare_content() {
    if (!input_content_prepared(input_ops_)) return;
    const auto ints = [](const std::vector<int64_t>& v) {
        return tf::Tensor::from_int64s(tf::DT_INT64, {static_cast<int64_t>(v.size())}, v);
    };
    set_value(fold_node(*this, "Slice", {value_tensor(*input_ops_[0]), ints(begin_), ints(*shape_)}));
    update_prepared_info();
}

const OpTraits OpsStridedSlice::TRAITS{"StridedSlice", 4, Device::Npu, NOTE_DIMS_AT_COMPILE_TIME};
OpsStridedSlice::OpsStridedSlice(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsSliceBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    begin_mask_ = attr_int(*this, "begin_mask", 0);
    end_mask_ = attr_int(*this, "end_mask", 0);
    ellipsis_mask_ = attr_int(*this, "ellipsis_mask", 0);
    new_axis_mask_ = attr_int(*this, "new_axis_mask", 0);
    shrink_axis_mask_ = attr_int(*this, "shrink_axis_mask", 0);
    if (ellipsis_mask_ != 0 && new_axis_mask_ != 0)
        error("{} StridedSlic ellipsis_mask and new_axis_mask can not be set at the same time",
                                name_);
}

DenseSlice OpsStridedSlice::_transform_mask(const Shape& data_shape, const std::vector<int64_t>& begin,
                                            const std::vector<int64_t>& end, const std::vector<int64_t>& stride) const {
    return opkit::dense_slice(name_, {begin_mask_, end_mask_, ellipsis_mask_, new_axis_mask_, shrink_axis_mask_},
                              data_shape, begin, end, stride);
}

bool OpsStridedSlice::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    cmd_op = CmdKind::Copy;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_)
        error("{} StridedSlice input_ops error!", name_);
    for (size_t i = 1; i < 4; ++i)
        if (!input_ops_[i]->is_content_prepared())
            error("{} StridedSlice input op1 - op3 must be prepared!", name_);
    const Shape& data_shape = *input_ops_[0]->shape();
    const DenseSlice dense = _transform_mask(data_shape, int_value(*this, *input_ops_[1]),
                                             int_value(*this, *input_ops_[2]), int_value(*this, *input_ops_[3]));
    begin_ = dense.begin;
    end_ = dense.end;
    stride_ = dense.stride;
    no_shrink_new_shape_ = sliced_shape();
    Shape shape;
    for (int64_t g : dense.fshape_indices) {
        if (g == DenseSlice::NEW_AXIS) shape.push_back(1);
        else if (g != DenseSlice::SHRUNK) shape.push_back(no_shrink_new_shape_[static_cast<size_t>(g)]);
    }
    size_ = tensor_bytes(*this, shape);
    shape_ = std::move(shape);
    plan_slice(no_shrink_new_shape_);
    return true;
}

void OpsStridedSlice::prepare_content() {
    if (!input_content_prepared(input_ops_)) return;
    // The node's own entries and masks, as TensorFlow reads them.
    set_value(fold_node(*this, "StridedSlice",
                        {value_tensor(*input_ops_[0]), index_tensor(*this, *input_ops_[1]),
                         index_tensor(*this, *input_ops_[2]), index_tensor(*this, *input_ops_[3])},
                        attrs_));
    update_prepared_info();
}

// The op-type table's rows of this family.
FamilyRows slice_rows() {
    static constexpr OpsMapRow rows[] = {
        row<OpsStridedSlice>("StridedSlice", true),
        row<OpsSlice>("Slice", true),
    };
    return rows;
}

}  // namespace velkor::v150::layerset
