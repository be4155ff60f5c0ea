// The op dump text: one block per op.
#include <cstdlib>

#include <fmt/format.h>

#include "velkor/common/shown.h"
#include "velkor/v150/layerset/ops_base.h"

namespace velkor::v150::layerset {

namespace {

const char* const SEPARATOR = "========================================================================\n";

// Lower-case hex without leading zeros, a minus sign before a negative's magnitude, left
// aligned in 8 characters.
std::string hex8(int64_t number) { return fmt::format("{:<8x}", number); }

const char* truth(bool flag) { return flag ? "True" : "False"; }

// The first five numbers of a value of `count` numbers as a list, and '...' when it holds more.
std::string value_text(const Value& head, size_t count) {
    std::string text = "[";
    for (size_t i = 0; i < head.size(); ++i) {
        if (i) text += ", ";
        text += float_text(head[i]);
    }
    if (count > 5) text += ", '...'";
    return text + "]";
}

std::string links_text(const std::vector<OpsBase*>& ops) {
    std::string text;
    for (const OpsBase* op : ops) text += fmt::format("\n      {:<4} {}", op->uid(), model_name(op->name()));
    return text;
}

}  // namespace

std::string OpsBase::str() const {
    const std::optional<Shape>& own_or_target_shape = shape();
    std::string text = SEPARATOR;
    text += fmt::format("name: {:<4} {}  ref_mode: {}\n", uid_, model_name(name_), static_cast<int>(ref_mode));
    text += fmt::format("type:  {:<12} io_type: {:<9} prepared: {} res_mem: {}\n", model_name_text(type_),
                        memplan::io_type_name(io_type_), truth(is_content_prepared_), truth(is_resident_));
    text += fmt::format("shape: {:<12} device: {:<9} value: {}\n",
                        own_or_target_shape ? shape_text(*own_or_target_shape) : "None", device_name(device_),
                        values_ && values_->store ? value_text(values_->store->head(kDumpedValues), values_->count()) : "None");
    text += "input:" + links_text(input_ops_) + "\noutput:" + links_text(output_ops_) + "\n";
    if (!extra_info_.empty()) text += "extra_info: " + extra_info_ + "\n";
    text += "data_addr:    0x" + hex8(data_addr) + "     tmp_addr:  0x" + hex8(tmp_addr) + "     cmd_addr:  0x" +
            hex8(cmd_addr) + "\n";
    text += "data_size:    0x" + hex8(size()) + "     tmp_size:  0x" + hex8(tmp_size) + "     cmd_size:  0x" +
            hex8(static_cast<int64_t>(cmd.size()) * v180::numkit::UINT_SIZE) + "\n";
    text += "weights_num:  0x" + hex8(get_weights_num()) + "     flops:  0x" + hex8(get_flops()) + "\n";
    return text + SEPARATOR;
}

}  // namespace velkor::v150::layerset
