// Reductions split into down-sample units: Sum, All, Any, Mean, Max, Min and Prod. A reduction
// is a chain of two-dimensional block-reduce steps over alternating groups of kept and reduced
// axes; a listed one divides each step's input by its block size first.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/family_rows.h"
#include "velkor/v100/ops/notes.h"
#include "velkor/v100/ops/reduce.h"

namespace velkor::v100::ops {

namespace {

// The product of entries `from` to `to` inclusive; an empty range is 1.
int64_t prod(const Shape& shape, int64_t from, int64_t to) {
    int64_t product = 1;
    for (int64_t k = std::max<int64_t>(from, 0); k <= to; ++k) product *= shape[static_cast<size_t>(k)];
    return product;
}

// The largest count a command's row, column or length field holds.
constexpr int64_t kMaxCommandCount = std::numeric_limits<uint32_t>::max();

}  // namespace

MergedShape simplify_shape(const Shape& raw_shape, const std::vector<int64_t>& raw_indices) {
    MergedShape merged;
    int64_t last_indice = -1;
    for (int64_t index = 0; index < static_cast<int64_t>(raw_shape.size()); ++index) {
        const int64_t size = raw_shape[static_cast<size_t>(index)];
        if (std::find(raw_indices.begin(), raw_indices.end(), index) != raw_indices.end()) {
            if (last_indice == -1 || last_indice + 1 != index) {
                merged.data_shape.push_back(size);
                merged.indices.push_back(static_cast<int64_t>(merged.data_shape.size()) - 1);
            } else {
                merged.data_shape.back() *= size;
            }
            last_indice = index;
        } else if (last_indice + 1 == index) {
            merged.data_shape.push_back(size);
        } else {
            merged.data_shape.back() *= size;
        }
    }
    return merged;
}

CalcStep get_calc_shape(const Shape& shape, const std::vector<int64_t>& indices, int64_t limit) {
    if (indices.empty()) bug("get_calc_shape of a reduction over no axis");
    const auto n = static_cast<int64_t>(shape.size());
    const int64_t i = indices.back();
    CalcStep step;
    // Case A: the last two reduced groups, with the kept group between them, in one step.
    if (indices.size() >= 2 && i == n - 1) {
        const int64_t j = indices[indices.size() - 2];
        step.in_width = prod(shape, n - 2, n - 1);
        step.in_height = prod(shape, 0, j);
        step.out_width = shape[static_cast<size_t>(n - 2)];
        step.out_height = prod(shape, 0, j - 1);
        if (step.out_width != 0 && step.in_width / step.out_width <= limit) {
            step.new_shape = shape;
            step.new_shape[static_cast<size_t>(i)] = 1;
            step.new_shape[static_cast<size_t>(j)] = 1;
            step.new_indices.assign(indices.begin(), indices.end() - 2);
            step.is_last_out = step.new_indices.empty() ? 1 : 0;
            return step;
        }
    } else if (i == n - 1 && shape[static_cast<size_t>(n - 1)] <= limit) {
        // Case B: the last group within each row.
        step.in_width = shape[static_cast<size_t>(n - 1)];
        step.in_height = prod(shape, 0, n - 2);
        step.out_width = 1;
        step.out_height = step.in_height;
        step.new_shape = shape;
        step.new_indices.assign(indices.begin(), indices.end() - 1);
        step.is_last_out = 1;
        return step;
    }
    // Case C: the last reduced group within each column.
    step.in_width = prod(shape, i + 1, n - 1);
    step.in_height = prod(shape, 0, i);
    step.out_width = step.in_width;
    step.out_height = prod(shape, 0, i - 1);
    step.new_shape = shape;
    step.new_shape[static_cast<size_t>(i)] = 1;
    step.new_indices.assign(indices.begin(), indices.end() - 1);
    step.is_last_out = step.new_indices.empty() ? 1 : 0;
    return step;
}

std::vector<CalcStep> reduce_steps(const Shape& raw_shape, const std::vector<int64_t>& raw_indices, int64_t limit) {
    MergedShape merged = simplify_shape(raw_shape, raw_indices);
    std::vector<CalcStep> steps;
    for (int64_t last = 0; last == 0;) {
        CalcStep step = get_calc_shape(merged.data_shape, merged.indices, limit);
        merged = {step.new_shape, step.new_indices};
        last = step.is_last_out;
        steps.push_back(std::move(step));
    }
    return steps;
}

void OpsReduce::read_keep_dims() {
    try {
        keep_dims_ = attr_bool(*this, "keep_dims");
    } catch (const std::exception& e) {
        print_parse_error(e);
    }
}

std::vector<int64_t> OpsReduce::axes() const {
    return opkit::reduce_axes(name_, input_ops_.at(1)->value()->to_doubles(), *input_ops_.at(0)->shape());
}

bool OpsReduce::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (input_ops_.size() != 2) error("{} Reduce input_ops error!", name_);
    if (!input_ops_[1]->content_prepared() || !input_ops_[1]->value()) error("{} Reduce input_ops[1] error!", name_);
    const std::vector<int64_t> reduced = axes();
    const Shape& data = *input_ops_[0]->shape();
    Shape shape;
    for (int64_t k = 0; k < static_cast<int64_t>(data.size()); ++k) {
        const bool gone = std::binary_search(reduced.begin(), reduced.end(), k);
        if (!gone) shape.push_back(data[static_cast<size_t>(k)]);
        else if (keep_dims_.value_or(false)) shape.push_back(1);
    }
    shape_ = std::move(shape);
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

void OpsReduce::prepare_content() {
    if (_input_op_no_exe() || !input_content_prepared(input_ops_)) return;
    const OpsBase* data = input_ops_[0];
    if (!data->value()) return;
    tf::Tensor folded = opkit::reduce_fold(type_, *data->value(), axes());
    // keep_dims changes no element order: the value takes the op's own shape.
    set_value(tf::Tensor::from_doubles(folded.dtype(), *shape_, folded.to_doubles()));
    _update_prepared_info();
}

void OpsReduce::_calc_common_addr(bool need_append) {
    div_first_ = ctx().settings.MEAN_SHRINK_OPS.contains(name_) && type_ == "Mean";
    using Builder = int64_t (NativeImage::*)(const nativebridge::CmdMatrix&, const nativebridge::CmdMatrix&, const CmdContent&);
    Builder calc_func = nullptr;
    if (type_ == "Mean") calc_func = div_first_ ? &NativeImage::zudnn_sum : &NativeImage::zudnn_mean;
    else if (type_ == "Sum") calc_func = &NativeImage::zudnn_sum;
    else if (type_ == "Max" || type_ == "Any") calc_func = &NativeImage::zudnn_max;
    else if (type_ == "Min" || type_ == "All") calc_func = &NativeImage::zudnn_min;
    else bug("Reduce operators do not support the {} operation!", type_);

    // Everything that can refuse the reduction does so before anything is booked or written.
    const OpsBase* data = input_ops_.at(0);
    const Shape& raw_data_shape = *data->shape();
    const std::vector<int64_t> raw_indices = axes();
    if (raw_indices.empty()) error("{} Reduce over no axis: nothing to reduce on the NPU", name_);
    if (tf::num_elements(raw_data_shape) == 0)
        error("{} Reduce input {} has a dimension of size 0", name_, shape_text(raw_data_shape));
    const std::vector<CalcStep> steps = reduce_steps(raw_data_shape, raw_indices);
    const int64_t float_size = ctx().settings.FLOAT_SIZE;
    int64_t total_common_size = 0;
    for (const CalcStep& step : steps) {
        const int64_t in_num = step.in_width * step.in_height;
        if (step.in_height > kMaxCommandCount || step.in_width > kMaxCommandCount || (div_first_ && in_num > kMaxCommandCount))
            error("{} Reduce step of {} x {} elements exceeds the command fields", name_, step.in_height, step.in_width);
        if (div_first_) total_common_size += in_num * float_size;
        if (!step.is_last_out) total_common_size += step.out_height * step.out_width * float_size;
    }

    const AddrTriple addr = _get_addr(total_common_size);
    int64_t cpu_size = 0, common_size = 0, npu_size = 0;
    int64_t indata_type = data->addr_para().cpu_type, indata_addr = data->addr_para().cpu_offs;
    for (const CalcStep& step : steps) {
        const int64_t in_num = step.in_width * step.in_height;
        const int64_t out_num = step.out_width * step.out_height;
        if (div_first_) {
            const int64_t destination = addr.common_offs + common_size;
            npu_size += image().zudnn_divscalar(CmdVector{indata_type, indata_addr, in_num, nullptr},
                                                static_cast<double>(in_num / out_num),
                                                CmdVector{CPU_COMMON_ADDR, destination, in_num, nullptr},
                                                CmdContent{addr.npu_offs + npu_size, need_append, &tail_cmd_offset_});
            need_append = true;
            indata_type = CPU_COMMON_ADDR;
            indata_addr = destination;
            common_size += in_num * float_size;
        }
        int64_t outdata_type = CPU_COMMON_ADDR, outdata_addr = addr.common_offs + common_size;
        if (step.is_last_out) {
            outdata_type = addr_para_.cpu_type;
            outdata_addr = addr.cpu_offs;
            cpu_size = out_num * float_size;
        } else {
            common_size += out_num * float_size;
        }
        npu_size += (image().*calc_func)(
            nativebridge::CmdMatrix{indata_type, indata_addr, step.in_height, step.in_width, nullptr},
            nativebridge::CmdMatrix{outdata_type, outdata_addr, step.out_height, step.out_width, nullptr},
            CmdContent{addr.npu_offs + npu_size, need_append, &tail_cmd_offset_});
        need_append = true;
        indata_type = outdata_type;
        indata_addr = outdata_addr;
    }
    if (cpu_size != size_) bug("Reduce {} error", name_);
    addr_para_.record(addr.cpu_offs, addr.common_offs, addr.npu_offs, cpu_size, common_size, npu_size);
    _set_addr(cpu_size, common_size, npu_size, addr.common_offs);
}

template <> const OpTraits OpsSum::TRAITS{"Sum", 2, Device::Cpu, notes::DIMS_KNOWN};
template <> const OpTraits OpsAll::TRAITS{"All", 2, Device::Npu, notes::SECOND_KNOWN};
template <> const OpTraits OpsAny::TRAITS{"Any", 2, Device::Npu, notes::SECOND_KNOWN};
template <> const OpTraits OpsMean::TRAITS{"Mean", 2, Device::Npu, notes::SECOND_KNOWN};
template <> const OpTraits OpsMax::TRAITS{"Max", 2, Device::Npu, notes::SECOND_KNOWN};
template <> const OpTraits OpsMin::TRAITS{"Min", 2, Device::Npu, notes::SECOND_KNOWN};

const OpTraits OpsProd::TRAITS{"Prod", 2, Device::Cpu, notes::COMPILE_TIME_ONLY};
OpsProd::OpsProd(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsReduce(TRAITS, std::move(name), std::move(attrs), ctx) {
    _parse_attrs();
}
void OpsProd::_parse_attrs() { read_keep_dims(); }
void OpsProd::_calc_common_addr(bool) { error("{} Prod input value must be preared", name_); }

// ---- Registration -------------------------------------------------------------------------

FamilyRows reduce_rows() {
    static constexpr PlacedRow rows[] = {
        row<OpsSum>(32, {"Sum", 42}, true),
        row<OpsMean>(59, {"Mean", 72}, true),
        row<OpsProd>(71, {"Prod", 82}, true),
        row<OpsMax>(74, {"Max", 85}, true),
        row<OpsMin>(75, {"Min", 86}, true),
        row<OpsAll>(86, {"All", 98}, true),
        row<OpsAny>(87, {"Any", 99}, true),
    };
    return rows;
}

}  // namespace velkor::v100::ops
