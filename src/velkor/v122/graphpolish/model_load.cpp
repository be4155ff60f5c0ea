// Model loading: read, parse, check the configured names, strip, fold, remove training nodes.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

#include "velkor/common/checked.h"
#include "velkor/common/error.h"
#include "velkor/common/run_files.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/shape_inference.h"
#include "velkor/tf/transforms.h"
#include "velkor/v122/graphpolish.h"
#include "velkor/v150/memplan.h"

namespace velkor::v122::graphpolish {

namespace {

std::string md5_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

}  // namespace

void check_input_config(const tf::GraphDef& graph_def, const ShapeMap& input_ops) {
    const auto nodes = tf::map_nodes(graph_def);
    for (const auto& [name, shape] : input_ops) {
        const auto node = nodes.find(name);
        if (node == nodes.end()) error("config INPUT_OPS error, no input op called \"{}\"", name);
        // Inputs are fed numbers; a string or a handle cannot be.
        const tf::AttrValue* dtype = tf::find_attr(*node->second, "dtype");
        const auto numbers = [](tf::DataType t) { return tf::is_float_dtype(t) || tf::is_integer_dtype(t) || t == tf::DT_BOOL; };
        if (node->second->op() == "Placeholder" && dtype && !numbers(tf::base_dtype(dtype->type())))
            error("config INPUT_OPS error, input \"{}\" is a placeholder of {}, which takes no numbers", name,
                  tf::dtype_name(dtype->type()));
        // Every size derived from an input's shape stays far inside 64 bits once the input
        // itself fits the NPU's memory.
        const auto count = checked_product(shape);
        const bool negative = std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 0; });
        if (negative || !count || *count > v150::memplan::REGION_OFFSET_LIMIT)
            error("config INPUT_OPS error, input \"{}\" has shape {}: {}", name, shape_text(shape),
                  negative ? "a dimension is negative" : "more elements than NPU memory holds");
    }
}

void check_output_config(const tf::GraphDef& graph_def, const std::vector<std::string>& output_ops) {
    const auto nodes = tf::map_nodes(graph_def);
    for (const auto& name : output_ops)
        if (!nodes.count(name))
            error("config OUTPUT_OPS error, no output op called \"{}\"", name);
}

void check_graph_types(const tf::GraphDef& graph_def, const ShapeMap& input_ops) {
    tf::infer_shapes(graph_def, input_ops);
}

LoadedModel load_model(const std::string& path, const ModelReading& reading) {
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) error("MODEL_FILE can't be found: {}", path);
    std::string bytes = read_file_bytes(path, model_file_bound());
    if (reading.decode) bytes = reading.decode(std::move(bytes));

    LoadedModel model;
    model.graph_def = tf::parse_graph_def(bytes, path);
    model.md5 = md5_hex(bytes);
    std::string().swap(bytes);  // the graph holds what the compile needs of them
    check_input_config(model.graph_def, reading.input_ops);
    check_output_config(model.graph_def, reading.output_ops);
    if (reading.check) reading.check(model.graph_def);

    std::vector<std::string> input_names;
    for (const auto& entry : reading.input_ops) input_names.push_back(entry.first);
    for (const auto& node : model.graph_def.node())
        if (std::find(input_names.begin(), input_names.end(), node.name()) != input_names.end())
            model.sorted_input_ops.push_back(node.name());

    model.graph_def = tf::TransformGraph(std::move(model.graph_def), input_names, reading.output_ops,
                                         {"strip_unused_nodes", "fold_constants"}, reading.input_ops);
    // Nothing on a cycle can be computed; it would otherwise surface as an input that feeds
    // no output, or a node that never gets a shape.
    if (const auto cycle = tf::find_cycle(model.graph_def); !cycle.empty())
        error("the graph has a cycle: {}", fmt::join(cycle, " -> "));
    // Stripping drops an input that no configured output needs; say so rather than later
    // report the input as missing from the model.
    const auto stripped = tf::map_nodes(model.graph_def);
    for (const auto& name : input_names)
        if (!stripped.count(name))
            error("config INPUT_OPS error, input op \"{}\" feeds none of the configured outputs", name);
    model.graph_def = remove_training_nodes(std::move(model.graph_def), reading.output_ops);
    check_inference_batch_norms(model.graph_def);
    return model;
}

}  // namespace velkor::v122::graphpolish
