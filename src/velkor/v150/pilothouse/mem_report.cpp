// The memory report of a v150 compile: the weights, the cached weights and the data.
#include "velkor/kit/layerroad.h"
#include "velkor/v150/pilothouse/cache_image_report.h"

namespace velkor::v150::pilothouse {

void print_mem_info(std::ostream& out, const OpList& const_ops, const OpList& other_ops, int64_t weight_cache_size) {
    OpList weight_ops, weight_cache_ops;
    for (layerset::OpsBase* op : const_ops) {
        if (op->io_type() == memplan::IoType::Const) weight_ops.push_back(op);
        else if (op->io_type() == memplan::IoType::ConstCache) weight_cache_ops.push_back(op);
    }
    kit::layerroad::print_weight_section(
        out, "======================================= WEIGHTS ===========================================", "weight_size",
        weight_ops);
    // Without a cache the section is left out, banner and all, whatever the marks say.
    if (weight_cache_size > 0)
        kit::layerroad::print_weight_section(
            out, "======================================= CACHE WEIGHTS ========================================",
            "weight_cache_size", weight_cache_ops);
    kit::layerroad::print_data_section(out, other_ops);
    out << std::flush;
}

}  // namespace velkor::v150::pilothouse
