// The memory report, the op dump and the per-type statistics.
#include <algorithm>
#include <cmath>
#include <iostream>

#include <fmt/format.h>

#include "velkor/common/shown.h"
#include "velkor/kit/layerroad.h"

namespace velkor::kit::layerroad {

using v180::aliasbook::RefMode;
using v180::numkit::align_4B;

namespace {

std::string left(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Human-readable size in the GNU style: "320B", "1.5K", "2.0M".
std::string size_text(int64_t v) {
    constexpr double base = 1024;
    const double bytes = static_cast<double>(v);
    if (std::fabs(bytes) < base) return fmt::format("{}B", v);
    static const char suffix[] = "KMGTPEZY";
    for (int i = 0; i < 8; ++i) {
        const double unit = std::pow(base, i + 2);
        if (std::fabs(bytes) < unit || i == 7) return fmt::format("{:.1f}{}", base * bytes / unit, suffix[i]);
    }
    return "";
}


}  // namespace

void print_weight_section(std::ostream& out, const std::string& banner, const std::string& unit, const OpList& ops) {
    out << banner << "\n";
    out << left("cumulative", 28) << left("self", 40) << "name\n";
    out << left(unit, 28) << left(unit, 40) << "\n";
    for (const OpsBase* op : ops) {
        const int64_t weight_offs = op->data_addr;
        const int64_t weight_size = align_4B(op->size());
        const int64_t cumulate_weight_size = weight_offs + weight_size;
        out << "0x" << left(fmt::format("{:x}", cumulate_weight_size), 6) << left(" ( " + size_text(cumulate_weight_size) + " ) ", 16)
            << "    " << left("0x" + fmt::format("{:x}", weight_size), 6) << left(" ( " + size_text(weight_size) + " ) ", 16)
            << "    " << left(model_name_text(op->name()), 16) << "\n";
    }
}

void print_data_section(std::ostream& out, const OpList& other_ops) {
    out << "========================================= DATA ============================================\n";
    out << left("cumulative", 28) << left("self", 40) << left("cumulative", 28) << left("self", 28) << "name\n";
    out << left("data_size+tmp_size", 28) << left("data_size+tmp_size", 40) << left("ins_size", 28) << left("ins_size", 28)
        << "\n";
    int64_t cumulate_data_size = 0;
    int64_t cumulate_cmd_size = 0;
    for (const OpsBase* op : other_ops) {
        const int64_t data_offs = op->data_addr;
        const int64_t data_size = align_4B(op->size());
        const int64_t tmp_offs = op->tmp_addr;
        const int64_t tmp_size = align_4B(op->tmp_size);
        if (data_offs + data_size > cumulate_data_size) cumulate_data_size = data_offs + data_size;
        if (tmp_offs + tmp_size > cumulate_data_size) cumulate_data_size = tmp_offs + tmp_size;
        const int64_t cmd_size = static_cast<int64_t>(op->cmd.size()) * v180::numkit::UINT_SIZE;
        cumulate_cmd_size += cmd_size;
        out << "0x" << left(fmt::format("{:x}", cumulate_data_size), 6) << left(" ( " + size_text(cumulate_data_size) + " ) ", 16)
            << "    " << left("0x" + fmt::format("{:x}", data_size) + " + 0x" + fmt::format("{:x}", tmp_size), 18)
            << left(" ( " + size_text(data_size) + " + " + size_text(tmp_size) + " ) ", 18) << "    0x"
            << left(fmt::format("{:x}", cumulate_cmd_size), 6) << left(" ( " + size_text(cumulate_cmd_size) + " ) ", 16)
            << "    0x" << left(fmt::format("{:x}", cmd_size), 6) << left(" ( " + size_text(cmd_size) + " ) ", 16) << "  "
            << left(model_name_text(op->name()), 16) << "\n";
    }
}

void DriverBase::print_mem_info() const {
    const OpList input_ops = _get_input_ops(ops_);
    const OpList output_ops = _get_output_ops(ops_);
    const OpList const_ops = _get_const_ops(ops_);
    print_weight_section(std::cout, "======================================= WEIGHTS ===========================================",
                         "weight_size", const_ops);
    print_data_section(std::cout, _get_other_ops(input_ops, output_ops, const_ops));
    std::cout << std::flush;
}

int64_t DriverBase::get_weights_num() const {
    int64_t total_weights_num = 0;
    for (const OpsBase* op : ops_) total_weights_num += op->get_weights_num();
    return total_weights_num;
}

int64_t DriverBase::get_costcount() const {
    int64_t total_flops = 0;
    for (const OpsBase* op : ops_) total_flops += op->get_flops();
    return total_flops;
}

void DriverBase::ops_dump() const {
    std::cout << "-----------OPS----------\n";
    for (const OpsBase* op : ops_) std::cout << op->str() << "\n";
    std::cout << "total ops: " << ops_.size() << "\n" << std::flush;
    std::cout << "total weights num: " << get_weights_num() << "\n" << std::flush;
    std::cout << "total flops:       " << get_costcount() << "\n";
    std::cout << "------------------------" << std::endl;
}

void DriverBase::statistics() const {
    std::vector<std::pair<std::string, int64_t>> counts;
    for (const OpsBase* op : ops_) {
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == op->type(); });
        if (it == counts.end())
            counts.emplace_back(op->type(), 1);
        else
            ++it->second;
    }
    for (const auto& [type, count] : counts) std::cout << fmt::format("{} = {}\n", model_name(type), count);
}

}  // namespace velkor::kit::layerroad
