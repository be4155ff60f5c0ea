// The driver's fields, model reading and the compile road.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string_view>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/run_files.h"
#include "velkor/common/error.h"
#include "velkor/common/quant_command.h"
#include "velkor/common/shown.h"
#include "velkor/kit/drivebase.h"
#include "velkor/kit/layerroad.h"
#include "velkor/v180/graftkit.h"
#include "velkor/v180/ops.h"
#include "velkor/v122/graphpolish.h"
#include "velkor/v122/meshweave.h"

namespace velkor::kit::layerroad {

using v180::numkit::Format;

DriverBase::DriverBase(std::vector<const v180::foldrules::FoldBase*> rules)
    : fold_rules(std::move(rules)), memplan_(std::make_unique<v150::memplan::AddrManager>("NORMAL")) {}

NameSet configured_inputs(const ShapeMap& input_ops) {
    NameSet names;
    for (const auto& entry : input_ops) names.insert(entry.first);
    return names;
}

std::unordered_map<std::string_view, size_t> first_positions(const std::vector<std::string>& names) {
    std::unordered_map<std::string_view, size_t> positions;
    for (size_t i = 0; i < names.size(); ++i) positions.emplace(names[i], i);
    return positions;
}

namespace {

// A name that matches no input would silently do nothing: the input would be read in the wrong
// precision, or its data not taken.
void check_configured_inputs(const Config& cfg) {
    const auto inputs = configured_inputs(cfg.get_shape_map("INPUT_OPS"));
    const auto refuse = [&](const char* key, const std::string& name) {
        const Told input = cfg.told_name(key, name);
        error("config {} error, {} is not one of INPUT_OPS{}", key, input.name, input.place);
    };
    for (const auto& name : cfg.get_strings("FP32_IN_OPS"))
        if (!inputs.contains(name)) refuse("FP32_IN_OPS", name);
    for (const auto& [name, values] : cfg.get_array_map("INPUT_DATA"))
        if (!inputs.contains(name)) refuse("INPUT_DATA", name);
}

}  // namespace

v122::graphpolish::ModelReading DriverBase::model_reading() const {
    const Config& cfg = config();
    v122::graphpolish::ModelReading reading;
    reading.input_ops = cfg.get_shape_map("INPUT_OPS");
    reading.output_ops = cfg.get_strings("OUTPUT_OPS");
    reading.config = &cfg;
    // Once the configured inputs and outputs are found in the model.
    reading.check = [](const tf::GraphDef&) { check_configured_inputs(config()); };
    return reading;
}

tf::GraphDef DriverBase::rewrite_graph(tf::GraphDef graph) const {
    return drivebase::fold_configured_batch_norms(std::move(graph));
}

void DriverBase::parse_pb(const std::string& pb_file, bool cal_md5, drivebase::NamingRoad road) {
    v122::graphpolish::ModelReading reading = model_reading();
    reading.digest = cal_md5;
    reading.named_settings = drivebase::named_settings(config(), road);
    v122::graphpolish::LoadedModel model = v122::graphpolish::load_model(pb_file, reading);
    sorted_input_ops_ = std::move(model.sorted_input_ops);
    graph_def_ = rewrite_graph(std::move(model.graph_def));
    if (cal_md5) pb_md5_ = std::move(model.md5);
}

void DriverBase::build_op_list(bool release_constants) {
    // Released one by one as their ops are made; a float constant takes its raw bytes over.
    const auto release = [this](int index) { drivebase::release_constant_value(*graph_def_.mutable_node(index)); };
    const drivebase::ScopedFlag take_bytes(ops_ctx_.constants_take_bytes, release_constants);
    v122::meshweave::GGOpsGraph graph(graph_def_.node(), config().get_strings("OUTPUT_OPS"), ops_ctx_, ops_ctx_.arena,
                                release_constants ? release : std::function<void(int)>());
    ops_ = graph.ops();
}

void DriverBase::mark_constants() {
    for (OpsBase* op : _get_const_ops(ops_)) op->set_io_type(IoType::Const);
}

void DriverBase::apply_scales() {
    if (!scales_) {
        const std::string path = present_input_path(config(), "SCALE_FILE");
        std::error_code unknown;  // a path that cannot be looked up is no file there
        scales_.emplace(std::filesystem::exists(path, unknown) ? v180::ops::read_scale_file(path, scale_file_bound(&config()))
                                                      : std::vector<v180::numkit::ScaleRecord>{});
    }
    if (!scales_->empty()) v180::ops::apply_scale_records(ops_, *scales_);
}

void DriverBase::convert_fed_inputs(const std::function<OpsBase*(OpsBase& input, Format fed)>& convert) {
    const auto input_names = configured_inputs(config().get_shape_map("INPUT_OPS"));
    OpList inputs;
    std::vector<std::string> names;
    for (OpsBase* op : ops_)
        if (input_names.contains(op->name())) inputs.push_back(op), names.push_back(op->name());
    const std::vector<bool> fp32 = v150::pack::fp32_inputs(names);
    OpList ops;
    ops.reserve(ops_.size() + inputs.size());
    size_t next = 0;  // the next input of `inputs`, which are in list order
    for (OpsBase* op : ops_) {
        ops.push_back(op);
        if (next == inputs.size() || op != inputs[next]) continue;
        const Format fed = fp32[next++] ? Format::Fp32 : Format::Fp16;
        OpsBase* conversion = convert(*op, fed);
        if (!conversion) continue;
        v180::graftkit::OpsOper::append_op(op, conversion, false);
        ops.push_back(conversion);
        // The input op holds the data as they are fed; its conversion holds them in the input's format.
        op->format = fed;
    }
    ops_ = std::move(ops);
}

void DriverBase::warn_of_stale_scales() const {
    if (!scales_ || scales_->empty()) return;
    const Config& cfg = config();
    const auto warn = [&](const std::string& why, const char* key, bool was) {
        std::cout << fmt::format("[WARN] SCALE_FILE {} {}: it was calibrated with {} {}; run {} again",
                                 shown_path(cfg.get_path("SCALE_FILE")), why, key, was, quant_command(cfg))
                  << std::endl;
    };
    const auto& records = scales_->records();
    const bool compress = cfg.get_bool("DATA_COMPRESS_ENABLE");
    const Format other = compress ? Format::Int16 : Format::Int8;
    if (std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.format == other; }))
        return warn(fmt::format("holds {} records, but DATA_COMPRESS_ENABLE is {} ({})", other, compress,
                                compress ? Format::Int8 : Format::Int16),
                    "DATA_COMPRESS_ENABLE", !compress);

    const bool fuse_bn = cfg.get_bool("FUSE_BN");
    const auto offset_op = std::find_if(ops_.begin(), ops_.end(), [](const OpsBase* op) {
        return !op->scale_recorded && v122::graphpolish::is_folded_bn_offset(op->name());
    });
    if (fuse_bn && offset_op != ops_.end())
        return warn(fmt::format("has no record of {}, the offset of a folded batch norm, but FUSE_BN is true",
                                model_name((*offset_op)->name())),
                    "FUSE_BN", false);
    const auto offset_record = std::find_if(records.begin(), records.end(),
                                            [](const auto& r) { return v122::graphpolish::is_folded_bn_offset(r.name); });
    if (!fuse_bn && offset_record != records.end())
        return warn(fmt::format("holds a record of {}, the offset of a folded batch norm, but FUSE_BN is false",
                                model_name(offset_record->name)),
                    "FUSE_BN", true);

    if (cfg.get_bool("FUSE_BIASADD") || !(find_key("FUSE_BIASADD")->roads & road_of(cfg.get_string("GENERATION"))))
        return;
    for (const OpsBase* op : ops_) {
        if (op->type() != "BiasAdd" || !op->scale_recorded || op->input_ops().empty()) continue;
        const OpsBase* producer = op->input_ops()[0];
        if (!producer->scale_recorded)
            return warn(fmt::format("has a record of the bias add {} but none of {}, which it reads, and FUSE_BIASADD is "
                                    "false",
                                    model_name(op->name()), model_name(producer->name())),
                        "FUSE_BIASADD", true);
    }
}

void DriverBase::update_weights() {
    for (OpsBase* op : ops_) op->update_weights(encoder_ctx_);
    v180::ops::quantise_constants(_get_const_ops(ops_));
}

void DriverBase::acquire_tmp_sizes() {
    for (OpsBase* op : ops_) op->acquire_tmp_size(encoder_ctx_);
}

void DriverBase::place_mcu_records() {
    for (OpsBase* op : ops_) {
        const auto [content, fw_type] = op->acquire_mcu_struct_content();
        if (content.empty()) continue;
        op->mcu_struct_addr = memplan_->alloc_mcu_struct_mem(static_cast<int64_t>(content.size()));
        op->mcu_type_id = mcuslots_.register_fw(fw_type, content);
    }
}

void DriverBase::report() const {
    const Config& cfg = config();
    if (cfg.get_bool("VERBOSE")) ops_dump();
    if (cfg.get_bool("MEMINFO")) print_mem_info();
}

void DriverBase::process_ops(const ArrayMap& input_data) {
    const Config& cfg = config();
    const ShapeMap& input_ops = cfg.get_shape_map("INPUT_OPS");
    const std::string model_file = input_path(cfg, "MODEL_FILE");
    // Read once the ops are, if it is there: an empty one, which names the folder, is refused now.
    present_input_path(cfg, "SCALE_FILE");
    const auto& output_ops = drivebase::configured_outputs(cfg);
    // The histograms' folder is checked before the work, as every output's is, and so is what draws them.
    if (cfg.get_bool("SAVE_HIST")) {
        check_output_folder(cfg, "SAVE_HIST_DIR");
        v180::numkit::ready_drawing();
    }

    encoder_ctx_ = v180::bitloom::EncoderContext::from_config(cfg);
    parse_pb(model_file);
    check_model();
    build_op_list(true);
    set_formats();
    insert_input_conversions();
    ops_ = preprocess(ops_, input_ops, input_data, output_ops);
    settle_fused_ops();
    warn_of_stale_scales();
    // No record is applied after fusion: the records give their memory back before the weights
    // are made.
    scales_.reset();
    settle_views();
    copy_plainly_read_weights();
    check_memory_fit();
    set_io_type(ops_, input_ops, output_ops);
    append_output_conversions();
    prune_ops();
    mark_constants();
    update_weights();
    acquire_tmp_sizes();
    choose_weight_cache();
    _process_memory();
    place_mcu_records();
    generate_cmd();
    report();
}

}  // namespace velkor::kit::layerroad
