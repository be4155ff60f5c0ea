// OpsTranspose: the permutation's plan (fold, alias, one 2-D transpose, or HWC to WHC through a
// scratch block) and its commands.
#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v150/layerset/data_move.h"
#include "velkor/v150/layerset/family_rows.h"
#include "velkor/v150/layerset/layout.h"

namespace velkor::v150::layerset {

const OpTraits OpsTranspose::TRAITS{"Transpose", 2, Device::Cpu,
                                    "第2个参数数值必须编译时确定\n"
                                    "只支持二维转置或可以当成二维转置的操作"};
OpsTranspose::OpsTranspose(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    is_resident_ = false;
}

std::vector<int64_t> OpsTranspose::permutation() const { return int_value(*this, *input_ops_[1]); }

bool OpsTranspose::transpose_omit(const std::vector<int64_t>& perm, const Shape& in_shape) {
    // Axes of extent 1 move nothing; the others must keep their order.
    std::vector<int64_t> kept;
    for (int64_t axis : perm)
        if (in_shape[static_cast<size_t>(axis)] != 1) kept.push_back(axis);
    return std::is_sorted(kept.begin(), kept.end());
}

std::optional<TransposePlan> OpsTranspose::transpose_2dim(const std::vector<int64_t>& perm, const Shape& out_shape) {
    const auto rank = static_cast<int64_t>(perm.size());
    int64_t start = -1, stop = -1;
    for (int64_t j = 0; j < rank; ++j)
        if (perm[static_cast<size_t>(j)] != j) {
            if (start < 0) start = j;
            stop = j + 1;
        }
    if (start < 0) bug("Transpose error: {}", shape_text(perm));
    int64_t cross_num = 0, cross_dim = 0;
    for (int64_t i = start; i < stop - 1; ++i)
        if (perm[static_cast<size_t>(i)] > perm[static_cast<size_t>(i) + 1]) {
            ++cross_num;
            cross_dim = i;
        }
    if (cross_num != 1) return std::nullopt;
    // Only a swap of two adjacent blocks is a matrix transpose: the span must read the input's
    // later block, then its earlier one, each in order.
    const int64_t later = stop - 1 - cross_dim;  // axes of the earlier input block
    for (int64_t i = start; i <= cross_dim; ++i)
        if (perm[static_cast<size_t>(i)] != start + later + (i - start)) return std::nullopt;
    for (int64_t i = cross_dim + 1; i < stop; ++i)
        if (perm[static_cast<size_t>(i)] != start + (i - cross_dim - 1)) return std::nullopt;
    const auto product = [&](int64_t from, int64_t to) {
        return get_shape_num(Shape(out_shape.begin() + from, out_shape.begin() + to));
    };
    const int64_t one_step_num = stop < rank ? product(stop, rank) : 1;
    if (one_step_num != 1) return std::nullopt;
    return TransposePlan{start > 0 ? product(0, start) : 1, product(cross_dim + 1, stop), product(start, cross_dim + 1), 1};
}

std::optional<TransposePlan> OpsTranspose::transpose_hwc_2_whc(const std::vector<int64_t>& perm, const Shape& in_shape,
                                                               const Shape& out_shape) {
    if (in_shape.size() == 3 && perm == std::vector<int64_t>{1, 0, 2})
        return TransposePlan{1, in_shape[0], in_shape[1], in_shape[2]};
    if (in_shape.size() == 4 && perm == std::vector<int64_t>{0, 2, 1, 3} && out_shape[0] == 1)
        return TransposePlan{1, in_shape[1], in_shape[2], in_shape[3]};
    return std::nullopt;
}

bool OpsTranspose::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    cmd_op = CmdKind::Transpose;
    if (input_ops_.size() != 2) error("{} Transpose input_ops error!", name_);
    if (!input_ops_[1]->is_content_prepared())
        error("{} Transpose input op1 must be prepared!", name_);
    const Shape& in_shape = *input_ops_[0]->shape();
    const std::vector<int64_t> perm = permutation();
    const auto rank = static_cast<int64_t>(in_shape.size());
    if (static_cast<int64_t>(perm.size()) != rank)
        error("{} Transpose input op0 value and input op1 shape mismatch!", name_);
    std::vector<int64_t> sorted = perm;
    std::sort(sorted.begin(), sorted.end());
    for (int64_t i = 0; i < rank; ++i)
        if (sorted[static_cast<size_t>(i)] != i)
            error("{} Transpose {} is not a permutation of the {} axes of its data", name_,
                                    shape_text(perm), rank);

    Shape shape;
    for (int64_t axis : perm) shape.push_back(in_shape[static_cast<size_t>(axis)]);
    size_ = tensor_bytes(*this, shape);
    shape_ = shape;
    if (input_ops_[0]->is_content_prepared()) return true;

    if (transpose_omit(perm, in_shape)) {
        refer_to(input_ops_[0], RefMode::OptiValueRef, 0);
        return true;
    }
    const auto two_dim = transpose_2dim(perm, shape);
    const auto hwc = transpose_hwc_2_whc(perm, in_shape, shape);
    if (two_dim) {
        batch_ = two_dim->batch;
        row_ = two_dim->row;
        col_ = two_dim->col;
        if (batch_ >= 256)
            error("Transpose input op0 batch {} not supported,                 batch should less than 256, op {}",
                  batch_, name_);
        return true;
    }
    if (hwc) {
        transpose_hwc_2_whc_ = true;
        batch_ = hwc->batch;
        row_ = hwc->row;
        col_ = hwc->col;
        channel_ = hwc->channel;
        if (channel_ >= 256)
            error("Transpose input op0 channel {} not supported,                 channel should less than 256, op {}",
                  channel_, name_);
        return true;
    }
    error("{} transpose {} to {} is not supported", name_, shape_text(in_shape),
                            shape_text(shape));
}

void OpsTranspose::prepare_content() {
    if (!input_content_prepared(input_ops_)) return;
    set_value(fold_node(*this, "Transpose", {value_tensor(*input_ops_[0]), index_tensor(*this, *input_ops_[1])}));
    update_prepared_info();
}

void OpsTranspose::acquire_tmp_size(const EncoderContext&) {
    if (transpose_hwc_2_whc_) tmp_size = tensor_bytes(*this, *shape_);
}

void OpsTranspose::write_op_cmd(const EncoderContext& ctx) {
    if (is_content_prepared_ || ref_mode == RefMode::OptiValueRef) return;
    const OpsBase& data_op = *input_ops_[0];
    // One command reads and writes one element format.
    if (data_op.format != format)
        error("{} (Transpose) reads {} elements of {} but holds {} elements", name_,
                                data_op.format, data_op.name(), format);
    const int64_t in = data_relative_addr(*this, data_op);
    const int64_t out = data_relative_addr(*this, *this);
    int64_t cmd_offset = 0;
    const auto transpose = [&](int64_t from, int64_t to, int64_t batch, int64_t total_row, int64_t total_col) {
        cmd_attrs_.set("data_addr", from);
        cmd_attrs_.set("out_addr", to);
        cmd_attrs_.set("cmd_addr", cmd_relative_addr(*this, cmd_offset));
        cmd_attrs_.set("batch", batch);
        cmd_attrs_.set("total_row", total_row);
        cmd_attrs_.set("total_col", total_col);
        // The command moves elements by their width and computes nothing: half-precision
        // elements move as the 16-bit ones do.
        cmd_attrs_.set("data_format", format == Format::Fp16 ? Format::Int16 : format);
        cmd_offset += append_cmds(*this, gen_op_cmd_for(*this, CmdKind::Transpose, cmd_attrs_, ctx));
    };
    if (!transpose_hwc_2_whc_) {
        transpose(in, out, batch_, row_, col_);
        return;
    }
    // H x W x C -> C x (H W) in the output, each of the C planes H x W -> W x H in the scratch
    // block, then C x (W H) -> (W H) x C back in the output.
    const int64_t tmp = tmp_relative_addr(*this, 0);
    transpose(in, out, 1, row_ * col_, channel_);
    transpose(out, tmp, channel_, row_, col_);
    transpose(tmp, out, 1, channel_, row_ * col_);
}

// The op-type table's rows of this family.
FamilyRows transpose_rows() {
    static constexpr OpsMapRow rows[] = {
        row<OpsTranspose>("Transpose", true),
    };
    return rows;
}

}  // namespace velkor::v150::layerset
