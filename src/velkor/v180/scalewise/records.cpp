// Scale records: the MAC geometry, the record of a measured layer, the zero state, weight
// scales and the scale that a tensor zero everywhere takes.
#include <cmath>
#include <iostream>
#include <type_traits>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/shown.h"
#include "velkor/v180/numkit.h"
#include "velkor/v180/scalewise.h"

namespace velkor::v180::scalewise {

MacUnits mac_units() {
    const Config& cfg = config();
    return {cfg.get_int("MAC_ROW_UNIT"), cfg.get_int("MAC_COL_UNIT_16BIT"), cfg.get_int("MAC_COL_UNIT_8BIT")};
}

ScaleRecord layer_record(const std::string& printed_name, const std::string& tensor_name, double abs_max, int64_t id) {
    const bool int8 = config().get_bool("DATA_COMPRESS_ENABLE");
    const double scale = int8 ? get_int8_scale(abs_max) : get_int16_scale(abs_max);
    if (config().get_bool("VERBOSE"))
        std::cout << fmt::format("{} {} {}", model_name(printed_name), float_text(abs_max), float_text(scale)) << "\n";
    return {record_name(tensor_name), id, scale, abs_max, int8 ? Format::Int8 : Format::Int16};
}

std::vector<tf::Tensor> init_state(const std::vector<Shape>& state_shapes) {
    std::vector<tf::Tensor> states;
    states.reserve(state_shapes.size());
    for (const Shape& shape : state_shapes) {
        // A run of get_shape_num zeros arranged into the shape: the two counts must agree.
        const int64_t count = numkit::get_shape_num(shape);
        if (count != tf::num_elements(shape))
            error<ValueError>("cannot reshape array of size {} into shape {}", count, shape_text(shape));
        states.emplace_back(tf::DT_DOUBLE, shape);
    }
    return states;
}

void settle_zero_scales(ScaleList& scale_list) {
    for (ScaleRecord& record : scale_list) {
        if (record.scale != 0) continue;
        record.scale = record.format == Format::Int8 ? get_int8_scale(1.0) : get_int16_scale(1.0);
        std::cout << fmt::format("[WARN] {} is 0 everywhere on the calibration features: it takes the scale {} of a bound of 1",
                                 model_name(record.name), float_text(record.scale))
                  << "\n";
    }
}

ScaleList get_weight_scale(const std::vector<OpsBase*>& weight_ops) {
    const bool verbose = config().get_bool("VERBOSE");
    ScaleList records;
    records.reserve(weight_ops.size());
    for (const OpsBase* op : weight_ops) {
        if (verbose) std::cout << fmt::format("{}: {}", model_name(op->name()), op->format) << "\n";
        // Extremes in the precision of the weights, which are single precision, read at the
        // width the values are kept at rather than from a widened copy.
        float min_ = 0, max_ = 0;
        bool empty = true;
        op->visit_values([&](auto values) {
            if (values.empty()) return;
            empty = false;
            // Single precision values are reduced whole, in vector registers; only a weight
            // that is not finite throughout is read value by value, to name the first such.
            if constexpr (std::is_same_v<typename decltype(values)::element_type, const float>) {
                if (const auto extremes = extremes_without_nan(values);
                    extremes && std::isfinite(extremes->first) && std::isfinite(extremes->second)) {
                    min_ = extremes->first;
                    max_ = extremes->second;
                    return;
                }
            }
            min_ = max_ = static_cast<float>(values.front());
            for (const auto v : values) {
                const auto f = static_cast<float>(v);
                if (!std::isfinite(f))
                    error("weight op {} holds {}: no scale fits it", op->name(), float_text(f));
                min_ = std::min(min_, f);
                max_ = std::max(max_, f);
            }
        });
        if (empty) error("weight op {} holds no value", op->name());
        const double abs_max = std::max(std::abs(min_), std::abs(max_));
        double scale;
        if (op->format == Format::Int8) scale = get_int8_scale(abs_max);
        else if (op->format == Format::Int16) scale = get_int16_scale(abs_max);
        else bug("format {} error", op->format);
        records.push_back({op->name(), op->uid(), scale, abs_max, op->format});
    }
    return records;
}

}  // namespace velkor::v180::scalewise
