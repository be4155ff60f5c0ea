// The calibration road: the op list as the compile road builds it, with a conversion op behind
// every input and a copy behind every output, then weight scales, layer-output scales measured
// on the calibration features, and the tuning of ops that share a scale.
#include <unordered_map>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/run_files.h"
#include "velkor/kit/drivebase.h"
#include "velkor/v180/graftkit.h"
#include "velkor/v180/ops.h"
#include "velkor/v180/runwright.h"
#include "velkor/v180/scalewise.h"

namespace velkor::v180::runwright {

namespace {

// The first of `records` of each op id.
class RecordsById {
public:
    explicit RecordsById(const std::vector<numkit::ScaleRecord>& records) {
        for (const auto& record : records) by_id_.emplace(record.id, &record);
    }
    // The record of `op`, copied for `copy`: a conversion op or an output copy carries the scale
    // of the tensor it passes on.
    numkit::ScaleRecord record_for(const OpsBase& op, const OpsBase& copy) const {
        const auto found = by_id_.find(op.uid());
        if (found == by_id_.end()) error("{} has no scale record for {} to take", op.name(), copy.name());
        numkit::ScaleRecord copied = *found->second;
        copied.id = copy.uid();
        return copied;
    }

private:
    std::unordered_map<int64_t, const numkit::ScaleRecord*> by_id_;
};

}  // namespace

OpList OpsManager::get_exclude_in_ops(const OpList& in_ops, const OpList& ops) const {
    const v150::layerset::OpSet inputs(in_ops.begin(), in_ops.end());
    OpList remaining_ops;
    for (OpsBase* op : ops)
        if (!inputs.contains(op)) remaining_ops.push_back(op);
    // Each input's first reader among them, as a walk of them for each input meets it; the walk
    // stops at the first op that reads nothing, an op no separate output can be.
    std::unordered_map<const OpsBase*, OpsBase*> first_reader;
    const OpsBase* unread = nullptr;
    for (OpsBase* op : remaining_ops) {
        if (op->input_ops().empty()) {
            unread = op;
            break;
        }
        first_reader.emplace(op->input_ops()[0], op);
    }
    OpList copy_in_ops;
    for (OpsBase* in_op : in_ops) {
        const auto reader = first_reader.find(in_op);
        if (reader != first_reader.end())
            copy_in_ops.push_back(reader->second);
        else if (unread)
            bug("separate output {} has no input", unread->name());
    }
    return copy_in_ops;
}

std::vector<numkit::ScaleRecord> OpsManager::quant_ops(const ArrayMap& input_data) {
    const Config& cfg = config();
    const ShapeMap& input_ops = cfg.get_shape_map("INPUT_OPS");
    const auto& output_names = kit::drivebase::configured_outputs(cfg);
    if (cfg.get_string("IN_FEATS_FILE").empty())
        error("IN_FEATS_FILE is not set: velkor quant needs a calibration features file{}", cfg.given_at("IN_FEATS_FILE"));

    // 1-5. The model and its op list, as the compile road reads them.
    parse_pb(input_path(cfg, "MODEL_FILE"), false, kit::drivebase::NamingRoad::Calibration);
    check_model();
    {
        // The graph stays whole for the evaluator, so its constants are read in place, not copied.
        // The block-wise calibration reads biases while the evaluator holds the graph, which its
        // transforms may have rebuilt by then: there they are copied as before.
        const kit::drivebase::ScopedFlag view_bytes(ops_ctx_.constants_view_bytes, !cfg.get_bool("BLOCK_QUANT"));
        build_op_list();
    }
    ops::update_format(ops_);
    // 6. A conversion op behind every input, under the input's own name.
    convert_inputs("");
    // 7-8. Shapes, folding and fusion; inputs and outputs.
    ops_ = preprocess(ops_, input_ops, input_data, output_names);
    set_io_type(ops_, input_ops, output_names);
    // 9. A copy behind every output, under the output's name.
    for (OpsBase* output : kit::layerroad::output_carriers(ops_, output_names)) {
        OpsBase* separate_op = ops_ctx_.arena.make<v150::layerset::OpsCopy>(output->name(), v150::layerset::AttrMap{}, ops_ctx_);
        separate_op->set_io_type(IoType::SeparateOut);
        graftkit::OpsOper::append_op(output, separate_op, true);
        ops_.push_back(separate_op);
        separate_op->gen_shape();
    }
    // 10. Every op in the format of this calibration.
    ops::update_format(ops_);

    // 11-15. What is measured: every op that is no constant, no output copy and no conversion
    // behind an input.
    const OpList in_ops = _get_input_ops(ops_);
    const OpList out_ops = _get_output_ops(ops_);
    std::vector<std::string> input_names, out_tensor_names;
    std::vector<Shape> input_shapes;
    for (const OpsBase* op : in_ops) {
        input_names.push_back(op->name() + ":0");
        if (!op->shape().has_value()) bug("input {} has no shape", op->name());
        input_shapes.push_back(*op->shape());
    }
    for (const OpsBase* op : out_ops) out_tensor_names.push_back(scalewise::get_layer_name(op->name()));
    const OpList const_ops = _get_const_ops(ops_);
    const v150::layerset::OpSet constants(const_ops.begin(), const_ops.end());
    OpList layerout_ops;
    for (OpsBase* op : ops_)
        if (!constants.contains(op) && op->io_type() != IoType::SeparateOut) layerout_ops.push_back(op);
    const OpList exclude_in_ops = get_exclude_in_ops(in_ops, layerout_ops);
    const v150::layerset::OpSet excluded(exclude_in_ops.begin(), exclude_in_ops.end());
    std::erase_if(layerout_ops, [&](const OpsBase* op) { return excluded.contains(op); });

    // 16-20. Weight and layer-output records; the conversion ops and the output copies take the
    // record of the tensor they pass on.
    std::vector<numkit::ScaleRecord> result_scale_list = scalewise::get_weight_scale(const_ops);
    // The graph's last reader: the evaluator takes it over, and the constants' views of it end.
    ops_ctx_.arena.for_each([](OpsBase& op) { op.drop_value_view(); });
    const auto layerout_scale_list = scalewise::get_layerout_scale(cfg.get_path("IN_FEATS_FILE"), std::move(graph_def_), input_names,
                                                                   out_tensor_names, input_shapes, layerout_ops);
    result_scale_list.insert(result_scale_list.end(), layerout_scale_list.begin(), layerout_scale_list.end());
    const auto measured = result_scale_list;
    const RecordsById records(measured);
    for (const OpsBase* op : exclude_in_ops) result_scale_list.push_back(records.record_for(*op->input_ops()[0], *op));
    for (const OpsBase* op : out_ops)
        if (op->io_type() == IoType::SeparateOut) result_scale_list.push_back(records.record_for(*op->input_ops()[0], *op));

    // 21-22. A state input shares its scale with the output fed back to it; the last output is
    // the model's own. An input and its conversion op record under one name: whatever tuning
    // ties either of them to, they keep one scale.
    std::vector<scalewise::StatePair> state_ops;
    for (size_t i = 0; i + 1 < in_ops.size() && i + 1 < out_ops.size(); ++i) state_ops.emplace_back(in_ops[i + 1], out_ops[i]);
    for (const OpsBase* op : exclude_in_ops) state_ops.emplace_back(op->input_ops()[0], op);
    scalewise::tune_scale(result_scale_list, ops_, state_ops);
    scalewise::settle_zero_scales(result_scale_list);
    return result_scale_list;
}

}  // namespace velkor::v180::runwright
