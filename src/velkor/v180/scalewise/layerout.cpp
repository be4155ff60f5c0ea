// Layer-output scales: abs-max, KL divergence and ACIQ over the calibration samples, and the
// entry that reads the features, picks the method and raises the scales of fused ops.
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velkor/common/config.h"
#include "velkor/v180/scalewise.h"
#include "velkor/v180/scalewise/layer_methods.h"

namespace velkor::v180::scalewise {

LayerRunner make_runner(tf::GraphDef graph_def, const std::vector<std::string>& in_names,
                        const std::vector<std::string>& out_names, const std::vector<Shape>& in_shapes) {
    if (in_shapes.size() < in_names.size()) bug("{} inputs to calibrate with {} shapes", in_names.size(), in_shapes.size());
    const size_t states = in_names.empty() ? 0 : in_names.size() - 1;
    const auto state_inputs = std::span(in_names).last(states);
    const auto state_outputs = std::span(out_names).first(out_names.empty() ? 0 : out_names.size() - 1);
    // Without state inputs the outputs before the last have nothing to feed.
    if (states != 0 && state_outputs.size() != states)
        error("the state inputs [{}] (every input but the first) and the state outputs [{}] (every output but the last) "
              "differ in number: state output k feeds state input k + 1",
              fmt::join(state_inputs, ", "), fmt::join(state_outputs, ", "));
    std::vector<std::string> state_names;
    if (states != 0) state_names.assign(state_outputs.begin(), state_outputs.end());
    const auto state_shapes = std::span(in_shapes).subspan(in_names.empty() ? 0 : 1, states);
    return LayerRunner(std::move(graph_def), in_names, std::move(state_names),
                       std::vector<Shape>(state_shapes.begin(), state_shapes.end()));
}

std::vector<std::string> names_of(const std::vector<OpsBase*>& ops) {
    std::vector<std::string> names;
    for (const OpsBase* op : ops) names.push_back(op->name());
    return names;
}

std::vector<std::string> layer_names_of(std::span<const std::string> group) {
    std::vector<std::string> names;
    for (const std::string& layer : group) names.push_back(get_layer_name(layer));
    return names;
}

namespace {

double checked_bound(double bound, const std::string& layer) {
    if (!std::isfinite(bound))
        error("layer {} gives the bound {} on the calibration features: no scale fits it",
              layer, float_text(bound));
    return bound;
}

int quant_bits() { return config().get_bool("DATA_COMPRESS_ENABLE") ? 8 : 16; }

}  // namespace

ScaleList _get_scale_by_abs_minmax(const Samples& features, tf::GraphDef graph_def,
                                   const std::vector<std::string>& in_names, const std::vector<std::string>& out_names,
                                   const std::vector<Shape>& in_shapes, const std::vector<OpsBase*>& ops) {
    LayerRunner runner = make_runner(std::move(graph_def), in_names, out_names, in_shapes);
    ScaleList scale_list;
    scale_list.reserve(ops.size());
    for_each_group(names_of(ops), layers_group_num, [&](size_t i, std::span<const std::string> group) {
        const std::vector<std::string> layer_names = layer_names_of(group);
        // One running range per worker and layer; minimum and maximum do not depend on the order.
        std::vector<std::vector<Range>> ranges(runner.workers(features), std::vector<Range>(group.size()));
        runner.run_each(features, layer_names, [&](size_t w, size_t, size_t j, const tf::Tensor& output) {
            values_of(output, group[j], [&](auto values) { ranges[w][j].add(values); });
        });
        for (size_t j = 0; j < group.size(); ++j) {
            Range total;
            for (const auto& worker : ranges) total.add(worker[j]);
            scale_list.push_back(layer_record(group[j], layer_names[j], total.abs_max(group[j]), ops[i + j]->uid()));
        }
    });
    return scale_list;
}

ScaleList _get_scale_by_kld(const Samples& features, tf::GraphDef graph_def,
                            const std::vector<std::string>& in_names, const std::vector<std::string>& out_names,
                            const std::vector<Shape>& in_shapes, const std::vector<OpsBase*>& ops) {
    LayerRunner runner = make_runner(std::move(graph_def), in_names, out_names, in_shapes);
    const int bit = quant_bits();
    ScaleList scale_list;
    scale_list.reserve(ops.size());
    for_each_group(names_of(ops), layers_group_num, [&](size_t i, std::span<const std::string> group) {
        const std::vector<std::string> layer_names = layer_names_of(group);
        // Each worker records the range pass into calibrators of its own, merged into the first
        // row; the histogram pass fills the first row alone.
        std::vector<std::vector<KLCalibrate>> calbrators(runner.workers(features),
                                                         std::vector<KLCalibrate>(group.size(), KLCalibrate(bit)));
        const auto run_kl = [&](int64_t index) {
            run_kl_pass(runner, features, layer_names, calbrators, index,
                        [&](size_t j, const tf::Tensor& output) { check_output(output, group[j]); });
        };
        run_kl(0);
        for (size_t j = 0; j < group.size(); ++j) {
            const KLCalibrate& range = calbrators[0][j];
            if (!std::isfinite(range.min_) || !std::isfinite(range.max_))
                error("layer {} outputs {} on the calibration features: no scale fits it",
                      group[j], float_text(std::isfinite(range.min_) ? range.max_ : range.min_));
        }
        run_kl(1);
        std::vector<double> cal_max(group.size());
        const auto search = [&](size_t j) { cal_max[j] = calbrators[0][j].calibrate(); };
        parallel_for(group.size(), search);
        for (size_t j = 0; j < group.size(); ++j)
            scale_list.push_back(
                layer_record(group[j], layer_names[j], checked_bound(cal_max[j], group[j]), ops[i + j]->uid()));
    });
    return scale_list;
}

ScaleList _get_scale_by_aciq(const Samples& features, tf::GraphDef graph_def,
                             const std::vector<std::string>& in_names, const std::vector<std::string>& out_names,
                             const std::vector<Shape>& in_shapes, const std::vector<OpsBase*>& ops) {
    LayerRunner runner = make_runner(std::move(graph_def), in_names, out_names, in_shapes);
    const int bit = quant_bits();
    const std::string quant_method = config().get_string("QUANT_METHOD");
    ScaleList scale_list;
    scale_list.reserve(ops.size());
    for_each_group(names_of(ops), layers_group_num, [&](size_t i, std::span<const std::string> group) {
        const std::vector<std::string> layer_names = layer_names_of(group);
        // Statistics per sample, merged in sample order afterwards: the merge is not associative
        // in floating point, so the order of the threads must not reach it.
        std::vector<std::vector<BatchStats>> stats(features.size(), std::vector<BatchStats>(group.size()));
        runner.run_each(features, layer_names, [&](size_t, size_t s, size_t j, const tf::Tensor& output) {
            values_of(output, group[j], [&](auto values) { stats[s][j] = BatchStats::of(values); });
        });
        for (size_t j = 0; j < group.size(); ++j) {
            ACIQCalibrate calbrator(bit, "gaussian", quant_method);
            for (const auto& sample : stats) calbrator.merge(sample[j]);
            const auto [lo, hi] = calbrator.aciq_find_min_max();
            const double a = std::abs(lo), b = std::abs(hi);
            const double abs_max = b > a ? b : a;
            scale_list.push_back(
                layer_record(group[j], layer_names[j], checked_bound(abs_max, group[j]), ops[i + j]->uid()));
        }
    });
    return scale_list;
}

LayerMethod configured_method() {
    const Config& cfg = config();
    if (cfg.get_bool("BLOCK_QUANT")) return &_get_scale_by_abs_minmax_block;
    const std::string& method = cfg.get_string("QUANT_METHOD");
    if (method == "minmax") return &_get_scale_by_abs_minmax;
    if (method == "kld") return &_get_scale_by_kld;
    return &_get_scale_by_aciq;
}

ScaleList get_layerout_scale(const std::string& fname, tf::GraphDef graph_def,
                             const std::vector<std::string>& in_names, const std::vector<std::string>& out_names,
                             const std::vector<Shape>& in_shapes, const std::vector<OpsBase*>& ops) {
    if (in_names.empty() || in_shapes.empty()) error("the calibrated model has no input");
    const auto nodes = tf::map_nodes(graph_def);
    const auto input = nodes.find(tf::parse_tensor_ref(in_names[0]).node);
    const tf::DataType dtype =
        input != nodes.end() ? tf::get_attr_type(*input->second, "dtype", tf::DT_FLOAT) : tf::DT_FLOAT;
    const Samples features = read_features(fname, in_shapes[0], dtype);

    // The ops folded into fused ops are measured in the same pass, behind the ops themselves.
    std::vector<OpsBase*> measured = ops;
    for (const OpsBase* op : ops) measured.insert(measured.end(), op->inner_ops.begin(), op->inner_ops.end());
    ScaleList records = configured_method()(features, std::move(graph_def), in_names, out_names, in_shapes, measured);
    if (!(records.size() == measured.size())) bug("one layer record per measured op");

    // A fused op covers what its folded ops produced; its record is the one at its own place.
    size_t inner = ops.size();
    for (size_t k = 0; k < ops.size(); ++k) {
        for (size_t n = 0; n < ops[k]->inner_ops.size(); ++n, ++inner)
            records[k].scale = std::max(records[k].scale, records[inner].scale);
    }
    records.resize(ops.size());
    return records;
}

}  // namespace velkor::v180::scalewise
