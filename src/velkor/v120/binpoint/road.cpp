// The calibration road of generation v120: the model read and cut as the v180 road does, the
// op list for names and uids, weight and layer-output Q, tuning, and the Q file.
#include <iostream>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/common/run_files.h"
#include "velkor/kit/drivebase.h"
#include "velkor/v120/binpoint.h"
#include "velkor/v122/meshweave.h"
#include "velkor/v180/ops.h"
#include "velkor/v180/runwright.h"

namespace velkor::v120::binpoint {

namespace {

// Float constants are the weights; integer constants (shapes, axes) are no tensors to quantise.
bool is_weight(const OpsBase& op) {
    if (op.type() != "Const" || !op.value()) return false;
    const auto value = op.attrs().find("value");
    return value != op.attrs().end() && value->second.tensor().dtype() == tf::DT_FLOAT;
}

}  // namespace

QList quant_ops() {
    const Config& cfg = config();
    const ShapeMap& input_ops = cfg.get_shape_map("INPUT_OPS");
    const auto& output_ops = kit::drivebase::configured_outputs(cfg);
    if (cfg.get_string("IN_FEATS_FILE").empty())
        error("IN_FEATS_FILE is not set: velkor quant needs a calibration features file{}", cfg.given_at("IN_FEATS_FILE"));

    v180::runwright::OpsManager front;
    front.parse_pb(input_path(cfg, "MODEL_FILE"), false, kit::drivebase::NamingRoad::Calibration);
    const auto& nodes = front.graph_def().node();
    if (!front.check_ops_type(nodes)) throw TypeError("Some op types are not supported!");
    if (!front.check_input_ops(nodes, input_ops)) throw TypeError("Some input_ops are mismatch!");
    v122::graphpolish::check_graph_types(front.graph_def(), input_ops);
    // The first shape of each input, by name: a model may have thousands of inputs and outputs.
    std::unordered_map<std::string_view, const Shape*> shapes;
    for (const auto& [input, shape] : input_ops) shapes.emplace(input, &shape);
    for (const std::string& name : output_ops)
        if (shapes.contains(name)) kit::drivebase::refuse_output_of_input(name, name);
    // Only the builder's names, uids and links are used: no op runs a lifecycle step here.
    v122::meshweave::GGOpsGraph graph(nodes, output_ops, front.op_context(), front.arena());
    const std::vector<OpsBase*> ops = graph.ops();

    // Inputs in model order; inputs after the first are state inputs, each fed back from an
    // output in order, as many as both lists allow.
    const std::vector<std::string>& inputs = front.sorted_input_ops();
    const size_t states_len = std::min(inputs.size(), output_ops.size()) > 1
                                  ? std::min(inputs.size(), output_ops.size()) - 1
                                  : 0;
    std::vector<std::string> in_names, out_names;
    std::vector<Shape> in_shapes;
    for (const std::string& name : inputs) {
        in_names.push_back(name + ":0");
        const auto shape = shapes.find(name);
        if (shape == shapes.end()) error("config INPUT_OPS error, no shape for input {}", shown(name));
        in_shapes.push_back(*shape->second);
    }
    for (const std::string& name : output_ops) out_names.push_back(name + ":0");
    std::unordered_map<std::string_view, OpsBase*> op_by_name;
    for (OpsBase* op : ops) op_by_name.emplace(op->name(), op);
    const auto op_named = [&](const std::string& name) {
        const auto op = op_by_name.find(name);
        if (op == op_by_name.end()) error("{} has no op in the calibrated graph", name);
        return op->second;
    };
    std::vector<StatePair> state_ops;
    for (size_t k = 0; k < states_len; ++k)
        state_ops.emplace_back(op_named(inputs[inputs.size() - states_len + k]), op_named(output_ops[k]));

    const int weight_bits = v180::numkit::format_row(v180::ops::default_format()).bits;
    std::vector<WeightOp> weight_ops;
    std::vector<LayerOp> layer_ops;
    for (const OpsBase* op : ops) {
        if (is_weight(*op)) weight_ops.push_back({op->name(), weight_bits, *op->value(), op->uid()});
        else if (op->type() != "Const") layer_ops.push_back({op->name(), op->uid(), {}});
    }

    QList Q_list = get_weight_Q(weight_ops);
    QList layer_list = get_layerout_Q(cfg.get_path("IN_FEATS_FILE"), front.graph_def(), in_names, out_names, in_shapes,
                                      layer_ops, inputs.size() - states_len, states_len);
    Q_list.insert(Q_list.end(), std::make_move_iterator(layer_list.begin()), std::make_move_iterator(layer_list.end()));
    tune_Q(Q_list, ops, state_ops);
    return Q_list;
}

void quant() {
    const std::string path = output_path(config(), "SCALE_FILE");
    const QList records = quant_ops();
    write_q_file(path, records);
    RunOutputs::say_last(fmt::format("Q records of {} tensors written to {}\n", records.size(), shown_path(path)));
}

}  // namespace velkor::v120::binpoint
