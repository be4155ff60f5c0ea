// Model loading: read, parse, check the configured names, strip, fold, remove training nodes.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
// The low-level digest is deprecated in OpenSSL 3 in favour of EVP, which is what it avoids.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include "velkor/common/checked.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/common/heap.h"
#include "velkor/common/name_set.h"
#include "velkor/common/run_files.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/shape_inference.h"
#include "velkor/tf/transforms.h"
#include "velkor/v122/graphpolish.h"
#include "velkor/v150/memplan.h"

#ifdef VELKOR_STATIC_CRYPTO
#include <string.h>

// The digest's only call outside its own code is this one, the wipe of its context at the end;
// the archive's definition lies in the object that also runs the library's processor probe at
// every start (a handful of CPUID traps under a hypervisor), whether a digest is taken or not.
// Defined here, where the digest is, that object stays out of a program that takes only the
// digest. Weak, so that a program that needs that object for more (the tests encrypt models)
// links the library's own.
extern "C" __attribute__((weak)) void OPENSSL_cleanse(void* ptr, size_t len) { explicit_bzero(ptr, len); }
#endif

namespace velkor::v122::graphpolish {

namespace {

// OpenSSL's digest without its provider layer: EVP would link every algorithm's tables into the
// program, which a position-independent program relocates at each start. Unwanted (the
// calibration records no digest), it digests nothing.
class Md5 {
public:
    explicit Md5(bool wanted) : wanted_(wanted) {
        if (wanted_) MD5_Init(&ctx_);
    }
    void update(const void* data, size_t size) {
        if (wanted_) MD5_Update(&ctx_, data, size);
    }
    std::string hex() {
        if (!wanted_) return {};
        unsigned char digest[MD5_DIGEST_LENGTH];
        MD5_Final(digest, &ctx_);
        constexpr char kHex[] = "0123456789abcdef";
        std::string text(2 * MD5_DIGEST_LENGTH, '0');
        for (size_t i = 0; i < MD5_DIGEST_LENGTH; ++i) {
            text[2 * i] = kHex[digest[i] >> 4];
            text[2 * i + 1] = kHex[digest[i] & 15];
        }
        return text;
    }

private:
    bool wanted_;
    MD5_CTX ctx_{};
};

// The model file as the parser pulls it, each piece digested as it passes: no whole copy of
// the file is held beside the graph. A read's Error waits until the parser has returned.
class DigestedFile : public google::protobuf::io::CopyingInputStream {
public:
    DigestedFile(FileReader& file, Md5& md5) : file_(file), md5_(md5) {}
    int Read(void* buffer, int size) override {
        try {
            const size_t n = file_.read(static_cast<char*>(buffer), static_cast<size_t>(size));
            md5_.update(buffer, n);
            return static_cast<int>(n);
        } catch (...) {
            fault = std::current_exception();
            return -1;
        }
    }
    std::exception_ptr fault;

private:
    FileReader& file_;
    Md5& md5_;
};

using NodesByName = std::unordered_map<std::string_view, const tf::NodeDef*>;

void check_input_config(const NodesByName& nodes, const ShapeMap& input_ops, const Config* cfg) {
    for (const auto& [name, shape] : input_ops) {
        const auto node = nodes.find(name);
        if (node == nodes.end()) {
            const Told input = told_name(cfg, "INPUT_OPS", name);
            error("config INPUT_OPS error, no input op called {}{}", input.name, input.place);
        }
        // Inputs are fed numbers; a string or a handle cannot be.
        const tf::AttrValue* dtype = tf::find_attr(*node->second, "dtype");
        const auto numbers = [](tf::DataType t) { return tf::is_float_dtype(t) || tf::is_integer_dtype(t) || t == tf::DT_BOOL; };
        if (node->second->op() == "Placeholder" && dtype && !numbers(tf::base_dtype(dtype->type()))) {
            const Told input = told_name(cfg, "INPUT_OPS", name);
            error("config INPUT_OPS error, input {} is a placeholder of {}, which takes no numbers{}", input.name,
                  tf::dtype_name(dtype->type()), input.place);
        }
        // Every size derived from an input's shape stays far inside 64 bits once the input
        // itself fits the NPU's memory.
        const auto count = checked_product(shape);
        const bool negative = std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 0; });
        if (negative || !count || *count > v150::memplan::REGION_OFFSET_LIMIT) {
            const Told input = told_name(cfg, "INPUT_OPS", name);
            error("config INPUT_OPS error, input {} has shape {}: {}{}", input.name, shape_text(shape),
                  negative ? "a dimension is negative" : "more elements than NPU memory holds", input.place);
        }
    }
}

void check_output_config(const NodesByName& nodes, const std::vector<std::string>& output_ops, const Config* cfg) {
    for (const auto& name : output_ops) {
        if (nodes.count(name)) continue;
        // As TensorFlow names tensors: "y:k" is port k of node y, and "y" alone its port 0.
        const tf::TensorRef ref = tf::parse_tensor_ref(name);
        // Told only when refused: finding the entry's place walks the list.
        const auto told = [&] { return told_name(cfg, "OUTPUT_OPS", name); };
        if (ref.port < 0 || !nodes.count(ref.node)) {
            const Told output = told();
            error("config OUTPUT_OPS error, no output op called {}{}", output.name, output.place);
        }
        const std::string tensor = tf::tensor_ref_text(ref);
        if (tensor != name) {
            const Told output = told();
            error("config OUTPUT_OPS error, {} names port {} of {}: write it \"{}\"{}", output.name, ref.port, ref.node,
                  tensor, output.place);
        }
    }
}

}  // namespace

void check_input_config(const tf::GraphDef& graph_def, const ShapeMap& input_ops) {
    check_input_config(tf::map_nodes(graph_def), input_ops, nullptr);
}

void check_output_config(const tf::GraphDef& graph_def, const std::vector<std::string>& output_ops) {
    check_output_config(tf::map_nodes(graph_def), output_ops, nullptr);
}

void check_graph_types(const tf::GraphDef& graph_def, const ShapeMap& input_ops) {
    tf::check_shapes(graph_def, input_ops);
}

std::string md5_hex(std::string_view bytes) {
    Md5 md5(true);
    md5.update(bytes.data(), bytes.size());
    return md5.hex();
}

LoadedModel load_model(const std::string& path, const ModelReading& reading) {
    std::error_code missing;
    if (!std::filesystem::exists(path, missing))
        error("MODEL_FILE can't be found: {}{}", shown_path(path, reading.config && reading.config->hidden("MODEL_FILE")),
              given_at(reading.config, "MODEL_FILE"));
    LoadedModel model;
    Md5 md5(reading.digest);
    // A parse refuses only bytes that are no graph, a fault of the file MODEL_FILE names.
    const auto not_a_graph = [&](const Error& refused) { return Error(refused.text() + given_at(reading.config, {"MODEL_FILE"})); };
    if (reading.decode) {
        const std::string bytes = reading.decode(read_file_bytes(path, model_file_bound(reading.config)));
        ready_heap(bytes.size());
        try {
            model.graph_def = tf::parse_graph_def(bytes, path);
        } catch (const Error& refused) {
            throw not_a_graph(refused);
        }
        md5.update(bytes.data(), bytes.size());
    } else {
        FileReader file(path, model_file_bound(reading.config));
        // The parse keeps about as many bytes as the file holds, in its constants mostly.
        ready_heap(file.stated_size());
        DigestedFile source(file, md5);
        try {
            model.graph_def = tf::parse_graph_def(source, path);
        } catch (const Error& refused) {
            if (!source.fault) throw not_a_graph(refused);
        }
        if (source.fault) std::rethrow_exception(source.fault);
    }
    model.md5 = md5.hex();
    {
        const NodesByName nodes = tf::map_nodes(model.graph_def);
        check_input_config(nodes, reading.input_ops, reading.config);
        check_output_config(nodes, reading.output_ops, reading.config);
    }
    if (reading.check) reading.check(model.graph_def);
    const FileNames file_nodes = file_names(model.graph_def, reading.named_settings);

    std::vector<std::string> input_names;
    for (const auto& entry : reading.input_ops) input_names.push_back(entry.first);
    const NameSet inputs(input_names.begin(), input_names.end());
    for (const auto& node : model.graph_def.node())
        if (inputs.contains(node.name())) model.sorted_input_ops.push_back(node.name());

    model.graph_def = tf::TransformGraph(std::move(model.graph_def), input_names, reading.output_ops,
                                         {"strip_unused_nodes", "fold_constants"}, reading.input_ops);
    // Nothing on a cycle can be computed; it would otherwise surface as an input that feeds
    // no output, or a node that never gets a shape.
    if (const auto cycle = tf::find_cycle(model.graph_def); !cycle.empty())
        error("the graph has a cycle: {}", fmt::join(cycle, " -> "));
    // Stripping drops an input that no configured output needs; say so rather than later
    // report the input as missing from the model. The nodes left are walked once against the
    // inputs: a model may have thousands of them. Each node has one name by now.
    size_t kept = 0;
    for (const auto& node : model.graph_def.node()) kept += inputs.contains(node.name());
    if (kept < inputs.size()) {
        NameSet left;
        for (const auto& node : model.graph_def.node()) left.insert(node.name());
        for (const auto& name : input_names)
            if (!left.contains(name)) {
                const Told input = told_name(reading.config, "INPUT_OPS", name);
                error("config INPUT_OPS error, input op {} feeds none of the configured outputs{}", input.name, input.place);
            }
    }
    std::vector<std::string> output_nodes;
    for (const auto& name : reading.output_ops) output_nodes.push_back(tf::node_name_from_input(name));
    model.graph_def = remove_training_nodes(std::move(model.graph_def), output_nodes);
    check_inference_batch_norms(model.graph_def);
    check_named_settings(reading.named_settings, file_nodes, model.graph_def);
    return model;
}

}  // namespace velkor::v122::graphpolish
