// Layer-output Q by absolute maximum over the calibration features, and the fused-op step.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/shown.h"
#include "velkor/v120/binpoint.h"

namespace velkor::v120::binpoint {

QList _get_Q_by_abs_minmax(const Samples& samples, const tf::GraphDef& graph_def,
                           const std::vector<std::string>& in_names, const std::vector<std::string>& out_names,
                           const std::vector<Shape>& in_shapes, const std::vector<std::string>& layers,
                           const std::vector<int64_t>& ids, size_t states_len) {
    if (ids.size() != layers.size()) bug("one id per calibrated layer");
    if (states_len > out_names.size() || states_len > in_shapes.size() || states_len > in_names.size())
        error("{} state inputs need as many inputs, input shapes and outputs", states_len);
    QList result;
    result.reserve(layers.size());
    const auto states = static_cast<std::ptrdiff_t>(states_len);
    v180::scalewise::LayerRunner runner(graph_def, in_names,
                                        std::vector<std::string>(out_names.begin(), out_names.begin() + states),
                                        std::vector<Shape>(in_shapes.end() - states, in_shapes.end()));
    const bool verbose = config().get_bool("VERBOSE");

    v180::scalewise::for_each_group(layers, layers_group_num, [&](size_t i, std::span<const std::string> group) {
        std::vector<std::string> layer_names;
        for (const std::string& layer : group) layer_names.push_back(get_layer_name(layer));
        // Every group replays the samples from the zero state.
        std::vector<std::vector<v180::scalewise::Range>> ranges(runner.workers(samples),
                                                                std::vector<v180::scalewise::Range>(group.size()));
        runner.run(samples, layer_names, [&](size_t w, size_t, std::span<const tf::Tensor> outputs) {
            for (size_t j = 0; j < group.size(); ++j) {
                if (outputs[j].num_elements() == 0) error("layer {} has an empty output", group[j]);
                with_values(outputs[j], [&](auto values) { ranges[w][j].add(values); });
            }
        });
        for (size_t j = 0; j < group.size(); ++j) {
            v180::scalewise::Range total;
            for (const auto& worker : ranges) total.add(worker[j]);
            const double bound =
                total.nan ? std::numeric_limits<double>::quiet_NaN() : std::max(std::abs(total.min_), std::abs(total.max_));
            if (!std::isfinite(bound))
                error("layer {} outputs {} on the calibration features: no Q fits it", group[j],
                      float_text(bound));
            const int64_t Q = get_bits_Q(bound, 16);
            if (verbose) std::cout << fmt::format("{} {} {}", model_name(layers[i + j]), float_text(bound), Q) << "\n";
            result.push_back({record_name(layer_names[j]), Q, bound, 16, ids[i + j]});
        }
    });
    return result;
}

QList get_layerout_Q(const std::string& fname, const tf::GraphDef& graph_def, const std::vector<std::string>& in_names,
                     const std::vector<std::string>& out_names, const std::vector<Shape>& in_shapes,
                     const std::vector<LayerOp>& ops, size_t nonstate_input_len, size_t states_len) {
    if (nonstate_input_len == 0 || nonstate_input_len > in_shapes.size())
        error("{} lines per calibration sample, for {} input shapes", nonstate_input_len,
              in_shapes.size());
    const Samples samples = read_features(
        fname, std::vector<Shape>(in_shapes.begin(), in_shapes.begin() + static_cast<std::ptrdiff_t>(nonstate_input_len)));

    std::vector<std::string> layers;
    std::vector<int64_t> ids;
    std::vector<std::string> inner_layers;
    for (const LayerOp& op : ops) {
        layers.push_back(op.name);
        ids.push_back(op.uid);
        inner_layers.insert(inner_layers.end(), op.inner_ops.begin(), op.inner_ops.end());
    }
    QList Q_dict = _get_Q_by_abs_minmax(samples, graph_def, in_names, out_names, in_shapes, layers, ids, states_len);
    const std::vector<int64_t> fake_ids(inner_layers.size(), 0);
    const QList inner_ops_Q_dict = _get_Q_by_abs_minmax(samples, graph_def, in_names, out_names, in_shapes,
                                                        inner_layers, fake_ids, states_len);

    // A fused op holds the smallest Q of its parts. Records are taken by position (one per op,
    // one per folded node, in order), as a name cut at ":" may stand for several ops.
    size_t inner = 0;
    for (size_t p = 0; p < ops.size(); ++p) {
        if (ops[p].inner_ops.empty()) continue;
        int64_t min_Q = std::numeric_limits<int64_t>::max();
        for (size_t k = 0; k < ops[p].inner_ops.size(); ++k) min_Q = std::min(min_Q, inner_ops_Q_dict[inner++].Q);
        Q_dict[p].Q = std::min(min_Q, Q_dict[p].Q);
    }
    return Q_dict;
}

}  // namespace velkor::v120::binpoint
