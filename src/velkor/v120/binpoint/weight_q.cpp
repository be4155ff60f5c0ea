// Weight Q: the fraction bits of every weight op from its largest magnitude.
#include <cmath>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/shown.h"
#include "velkor/v120/binpoint.h"

namespace velkor::v120::binpoint {

QList get_weight_Q(const std::vector<WeightOp>& weight_ops) {
    QList records;
    records.reserve(weight_ops.size());
    for (const WeightOp& op : weight_ops) {
        if (config().get_bool("VERBOSE")) std::cout << fmt::format("{}: {}", model_name(op.name), op.bits) << "\n";
        if (op.value.empty()) error("weight op {} holds no value", op.name);
        double min_ = op.value.front(), max_ = op.value.front();
        for (double v : op.value) {
            if (!std::isfinite(v))
                error("weight op {} holds {}: no fraction bits fit it", op.name, float_text(v));
            min_ = std::min(min_, v);
            max_ = std::max(max_, v);
        }
        const double abs_max = std::max(std::abs(min_), std::abs(max_));
        const int64_t Q = get_bits_Q(abs_max, op.bits);
        if (op.bits == 8 && Q < 7) {
            std::cout << std::string(96, '-') << "\n"
                      << "Warning: When quantifying with 8 bits, it is recommended that weight values be between -1 and 1.\n"
                      << fmt::format("But the weight values for {} are from {:.6f} to {:.6f}.\n", model_name(op.name), min_, max_)
                      << std::string(97, '-') << std::endl;
        }
        records.push_back({op.name, Q, abs_max, op.bits, op.uid});
    }
    return records;
}

}  // namespace velkor::v120::binpoint
