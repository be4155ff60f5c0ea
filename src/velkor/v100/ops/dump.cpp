// The op dump: one block per op, as printing an op or a device group shows it.
#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "velkor/common/shown.h"
#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

namespace {

constexpr std::string_view SEPARATOR = "========================================================================\n";
// A value with more entries than this shows its first ones and '...'.
constexpr int64_t SHOWN_ENTRIES = 5;

std::string bool_text(bool value) { return value ? "True" : "False"; }

// The text of each element, as the host language writes it.
class ElementTexts {
public:
    explicit ElementTexts(const tf::Tensor& tensor) : tensor_(tensor), dtype_(tf::base_dtype(tensor.dtype())) {
        if (dtype_ == tf::DT_STRING || dtype_ == tf::DT_BOOL) return;
        if (tf::is_float_dtype(dtype_)) {
            doubles_ = tensor.to_doubles();
            // A single-precision element shows its own shortest digits, not those of its double.
            if (dtype_ != tf::DT_DOUBLE)
                for (double& x : doubles_)
                    if (std::isfinite(x)) x = std::strtod(fmt::format("{}", static_cast<float>(x)).c_str(), nullptr);
        }
        else
            ints_ = tensor.to_int64s();
    }
    std::string operator()(int64_t i) const {
        const auto at = static_cast<size_t>(i);
        if (dtype_ == tf::DT_STRING) return "'" + model_name_text(tensor_.strings()[at]) + "'";
        if (dtype_ == tf::DT_BOOL) return bool_text(tensor_.view<bool>()[at]);
        return tf::is_float_dtype(dtype_) ? float_text(doubles_[at]) : std::to_string(ints_[at]);
    }

private:
    const tf::Tensor& tensor_;
    tf::DataType dtype_;
    std::vector<double> doubles_;
    std::vector<int64_t> ints_;
};

// The entries from element `first` on, nested as the dimensions from `dim` on; the outermost
// list cut after SHOWN_ENTRIES entries when `shorten`.
std::string nested_text(const ElementTexts& element, const Shape& shape, size_t dim, int64_t first, bool shorten) {
    if (dim == shape.size()) return element(first);
    int64_t stride = 1;
    for (size_t d = dim + 1; d < shape.size(); ++d) stride *= shape[d];
    const int64_t count = shape[dim];
    const int64_t shown = shorten && count > SHOWN_ENTRIES ? SHOWN_ENTRIES : count;
    std::string text = "[";
    for (int64_t i = 0; i < shown; ++i) {
        if (i) text += ", ";
        text += nested_text(element, shape, dim + 1, first + i * stride, false);
    }
    if (shown < count) text += ", '...'";
    return text + "]";
}

// The value as the dump shows it: nested lists by its shape, the outermost cut after five
// entries.
std::string value_text(const std::optional<tf::Tensor>& value) {
    if (!value) return "None";
    return nested_text(ElementTexts(*value), value->shape(), 0, 0, true);
}

std::string op_list_text(const std::vector<OpsBase*>& ops) {
    std::string text;
    for (const OpsBase* op : ops) text += fmt::format("\n      {:<4} {}", op->op_id(), model_name(op->name()));
    return text;
}

}  // namespace

std::string OpsBase::str() const {
    const std::string inputs = op_list_text(input_ops_);
    const std::string outputs = op_list_text(output_ops_);
    std::string text(SEPARATOR);
    text += fmt::format("name: {:<4} {}\n", _index(), model_name(name_));
    text += fmt::format("type: {:<4} {:<12} io_type: {:<8} exe: {:<8} prepared: {} res_mem: {}\n",
                        type_id_ ? std::to_string(*type_id_) : "None", model_name_text(type_), io_type_name(io_type_),
                        exe_info_name(exe_info_), bool_text(content_prepared_), bool_text(resident_mem_));
    text += fmt::format("shape: {:<16} device: {:<9} value: {}\n", shape_ ? shape_text(*shape_) : "None",
                        device_name(device_), value_text(value_));
    if (ref_op_) text += fmt::format("ref_op: {} {}\n", model_name(ref_op_->name()), ref_op_->op_id());
    text += "input:" + inputs + "\noutput:" + outputs + "\n";
    if (!priv_attr_.empty()) {
        text += "attr: ";
        for (uint32_t word : priv_attr_) text += fmt::format("0x{:x}, ", word);
        text += "\n";
    }
    if (!extra_info_.empty()) text += "extra_info: " + extra_info_ + "\n";
    const AddrPara& a = addr_para_;
    text += fmt::format("cpu_offs:  0x{:<8x}     common_offs:  0x{:<8x}     npu_offs:  0x{:<8x}\n", a.cpu_offs,
                        a.common_offs, a.npu_offs);
    text += fmt::format("cpu_size:  0x{:<8x}     common_size:  0x{:<8x}     npu_size:  0x{:<8x}\n", a.cpu_size,
                        a.common_size, a.npu_size);
    text += fmt::format("cpu_type:    {:<8}     tail_offset:  0x{:<8x}     next_npu:  0x{:<8x}\n", a.cpu_type,
                        tail_cmd_offset_, next_cmd_offset_);
    text += fmt::format("exp_offs:  0x{:<8x}     expand_size:  0x{:<8x}\n", patch_cmd_offset_, patch_cmd_size_);
    text += SEPARATOR;
    return text;
}

}  // namespace velkor::v100::ops
