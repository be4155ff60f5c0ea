// OpsReduceBase: keep_dims, the settled axes and the merged view, folding with the reference
// evaluator's kernels, FLOPs, the NPU's limits, and the chain of reduce passes through the
// scratch block; OpsSum and OpsMean.
#include <algorithm>
#include <cmath>
#include <tuple>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/tensor.h"
#include "velkor/v150/layerset/family_rows.h"
#include "velkor/v150/layerset/kernel_fold.h"
#include "velkor/v150/layerset/operand_formats.h"
#include "velkor/v150/layerset/reduce.h"
#include "velkor/v180/costcount.h"

namespace velkor::v150::layerset {

namespace {

// Runs of adjacent axes (ascending, each once) each become one dimension, followed by the kept
// dimensions up to the next run (or to the end). Returns the merged shape and the positions of
// the merged runs in it, in ascending order.
std::pair<Shape, std::vector<int64_t>> merge_shape(const Shape& origin_shape, const std::vector<int64_t>& axes) {
    auto product = [&](int64_t begin, int64_t end) {
        return get_shape_num(Shape(origin_shape.begin() + begin, origin_shape.begin() + end));
    };
    Shape new_shape(origin_shape.begin(), origin_shape.begin() + axes.front());
    std::vector<int64_t> new_indices;
    const auto rank = static_cast<int64_t>(origin_shape.size());
    for (size_t i = 0; i < axes.size();) {
        size_t j = i;
        while (j + 1 < axes.size() && axes[j + 1] == axes[j] + 1) ++j;
        new_indices.push_back(static_cast<int64_t>(new_shape.size()));
        new_shape.push_back(product(axes[i], axes[j] + 1));
        const int64_t next = j + 1 < axes.size() ? axes[j + 1] : rank;
        // A product over no dimensions is 1, so the kept entry is always there.
        new_shape.push_back(axes[j] + 1 < next ? product(axes[j] + 1, next) : 1);
        i = j + 1;
    }
    return {std::move(new_shape), std::move(new_indices)};
}

// The side of a pass that lies in the scratch block.
const OpsBase* const kScratch = nullptr;
// What the scratch block holds between passes: binary16 real values, nothing to rescale, the
// form the reduce commands keep their own partial results in.
constexpr Format kScratchFormat = Format::Fp16;
constexpr double kScratchScale = 1.0;

Format side_format(const OpsBase* side) { return side ? side->format : kScratchFormat; }

// One side of a pass: the tensor of op `side` in its format and scale, or the scratch block.
double side_scale(const OpsBase& op, const OpsBase* side, const char* role, UnitSide unit_side) {
    return side ? op_unit_format_scale(op, *side, role, unit_side).second : kScratchScale;
}

}  // namespace

OpsReduceBase::OpsReduceBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx)
    : OpsBase(traits, std::move(name), std::move(attrs), ctx) {
    _parse_attrs();
    is_resident_ = false;
    cmd_op = CmdKind::Reduce;
}

const OpTraits OpsSum::TRAITS{"Sum", 2, Device::Npu, NOTE_DIMS_AT_COMPILE_TIME};
OpsSum::OpsSum(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsReduceBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsMean::TRAITS{"Mean", 2, Device::Npu, NOTE_DIMS_AT_COMPILE_TIME};
OpsMean::OpsMean(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsReduceBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

// Without the attribute the reduced axes are removed, as TensorFlow's default does.
void OpsReduceBase::_parse_attrs() { keep_dims_ = attr_bool(*this, "keep_dims", false); }

bool OpsReduceBase::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    if (input_ops_.size() != 2) error("{} Reduce input_ops error!", name_);
    const OpsBase& indice_op = *input_ops_[1];
    if (!indice_op.is_content_prepared() || !indice_op.value())
        error("{} Reduce input_ops[1] error!", name_);
    const Shape& data_shape = *input_ops_[0]->shape();
    if (data_shape.size() > 4)
        error("{} Reduce shape {} error, dim num greater than 4 is not supported", name_,
                                shape_text(data_shape));

    const auto rank = static_cast<int64_t>(data_shape.size());
    axes_ = opkit::reduce_axes(name_, *indice_op.value(), data_shape);

    Shape shape;
    for (int64_t k = 0; k < rank; ++k) {
        const bool reduced = std::binary_search(axes_.begin(), axes_.end(), k);
        if (!reduced)
            shape.push_back(data_shape[k]);
        else if (keep_dims_)
            shape.push_back(1);
    }
    shape_ = std::move(shape);
    size_ = shape_size();
    if (axes_.empty()) {
        reduce_shape_ = data_shape;
        reduce_indices_.clear();
    } else {
        std::tie(reduce_shape_, reduce_indices_) = merge_shape(data_shape, axes_);
        std::reverse(reduce_indices_.begin(), reduce_indices_.end());
    }
    if (!input_ops_[0]->is_content_prepared()) check_npu_limits();
    return true;
}

std::vector<ReducePass> OpsReduceBase::reduce_passes() const {
    // The formats and scales of the chain, stated once: the first pass reads the data input in
    // its own format and scale, the last writes the op's output in the op's; every result in
    // between lies in the scratch block (kScratchFormat, kScratchScale).
    const OpsBase& data = *input_ops_.at(0);
    std::vector<ReducePass> passes;
    Shape data_shape = reduce_shape_;
    for (size_t k = 0; k < reduce_indices_.size(); ++k) {
        ReducePass pass;
        pass.data_shape = data_shape;
        pass.axis = reduce_indices_[k];
        pass.out_shape = data_shape;
        pass.out_shape[static_cast<size_t>(pass.axis)] = 1;
        pass.data_side = k == 0 ? &data : kScratch;
        pass.out_side = k + 1 == reduce_indices_.size() ? this : kScratch;
        data_shape = pass.out_shape;
        passes.push_back(std::move(pass));
    }
    return passes;
}

namespace {

CmdAttrs pass_attrs(const std::string& type, const ReducePass& pass) {
    CmdAttrs attrs;
    attrs.set("reduce_type", type);
    attrs.set("shape", pass.data_shape);
    attrs.set("axis", pass.axis);
    attrs.set("data_format", side_format(pass.data_side));
    attrs.set("out_format", side_format(pass.out_side));
    return attrs;
}

}  // namespace

std::vector<int64_t> OpsReduceBase::pass_tmp_sizes(const std::vector<ReducePass>& passes,
                                                   const EncoderContext& ctx) const {
    std::vector<int64_t> sizes;
    for (const ReducePass& pass : passes)
        sizes.push_back(get_tmp_size_for(*this, CmdKind::Reduce, pass_attrs(type_, pass), ctx));
    return sizes;
}

void OpsReduceBase::check_npu_limits() const {
    const Shape& data_shape = *input_ops_[0]->shape();
    if (std::find(data_shape.begin(), data_shape.end(), 0) != data_shape.end())
        error("{} ({}): input shape {} has a dimension of length 0; a reduction over no "
                                "elements is not supported",
                                name_, type_, shape_text(data_shape));
    const std::vector<ReducePass> passes = reduce_passes();
    for (const ReducePass& pass : passes) {
        // The divisor travels as a binary16 number: every count up to 2048 is exact.
        const int64_t count = pass.data_shape[static_cast<size_t>(pass.axis)];
        const double held = v180::numkit::scalar_float16_to_float32(v180::numkit::scalar_float32_to_float16(count));
        if (type_ == "Mean" && held != static_cast<double>(count))
            error("{} ({}): the mean over {} elements divides by a number half precision "
                                    "does not hold exactly ({})",
                                    name_, type_, count, held);
    }
    // The sizes the commands cannot hold are refused by the command module itself, with the
    // channel unit this compile's commands will be cut by.
    pass_tmp_sizes(passes, context().settings().encoder);
}

tf::Tensor OpsReduceBase::calc_reduce(const tf::Tensor& data, const std::vector<int64_t>& axis_num,
                                      const std::string& calc_type) {
    return opkit::reduce_fold(calc_type, data, axis_num);
}

void OpsReduceBase::prepare_content() {
    if (!input_content_prepared(input_ops_)) return;
    const tf::Tensor data = input_value_tensor(*this, *input_ops_[0]);
    tf::Tensor result;
    try {
        result = calc_reduce(data, axes_, type_);
    } catch (const Error& e) {
        std::string_view message = e.what();
        if (message.starts_with("[ERROR] ")) message.remove_prefix(8);
        error("{} ({}) cannot be folded: {}", name_, type_, message);
    }
    set_value(result.to_doubles());
    update_prepared_info();
}

int64_t OpsReduceBase::get_flops() const {
    return v180::costcount::flops_reduce(input_ops_.at(0)->shape().value_or(Shape{}), shape_.value_or(Shape{}),
                                         {{"axis", axes_}});
}

void OpsReduceBase::acquire_tmp_size(const EncoderContext& ctx) {
    const std::vector<ReducePass> passes = reduce_passes();
    const std::vector<int64_t> sizes = pass_tmp_sizes(passes, ctx);
    tmp_size = 0;
    for (size_t k = 0; k < passes.size(); ++k) {
        tmp_size += sizes[k];
        if (k + 1 < passes.size()) tmp_size += get_shape_num(passes[k].out_shape) * F16_SIZE;
    }
}

void OpsReduceBase::write_op_cmd(const EncoderContext& ctx) {
    if (is_content_prepared_ || ref_mode == RefMode::OptiValueRef) return;
    const OpsBase& data = *input_ops_.at(0);
    const int64_t data_address = get_relative_addr(get_addr_type(data.io_type()), data.data_addr);
    const int64_t out_address = get_relative_addr(get_addr_type(io_type_), data_addr);
    const std::vector<ReducePass> passes = reduce_passes();
    if (passes.empty()) {
        // Nothing is reduced: the output is the input, in the output's format.
        const Shape& shape = *data.shape();
        const int64_t c = shape.empty() ? 1 : shape.back();
        CmdAttrs attrs;
        attrs.set("cmd_addr", get_relative_addr(AddrRegion::Cmd, cmd_addr));
        attrs.set("data_addr", data_address);
        attrs.set("out_addr", out_address);
        set_op_unit_operand(attrs, "out", *this, *this, "output", UnitSide::Out);
        set_op_unit_operand(attrs, "data", *this, data, "data", UnitSide::In);
        attrs.set("shape", shape);
        attrs.set("data_channel_bias_width", c);
        attrs.set("out_channel_bias_width", c);
        attrs.set("data_width_bias_width", int64_t{1});
        attrs.set("out_width_bias_width", int64_t{1});
        CmdResult result = gen_op_cmd_for(*this, CmdKind::Copy, attrs, ctx);
        cmd_type = std::move(result.names);
        cmd = std::move(result.words);
        return;
    }
    const std::vector<int64_t> sizes = pass_tmp_sizes(passes, ctx);
    int64_t tmp_offset = 0;     // where the current pass's own scratch begins
    int64_t result_offset = 0;  // where the previous pass left its result
    int64_t cmd_offset = 0;
    for (size_t k = 0; k < passes.size(); ++k) {
        const ReducePass& pass = passes[k];
        CmdAttrs attrs = pass_attrs(type_, pass);
        attrs.set("data_scale", side_scale(*this, pass.data_side, "data", UnitSide::In));
        attrs.set("out_scale", side_scale(*this, pass.out_side, "output", UnitSide::Out));
        attrs.set("cmd_addr", get_relative_addr(AddrRegion::Cmd, cmd_addr + cmd_offset));
        attrs.set("tmp_addr", get_relative_addr(AddrRegion::Data, tmp_addr + tmp_offset));
        attrs.set("data_addr", k == 0 ? data_address : get_relative_addr(AddrRegion::Data, tmp_addr + result_offset));
        if (pass.out_side) {
            attrs.set("out_addr", out_address);
        } else {
            result_offset = tmp_offset + sizes[k];
            attrs.set("out_addr", get_relative_addr(AddrRegion::Data, tmp_addr + result_offset));
        }
        tmp_offset += sizes[k] + get_shape_num(pass.out_shape) * F16_SIZE;
        CmdResult result = gen_op_cmd_for(*this, CmdKind::Reduce, attrs, ctx);
        cmd_offset += static_cast<int64_t>(result.words.size()) * UINT_SIZE;
        cmd_type.insert(cmd_type.end(), result.names.begin(), result.names.end());
        cmd.insert(cmd.end(), result.words.begin(), result.words.end());
    }
}

// The op-type table's rows of this family.
FamilyRows reduce_rows() {
    static constexpr OpsMapRow rows[] = {
        row<OpsSum>("Sum", true),
        row<OpsMean>("Mean", true),
    };
    return rows;
}

}  // namespace velkor::v150::layerset
