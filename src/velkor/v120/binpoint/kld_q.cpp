// Layer-output Q by KL divergence: a range pass and a histogram pass per group of layers.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v120/binpoint.h"

namespace velkor::v120::binpoint {

QList _get_Q_by_kld(const Samples& samples, const tf::GraphDef& graph_def, const std::vector<std::string>& in_names,
                    const std::vector<std::string>& out_names, const std::vector<Shape>& in_shapes,
                    const std::vector<std::string>& layers, const std::vector<int64_t>& ids) {
    if (ids.size() != layers.size()) bug("one id per calibrated layer");
    // The first input takes the samples; every further one is a state input.
    const size_t states_len = in_names.empty() ? 0 : in_names.size() - 1;
    if (out_names.size() < states_len || in_shapes.size() < in_names.size())
        error("{} state inputs need as many outputs and input shapes", states_len);
    const std::vector<std::string> state_names(out_names.begin(), out_names.begin() + static_cast<std::ptrdiff_t>(states_len));
    const std::span<const Shape> state_shapes = std::span(in_shapes).subspan(in_shapes.empty() ? 0 : 1);

    QList Q_list;
    Q_list.reserve(layers.size());
    v180::scalewise::LayerRunner runner(graph_def, in_names, state_names,
                                        std::vector<Shape>(state_shapes.begin(), state_shapes.end()));
    v180::scalewise::for_each_group(layers, layers_group_num, [&](size_t i, std::span<const std::string> group) {
        std::vector<std::string> layer_names;
        for (const std::string& layer : group) layer_names.push_back(layer + ":0");
        // Both passes see the same samples from the same zero state; the workers' calibrators
        // are merged after the range pass.
        std::vector<std::vector<KLCalibrate>> calbrators(runner.workers(samples),
                                                         std::vector<KLCalibrate>(group.size(), KLCalibrate(16)));
        const auto run_kl = [&](int64_t index) { v180::scalewise::run_kl_pass(runner, samples, layer_names, calbrators, index); };
        run_kl(0);
        run_kl(1);
        for (size_t j = 0; j < group.size(); ++j) {
            const double cal_max = calbrators[0][j].calibrate();
            Q_list.push_back({record_name(layer_names[j]), get_bits_Q(cal_max, 16), cal_max, 16, ids[i + j]});
        }
    });
    return Q_list;
}

}  // namespace velkor::v120::binpoint
