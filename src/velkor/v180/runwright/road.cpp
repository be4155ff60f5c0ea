// The driver's fields, model reading and the compile road.
#include <algorithm>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

#include "velkor/common/checked.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/transforms.h"
#include "velkor/v122/graphpolish.h"
#include "velkor/v180/graftkit.h"
#include "velkor/v122/meshweave.h"
#include "velkor/v180/ops.h"
#include "velkor/v180/runwright.h"

namespace velkor::v180::runwright {

using numkit::Format;

namespace {

std::string md5_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Configuration errors found while the model is read end the compile at once, through the
// session's failure path like every other error.
[[noreturn]] void exit_with(const std::string& line) { throw Error(line); }

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool has_key(const ShapeMap& map, const std::string& name) {
    for (const auto& entry : map)
        if (entry.first == name) return true;
    return false;
}

}  // namespace

OpsManager::OpsManager()
    : fold_rules(foldrules::fold_class_list()), memplan_(std::make_unique<v150::memplan::AddrManager>("NORMAL")) {}

void OpsManager::check_input_config(const ShapeMap& input_ops) const {
    const auto nodes = tf::map_nodes(graph_def_);
    for (const auto& [name, shape] : input_ops) {
        if (!nodes.count(name)) exit_with(fmt::format("[ERROR] config INPUT_OPS error, no input op called \"{}\"", name));
        // Every size derived from an input's shape stays far inside 64 bits once the input
        // itself fits the NPU's memory.
        const auto count = checked_product(shape);
        const bool negative = std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 0; });
        if (negative || !count || *count > v150::memplan::REGION_OFFSET_LIMIT)
            exit_with(fmt::format("[ERROR] config INPUT_OPS error, input \"{}\" has shape {}: {}", name, shape_text(shape),
                                  negative ? "a dimension is negative" : "more elements than NPU memory holds"));
    }
}

void OpsManager::check_output_config(const std::vector<std::string>& output_ops) const {
    const auto nodes = tf::map_nodes(graph_def_);
    for (const auto& name : output_ops)
        if (!nodes.count(name))
            exit_with(fmt::format("[ERROR] config OUTPUT_OPS error, no output op called \"{}\"", name));
}

void OpsManager::check_name_config() const {
    const Config& cfg = config();
    const ShapeMap& input_ops = cfg.get_shape_map("INPUT_OPS");
    // A name that matches nothing would silently do nothing: the input would be read in the
    // wrong precision, or the op would go untimed.
    for (const auto& name : cfg.get_strings("FP32_IN_OPS"))
        if (!has_key(input_ops, name))
            exit_with(fmt::format("[ERROR] config FP32_IN_OPS error, \"{}\" is not one of INPUT_OPS", name));
    for (const auto& [name, values] : cfg.get_array_map("INPUT_DATA"))
        if (!has_key(input_ops, name))
            exit_with(fmt::format("[ERROR] config INPUT_DATA error, \"{}\" is not one of INPUT_OPS", name));
    const auto nodes = tf::map_nodes(graph_def_);
    for (const auto& name : cfg.get_strings("DEBUG_TIME_OPS"))
        if (!nodes.count(name)) exit_with(fmt::format("[ERROR] config DEBUG_TIME_OPS error, no op called \"{}\"", name));
}

void OpsManager::parse_pb(const std::string& pb_file, bool cal_md5) {
    const Config& cfg = config();
    const ShapeMap& input_ops = cfg.get_shape_map("INPUT_OPS");
    const auto& output_ops = cfg.get_strings("OUTPUT_OPS");

    std::string bytes;
    try {
        bytes = read_file_bytes(pb_file);
    } catch (const Error&) {
        exit_with(fmt::format("[ERROR] PB_FILE can't be found: {}", pb_file));
    }
    graph_def_ = tf::parse_graph_def(bytes, pb_file);
    if (cal_md5) pb_md5_ = md5_hex(bytes);
    std::string().swap(bytes);  // the graph holds what the compile needs of them
    check_input_config(input_ops);
    check_output_config(output_ops);
    check_name_config();

    sorted_input_ops_.clear();
    for (const auto& node : graph_def_.node())
        if (has_key(input_ops, node.name())) sorted_input_ops_.push_back(node.name());

    std::vector<std::string> input_names;
    for (const auto& entry : input_ops) input_names.push_back(entry.first);
    graph_def_ = tf::TransformGraph(std::move(graph_def_), input_names, output_ops, {"strip_unused_nodes", "fold_constants"},
                                    input_ops);
    // Nothing on a cycle can be computed; it would otherwise surface as an input that feeds
    // no output, or a node that never gets a shape.
    if (const auto cycle = tf::find_cycle(graph_def_); !cycle.empty())
        error("the graph has a cycle: {}", fmt::join(cycle, " -> "));
    // Stripping drops an input that no configured output needs; say so rather than later
    // report the input as missing from the model.
    const auto stripped = tf::map_nodes(graph_def_);
    for (const auto& name : input_names)
        if (!stripped.count(name))
            error("config INPUT_OPS error, input op \"{}\" feeds none of the configured outputs", name);
    graph_def_ = v122::graphpolish::remove_training_nodes(std::move(graph_def_), output_ops);
    if (cfg.get_bool("FUSE_BN"))
        graph_def_ = v122::graphpolish::fold_batch_norms(graph_def_, cfg.get_strings("EXCLUDE_FUSE_BN_OPS"), output_ops);
}

void OpsManager::insert_input_conversions(const std::string& suffix) {
    const Config& cfg = config();
    const ShapeMap& input_ops = cfg.get_shape_map("INPUT_OPS");
    OpList inputs;
    for (OpsBase* op : ops_)
        if (has_key(input_ops, op->name())) inputs.push_back(op);
    for (OpsBase* input : inputs) {
        const Format fed = v150::pack::is_fp32_input(input->name()) ? Format::Fp32 : Format::Fp16;
        OpsBase* convert = ops::make_format_convert(fed, input->format, input->name() + suffix, aliasbook_, arena_);
        if (!convert)
            error("input {} has format {}: only int8 and int16 inputs can be converted", input->name(), input->format);
        graftkit::OpsOper::append_op(input, convert, false);
        ops_.insert(std::find(ops_.begin(), ops_.end(), input) + 1, convert);
        // The input op holds the data as they are fed; its conversion holds them in the input's format.
        input->format = fed;
    }
}

void OpsManager::append_output_conversions() {
    const Config& cfg = config();
    const ShapeMap& input_ops = cfg.get_shape_map("INPUT_OPS");
    const auto& output_names = cfg.get_strings("OUTPUT_OPS");
    // Decided by position in OUTPUT_OPS, the order the packers see the outputs in.
    const std::vector<bool> fp16_by_position = v150::pack::fp16_outputs(output_names);
    OpList outputs;
    for (OpsBase* op : ops_)
        if (contains(output_names, op->name())) outputs.push_back(op);
    for (OpsBase* output : outputs) {
        const auto position = std::find(output_names.begin(), output_names.end(), output->name()) - output_names.begin();
        const Format delivered = fp16_by_position[static_cast<size_t>(position)] ? Format::Fp16 : Format::Fp32;
        // An input delivered as an output is read in its integer form: the input op itself
        // holds the float data as they were fed.
        OpsBase* source = output;
        if (has_key(input_ops, output->name())) {
            const auto copy = std::find_if(ops_.begin(), ops_.end(), [&](const OpsBase* op) {
                return op->name() == output->name() + "_copy" && op->input_ops().size() == 1 &&
                       op->input_ops()[0] == output;
            });
            if (copy == ops_.end()) bug("input {} has no conversion op", output->name());
            source = *copy;
        }
        OpsBase* convert = ops::make_format_convert(source->format, delivered, output->name(), aliasbook_, arena_);
        if (!convert)
            error("output {} has format {}: only int8 and int16 outputs can be converted", output->name(),
                  source->format);
        convert->set_io_type("separate_out");
        graftkit::OpsOper::append_op(source, convert, true);
        ops_.push_back(convert);
        convert->gen_shape();
    }
}

void OpsManager::apply_scales() {
    const Config& cfg = config();
    const std::string path = cfg.get_path("SCALE_FILE");
    if (!std::filesystem::exists(path)) return;  // ops that need a scale say so, naming SCALE_FILE
    ops::apply_scale_records(ops_, ops::read_scale_file(path));
}

void OpsManager::place_mcu_records() {
    for (OpsBase* op : ops_) {
        const auto [content, fw_type] = op->acquire_mcu_struct_content();
        if (content.empty()) continue;
        op->mcu_struct_addr = memplan_->alloc_mcu_struct_mem(static_cast<int64_t>(content.size()));
        op->mcu_type_id = mcuslots_.register_fw(fw_type, content);
    }
}

void OpsManager::process_ops(const ArrayMap& input_data) {
    const Config& cfg = config();
    const ShapeMap& input_ops = cfg.get_shape_map("INPUT_OPS");
    const auto& output_ops = cfg.get_strings("OUTPUT_OPS");

    encoder_ctx_ = bitloom::EncoderContext::from_config(cfg);
    // 1-3. Read, check and rewrite the model.
    parse_pb(cfg.get_path("MODEL_FILE"));
    const auto& nodes = graph_def_.node();
    // 4-5. Every node type has an op class; the placeholders are the configured inputs.
    if (!check_ops_type(nodes)) throw TypeError("Some op types are not supported!");
    if (!check_input_ops(nodes, input_ops)) throw TypeError("Some input_ops are mismatch!");
    // 6. The op list; every op takes the element format of this compile, and the scale file.
    v122::meshweave::GGOpsGraph graph(nodes, output_ops, aliasbook_, arena_);
    ops_ = graph.ops();
    ops::update_format(ops_);
    apply_scales();
    // 7. Conversion ops behind the inputs.
    insert_input_conversions("_copy");
    // 8. Shapes, constant folding and fusion.
    ops_ = preprocess(ops_, input_ops, input_data, output_ops);
    check_memory_fit();
    // 9-10. Inputs and outputs, and conversion ops behind the outputs.
    set_io_type(ops_, input_ops, output_ops);
    append_output_conversions();
    // 11. Pruning and dependencies.
    _remove_unused_const_ops();
    _gen_tensor_dependency();
    _remove_no_dep_ops();
    // 12. The constants that stay.
    for (OpsBase* op : _get_const_ops(ops_)) op->set_io_type("const");
    // 13-14. Weights (constants no op laid out are stored in their own format), then scratch.
    for (OpsBase* op : ops_) op->update_weights(encoder_ctx_);
    ops::quantise_constants(_get_const_ops(ops_));
    for (OpsBase* op : ops_) op->acquire_tmp_size(encoder_ctx_);
    // 15. Memory.
    _process_memory();
    // 16. MCU parameter records.
    place_mcu_records();
    // 17. Commands.
    generate_cmd();
    // 18. Reports.
    if (cfg.get_bool("VERBOSE")) ops_dump();
    if (cfg.get_bool("MEMINFO")) print_mem_info();
}

void register_driver() {
    velkor::register_driver("v180", [] { return std::make_unique<OpsManager>(); });
}

}  // namespace velkor::v180::runwright
