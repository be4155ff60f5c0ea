// Every bad input ends the same way: exit status 1, exactly one "[ERROR] " line that names what
// is wrong and no "[BUG] ", "Error! Now Exit...", no file left behind and no input changed.
// Each case replaces one input of the bundled example: the model, the scale file or the
// configuration. Each runs in bounded memory, as a refusal must.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <sstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "example_model.h"
#include "support/cli.h"
#include "support/small_models.h"
#include "support/v100_graphs.h"
#include "support/v100_merged_graphs.h"
#include "support/v100_moments.h"
#include "velkor/common/config.h"
#include "velkor/common/quant_command.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/graph_builder.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using testing::snapshot;
using testing::TempDir;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

const char* const kConfig =
    "MODEL_FILE: example_model.pb\nSCALE_FILE: scales.json\nINPUT_OPS:\n  input: [1, 10, 10, 4]\n"
    "OUTPUT_OPS: [pointwise]\nOUTPUT_TYPE: c_code\nOUTPUT_FILE: example_model.c\n";

// One RSA key for the whole table, made with the openssl command line: every case but those
// that bring a configuration of their own runs with it in its configuration, and key.pem
// holds it too. No failing run may show any of it.
const std::string& test_key() {
    static const std::string key = [] {
        TempDir dir;
        const std::string command = "cd '" + dir.path().string() +
                                    "' && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem 2>/dev/null";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl cannot make a key");
        return read_text(dir / "key.pem");
    }();
    return key;
}

std::string config_with_key() {
    std::string text = std::string(kConfig) + "MODEL_DECRYPT_KEY: |\n";
    std::istringstream lines(test_key());
    for (std::string line; std::getline(lines, line);) text += "  " + line + "\n";
    return text;
}

// Pieces of the key that no output may hold: each line, and every 16 characters of its body.
std::vector<std::string> key_pieces() {
    std::vector<std::string> pieces;
    std::string body;
    std::istringstream lines(test_key());
    for (std::string line; std::getline(lines, line);) {
        pieces.push_back(line);
        if (line.rfind("-----", 0) != 0) body += line;
    }
    for (size_t at = 0; at + 16 <= body.size(); at += 8) pieces.push_back(body.substr(at, 16));
    return pieces;
}

std::string bad_input(const std::string& name) { return read_text(fs::path(VELKOR_SOURCE_DIR) / "tests/e2e/bad_inputs" / name); }

// The example model with one change.
std::string edited_model(const fs::path& dir, const std::function<void(tf::GraphDef&)>& edit) {
    tf::GraphDef graph = tf::read_graph_def((dir / "example_model.pb").string());
    edit(graph);
    return tf::serialize_graph_def(graph);
}

tf::NodeDef& node(tf::GraphDef& graph, const std::string& name) {
    for (auto& n : *graph.mutable_node())
        if (n.name() == name) return n;
    throw std::runtime_error("no node " + name);
}

// The first element of a float constant set to `value`.
std::function<void(tf::GraphDef&)> first_weight(float value) {
    return [value](tf::GraphDef& graph) {
        auto& content = *(*node(graph, "pointwise/weights").mutable_attr())["value"].mutable_tensor()->mutable_tensor_content();
        std::memcpy(content.data(), &value, sizeof value);
    };
}

// A generation-v100 graph in place of the example: by default x [1, 8] -> MatMul "fc" by the
// constant w [8, 4] -> Identity "out"; `graph` writes another. The command-line words pick the
// v100 road and its inputs and outputs.
void v100_dense(tf::GraphBuilder& b) {
    auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8});
    auto w = b.constant("w", tf::DT_FLOAT, {8, 4}, {0.5});
    auto fc = b.op("MatMul", "fc", {x, w}).attr("T", tf::DT_FLOAT);
    b.op("Identity", "out", {fc}).attr("T", tf::DT_FLOAT);
}
std::function<std::string(const TempDir&)> v100(std::function<void(tf::GraphBuilder&)> graph = v100_dense,
                                                const std::string& extra = "", const std::string& input = "[1, 8]") {
    return [graph, extra, input](const TempDir& dir) {
        tf::GraphBuilder b;
        graph(b);
        b.write((dir / "example_model.pb").string());
        return " --generation v100 --set 'INPUT_OPS={x: " + input + "}' --set OUTPUT_OPS=[out]" + extra;
    };
}
// An int32 vector constant of the v100 rows.
std::string v100_ints(tf::GraphBuilder& b, const std::string& name, const std::vector<double>& values) {
    return b.constant(name, tf::DT_INT32, {static_cast<int64_t>(values.size())}, values);
}
// The dense graph with the MatMul's weight or attributes changed.
std::function<void(tf::GraphBuilder&)> v100_matmul(const std::function<void(tf::NodeBuilder&)>& change,
                                                   const tf::Tensor& weight = tf::Tensor::from_doubles(tf::DT_FLOAT, {8, 4}, {0.5})) {
    return [change, weight](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_FLOAT);
        auto w = b.constant("w", weight);
        auto fc = b.op("MatMul", "fc", {x, w}).attr("T", tf::DT_FLOAT);
        change(fc);
        b.op("Identity", "out", {fc}).attr("T", tf::DT_FLOAT);
    };
}

// The dense graph's weight w [8, 4] of 0.5 with `value` at `index`.
std::function<void(tf::GraphBuilder&)> v100_weight_of(double value, size_t index) {
    std::vector<double> values(32, 0.5);
    values[index] = value;
    return v100_matmul([](tf::NodeBuilder&) {}, tf::Tensor::from_doubles(tf::DT_FLOAT, {8, 4}, values));
}

// x -> tf.nn.moments over `axes` -> out = mean + variance.
std::function<void(tf::GraphBuilder&)> v100_moments(const std::vector<double>& axes) {
    return [axes](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_FLOAT);
        testing::add_moments_nodes(b, "bn/moments/", x, axes, 1);
        b.op("Add", "out", {"bn/moments/normalize/mean", "bn/moments/normalize/variance"}).attr("T", tf::DT_FLOAT);
    };
}

// x -> one window op "out" of `type`: a convolution reading the constant filter w of `filter`,
// or a pool when `filter` is empty; `change` adds or replaces attributes.
std::function<void(tf::GraphBuilder&)> v100_window(const char* type, const Shape& filter, const std::vector<int64_t>& strides,
                                                   const char* padding, const char* format,
                                                   const std::function<void(tf::NodeBuilder&)>& change = {}) {
    return [=](tf::GraphBuilder& b) {
        std::vector<std::string> inputs{b.placeholder("x", tf::DT_FLOAT)};
        if (!filter.empty()) inputs.push_back(b.constant("w", tf::DT_FLOAT, filter, {0.5}));
        auto op = b.op(type, "out", inputs).attr("T", tf::DT_FLOAT).attr("strides", strides).attr("padding", padding).attr("data_format", format);
        if (filter.empty()) op.attr("ksize", std::vector<int64_t>{1, 1, 2, 2});
        if (change) change(op);
    };
}
// x -> Conv2DBackpropInput "out" of the constant output size `sizes`, the filter w [3, 3, 2, 4]
// and x [1, 4, 4, 4], at stride 2, NCHW.
std::function<void(tf::GraphBuilder&)> v100_deconv(const std::vector<double>& sizes) {
    return [=](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_FLOAT);
        auto size = b.constant("size", tf::DT_INT32, {4}, sizes);
        auto w = b.constant("w", tf::DT_FLOAT, {3, 3, 2, 4}, {0.5});
        b.op("Conv2DBackpropInput", "out", {size, w, x}).attr("T", tf::DT_FLOAT).attr("strides", std::vector<int64_t>{1, 1, 2, 2})
            .attr("padding", "SAME").attr("data_format", "NCHW");
    };
}

// x [1, 3] -> "out" = x + Cast(`type`(a, z)) of the int32 constants a [7, -7, 8] and z [2, 0, 3];
// with `of_shape`, x [1] and a = Shape(x), known once the op list has its shapes.
std::function<void(tf::GraphBuilder&)> zero_divisor(const char* type, bool of_shape = false) {
    return [=](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_FLOAT);
        const std::string a = of_shape ? std::string(b.op("Shape", "a", {x}).attr("T", tf::DT_FLOAT).attr("out_type", tf::DT_INT32))
                                       : v100_ints(b, "a", {7, -7, 8});
        auto z = v100_ints(b, "z", of_shape ? std::vector<double>{0} : std::vector<double>{2, 0, 3});
        auto q = b.op(type, "q", {a, z}).attr("T", tf::DT_INT32);
        auto qf = b.op("Cast", "qf", {q}).attr("SrcT", tf::DT_INT32).attr("DstT", tf::DT_FLOAT);
        b.op("AddV2", "out", {x, qf}).attr("T", tf::DT_FLOAT);
    };
}

// x [1, 16, 16, 4] -> a dilated convolution as TensorFlow writes it, under "conv/" -> Identity
// "out".
std::function<std::string(const TempDir&)> v100_dilated(const testing::TfDilatedConv& conv) {
    return v100([conv](tf::GraphBuilder& b) {
        const std::string y = testing::tf_dilated_conv(b, "conv/", b.placeholder("x", tf::DT_FLOAT), conv);
        b.op("Identity", "out", {y}).attr("T", tf::DT_FLOAT);
    }, "", "[1, 16, 16, 4]");
}

// x [1, 8] beside a Fill "fill" of 10^8 empty strings, which the output "out" passes on: an
// output that x does not feed, found only once the graph is folded.
void string_fill(tf::GraphBuilder& b) {
    b.placeholder("x", tf::DT_FLOAT, Shape{1, 8});
    auto dims = b.constant("dims", tf::DT_INT64, {8}, {10});
    auto value = b.constant("value", tf::Tensor::from_strings({}, {""}));
    b.op("Fill", "fill", {dims, value}).attr("T", tf::DT_STRING).attr("index_type", tf::DT_INT64);
    b.op("Identity", "out", {"fill"}).attr("T", tf::DT_STRING);
}

// The configuration with an unknown key BOMB whose value nests `levels` lists of nine aliases
// of the level below: 9^levels values once expanded, in a few hundred bytes.
std::string alias_bomb(int levels) {
    std::string text = std::string(kConfig) + "BOMB:\n  a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i <= levels; ++i) {
        text += fmt::format("  a{}: &a{} [*a{}", i, i, i - 1);
        for (int k = 1; k < 9; ++k) text += fmt::format(", *a{}", i - 1);
        text += "]\n";
    }
    return text;
}

// x [1, 8] -> Relu "out", which also waits for the constant c: a control edge, as frozen graphs
// keep them for assertions and tf.control_dependencies.
void relu_after_control(tf::GraphBuilder& b) {
    auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8});
    auto c = b.constant("c", tf::DT_FLOAT, {}, {1});
    b.op("Relu", "out", {x}).attr("T", tf::DT_FLOAT).control_input(c);
}
// x -> `type` "out" of the int64 operands `operands` (one constant each, named by their
// position) on the v100 road: what an op makes of sizes and counts at the edge of 64 bits.
std::function<void(tf::GraphBuilder&)> v100_sized(const char* type, const std::vector<std::pair<Shape, std::vector<int64_t>>>& operands) {
    return [=](tf::GraphBuilder& b) {
        std::vector<std::string> inputs{b.placeholder("x", tf::DT_FLOAT)};
        for (const auto& [shape, values] : operands)
            inputs.push_back(b.constant(fmt::format("v{}", inputs.size()), tf::Tensor::from_int64s(tf::DT_INT64, shape, values)));
        b.op(type, "out", inputs).attr("T", tf::DT_FLOAT);
    };
}
// The example with its convolution's filter read through the Identity "pointwise/weights/read".
void read_pointwise_filter(tf::GraphDef& g) {
    tf::NodeDef& read = *g.add_node();
    read.set_name("pointwise/weights/read");
    read.set_op("Identity");
    read.add_input("pointwise/weights");
    (*read.mutable_attr())["T"] = tf::attr_type(tf::DT_FLOAT);
    node(g, "pointwise").set_input(1, "pointwise/weights/read");
}
constexpr int64_t k2e40 = int64_t{1} << 40, k2e62 = int64_t{1} << 62, k2e63m1 = std::numeric_limits<int64_t>::max();

struct Case {
    const char* name;
    // Writes the bad input into the prepared directory; returns extra command-line words.
    std::function<std::string(const TempDir&)> make;
    std::string expected;  // part of the "[ERROR] " line
    const char* road = "run";
};

std::function<std::string(const TempDir&)> writes(const std::string& file, const std::string& text) {
    return [file, text](const TempDir& dir) { return dir.write(file, text), std::string(); };
}
std::function<std::string(const TempDir&)> model(const std::string& file) { return writes("example_model.pb", bad_input(file)); }
std::function<std::string(const TempDir&)> scales(const std::string& text) { return writes("scales.json", text); }
std::function<std::string(const TempDir&)> config(const std::string& text) { return writes("cfg.yaml", text); }
std::function<std::string(const TempDir&)> set(const std::string& words) {
    return [words](const TempDir&) { return " " + words; };
}
std::function<std::string(const TempDir&)> edit(std::function<void(tf::GraphDef&)> change) {
    return [change](const TempDir& dir) { return dir.write("example_model.pb", edited_model(dir.path(), change)), std::string(); };
}
std::function<std::string(const TempDir&)> both(std::function<std::string(const TempDir&)> first,
                                                std::function<std::string(const TempDir&)> second) {
    return [first, second](const TempDir& dir) { return first(dir) + second(dir); };
}
// The configuration with INPUT_DATA for `name` of two million values, some 20 MB, made as the
// case runs.
std::function<std::string(const TempDir&)> two_million_values(const std::string& name) {
    return [name](const TempDir& dir) {
        std::string values = "0.5";
        for (int i = 1; i < 2000000; ++i) values += ", -1.25e-3";
        return dir.write("cfg.yaml", std::string(kConfig) + "INPUT_DATA: {" + name + ": [" + values + "]}\n"), std::string();
    };
}
// One sample of the example's input.
std::function<std::string(const TempDir&)> features(const std::string& extra = "") {
    return [extra](const TempDir& dir) {
        std::string line = "0.5";
        for (int i = 1; i < 400; ++i) line += ",0.5";
        dir.write("feats.csv", line + "\n");
        return " --set IN_FEATS_FILE=feats.csv" + extra;
    };
}
std::function<std::string(const TempDir&)> socket_at(const std::string& name, const std::string& extra) {
    return [name, extra](const TempDir& dir) { return testing::make_socket(dir / name), extra; };
}
std::function<std::string(const TempDir&)> fifo(const std::string& name, const std::string& extra) {
    return [name, extra](const TempDir& dir) {
        if (mkfifo((dir / name).c_str(), 0600) != 0) throw std::runtime_error("no FIFO");
        return extra;
    };
}
// A file of `size` bytes that takes no room on disk.
std::function<std::string(const TempDir&)> sparse(const std::string& name, off_t size, const std::string& extra) {
    return [name, size, extra](const TempDir& dir) {
        dir.write(name, "");
        if (truncate((dir / name).c_str(), size) != 0) throw std::runtime_error("no sparse file");
        return extra;
    };
}

// A graph of its own in place of the example, every node with an int16 scale record, and the
// inputs and outputs it names.
std::function<std::string(const TempDir&)> graph(std::function<void(tf::GraphBuilder&)> build, const std::string& inputs,
                                                 const std::string& outputs, const std::string& extra = "") {
    return [build, inputs, outputs, extra](const TempDir& dir) {
        tf::GraphBuilder b;
        build(b);
        b.write((dir / "example_model.pb").string());
        std::string records;
        int id = 0;
        for (const auto& n : b.graph().node())
            records += fmt::format("{}{{\"name\": \"{}\", \"id\": {}, \"scale\": 0.00390625, \"max\": 128, \"format\": \"int16\"}}",
                                   id ? ", " : "[", n.name(), id), ++id;
        dir.write("scales.json", records + "]");
        return " --set 'INPUT_OPS=" + inputs + "' --set 'OUTPUT_OPS=" + outputs + "'" + extra;
    };
}

// x [1, 8, 8, 4] and a 1x1 convolution of it to 4 channels, "conv".
void image_and_conv(tf::GraphBuilder& b, const std::string& input = "x") {
    auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 4});
    auto w = b.constant("w", tf::DT_FLOAT, {1, 1, 4, 4}, {0.25});
    b.op("Conv2D", "conv", {input == "x" ? std::string(x) : input, w})
        .attr("T", tf::DT_FLOAT).attr("strides", {1, 1, 1, 1}).attr("padding", "VALID").attr("data_format", "NHWC");
}

tf::NodeBuilder space_to_batch(tf::GraphBuilder& b, const std::string& name, const std::string& input, int64_t block) {
    auto shape = b.constant(name + "/block_shape", tf::DT_INT32, {2}, {static_cast<double>(block), 1});
    auto pads = b.constant(name + "/paddings", tf::DT_INT32, {2, 2}, {0});
    return b.op("SpaceToBatchND", name, {input, shape, pads}).attr("T", tf::DT_FLOAT);
}

tf::NodeBuilder batch_to_space(tf::GraphBuilder& b, const std::string& name, const std::string& input) {
    auto shape = b.constant(name + "/block_shape", tf::DT_INT32, {2}, {2, 1});
    auto crops = b.constant(name + "/crops", tf::DT_INT32, {2, 2}, {0});
    return b.op("BatchToSpaceND", name, {input, shape, crops}).attr("T", tf::DT_FLOAT);
}

tf::NodeBuilder conv_of(tf::GraphBuilder& b, const std::string& name, const std::string& input, int64_t channels) {
    auto w = b.constant(name + "/w", tf::DT_FLOAT, {1, 1, channels, channels}, {0.25});
    return b.op("Conv2D", name, {input, w}).attr("T", tf::DT_FLOAT).attr("strides", {1, 1, 1, 1}).attr("padding", "VALID")
        .attr("data_format", "NHWC");
}

// x of `shape` -> a batch norm "bn" with channels first and four parameters.
std::function<std::string(const TempDir&)> nchw_batch_norm(const Shape& shape, const std::string& inputs) {
    return graph([shape](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_FLOAT, shape);
        auto one = b.constant("one", tf::DT_FLOAT, {4}, {1});
        b.op("FusedBatchNorm", "bn", {x, one, one, one, one}).attr("T", tf::DT_FLOAT).attr("epsilon", 0.001)
            .attr("is_training", false).attr("data_format", "NCHW");
    }, inputs, "[bn]");
}

// A model file sealed for key.pem with nothing behind the wrapped key and the counter block.
std::function<std::string(const TempDir&)> sealed_without_ciphertext() {
    return [](const TempDir& dir) {
        dir.write("key.pem", test_key());
        const std::string command = "cd '" + dir.path().string() +
                                    "' && openssl rand -out aes.bin 32 && openssl pkeyutl -encrypt -inkey key.pem -in aes.bin "
                                    "-out sealed.pb -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt "
                                    "rsa_mgf1_md:sha256 && head -c 16 /dev/urandom >> sealed.pb && rm aes.bin";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl cannot seal");
        return std::string(" --generation v150 --set MODEL_FILE=sealed.pb --set MODEL_ENCRYPTED=true --set MODEL_DECRYPT_KEY=key.pem");
    };
}

// ---- Hostile control flow, tensor arrays and reshapes of the v100 road ----

// x [1, 8] run round a while loop as tf.while_loop writes it (frame "loop"): a counter from 0
// while it is below 3, x multiplied by a constant each turn; "out" reads the loop's exit.
// `change` then edits the graph.
std::function<void(tf::GraphBuilder&)> v100_loop(const std::function<void(tf::GraphBuilder&)>& change = {}) {
    return [change](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_FLOAT);
        auto i0 = b.constant("i0", tf::DT_INT32, {}, {0});
        auto limit = b.constant("limit", tf::DT_INT32, {}, {3});
        const auto exits = testing::while_loop(
            b, "loop", {{i0, tf::DT_INT32}, {x, tf::DT_FLOAT}},
            [&](const testing::LoopTurn& turn) {
                return std::string(b.op("Less", "loop/Less", {turn.values[0], turn.outer("Less/Enter", limit, tf::DT_INT32)})
                                       .attr("T", tf::DT_INT32));
            },
            [&](const testing::LoopTurn& turn) {
                auto one = turn.constant("one", tf::DT_INT32, {}, {1});
                auto next = b.op("Add", "loop/add", {turn.values[0], one}).attr("T", tf::DT_INT32);
                auto w = turn.constant("w", tf::DT_FLOAT, {8, 8}, {0.125});
                auto mul = b.op("MatMul", "loop/mul", {turn.values[1], w}).attr("T", tf::DT_FLOAT);
                return std::vector<std::string>{next, mul};
            });
        b.op("Identity", "out", {exits[1]}).attr("T", tf::DT_FLOAT);
        if (change) change(b);
    };
}
// The node `name` of a graph being built.
tf::NodeDef& built(tf::GraphBuilder& b, const std::string& name) { return node(b.mutable_graph(), name); }

// x [1, 8] switched by the run-time input "pred", each branch a product, merged into "out".
void v100_switched(tf::GraphBuilder& b) {
    auto x = b.placeholder("x", tf::DT_FLOAT);
    b.op("Switch", "sw", {x, "pred"}).attr("T", tf::DT_FLOAT);
    auto w = b.constant("w", tf::DT_FLOAT, {8, 8}, {0.5});
    b.op("MatMul", "f0", {"sw", w}).attr("T", tf::DT_FLOAT);
    b.op("MatMul", "f1", {"sw:1", w}).attr("T", tf::DT_FLOAT);
    b.op("Merge", "out", {"f0", "f1"}).attr("T", tf::DT_FLOAT).attr("N", int64_t{2});
}
std::function<std::string(const TempDir&)> v100_switched_by(tf::DataType type, const std::string& shape) {
    return v100([type](tf::GraphBuilder& b) {
        b.placeholder("pred", type);
        v100_switched(b);
    }, "", "[1, 8], pred: " + shape);
}

// A tensor array "ta" of the constant size `size` (int32, of `size_shape`): x [1, 8] written
// at each of `writes` in turn, then read at `read` into "out".
std::function<std::string(const TempDir&)> v100_array(std::vector<double> size, const Shape& size_shape,
                                                     std::vector<double> writes, double read) {
    return v100([=](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_FLOAT);
        b.op("TensorArrayV3", "ta", {b.constant("n", tf::DT_INT32, size_shape, size)}).attr("dtype", tf::DT_FLOAT);
        std::string flow = "ta:1";
        for (size_t k = 0; k < writes.size(); ++k) {
            auto i = b.constant(fmt::format("i{}", k), tf::DT_INT32, {}, {writes[k]});
            flow = b.op("TensorArrayWriteV3", fmt::format("w{}", k), {"ta", i, x, flow}).attr("T", tf::DT_FLOAT);
        }
        b.op("TensorArrayReadV3", "out", {"ta", b.constant("r", tf::DT_INT32, {}, {read}), flow}).attr("dtype", tf::DT_FLOAT);
    });
}

// The example's configuration with `text` after it (its first line is line 8).
std::function<std::string(const TempDir&)> config_and(const std::string& text) { return config(std::string(kConfig) + text); }
// `levels` brackets opened, and closed when `closed`.
std::string brackets(char open, int levels, bool closed = true) {
    const char close = open == '[' ? ']' : '}';
    std::string text;
    for (int i = 0; i < levels; ++i) text += open == '[' ? "[" : "{a: ";
    return closed ? text + std::string(static_cast<size_t>(levels), close) : text;
}
// A block map `levels` deep under MODEL_INFO, one level a line.
std::string block_map(int levels) {
    std::string text = "MODEL_INFO:\n";
    for (int i = 1; i < levels; ++i) text += std::string(static_cast<size_t>(i), ' ') + "k:\n";
    return text + std::string(static_cast<size_t>(levels), ' ') + "k: x\n";
}
// Block sequences `levels` deep under NPU_UNIT, each entry opening the next on one line.
std::string block_sequences(int levels) {
    std::string text = "NPU_UNIT:\n";
    for (int i = 0; i < levels; ++i) text += "- ";
    return text + "x\n";
}

// The refusal of a list or a map for the text key MODEL_INFO.
const std::string kTextFoundAList = "configuration key MODEL_INFO: expected a text, as in MODEL_INFO: name, but found a list";
const std::string kTextFoundAMap = "configuration key MODEL_INFO: expected a text, as in MODEL_INFO: name, but found a map";
// `text` `times` times over.
std::string repeated(const std::string& text, int times) {
    std::string out;
    out.reserve(text.size() * static_cast<size_t>(times));
    for (int i = 0; i < times; ++i) out += text;
    return out;
}
// `pattern` with {} replaced by 0, 1, ... `count` - 1, one after another.
std::string numbered(const char* pattern, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += fmt::format(fmt::runtime(pattern), i);
    return out;
}
// ASCII `text` as UTF-16 or UTF-32 (`width` 2 or 4 bytes a character), after `mark`.
std::string encoded(const std::string& mark, const std::string& text, int width, bool big_endian) {
    std::string out = mark;
    for (const char c : text) {
        std::string unit(static_cast<size_t>(width), '\0');
        unit[big_endian ? unit.size() - 1 : 0] = c;
        out += unit;
    }
    return out;
}
// `text` without its line that starts with `key`.
std::string without_line(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    return text.substr(0, at) + text.substr(text.find('\n', at) + 1);
}

const Case kCases[] = {
    // Work bounded before it is done: a value is sized before it is built.
    {"folded strings", graph(string_fill, "{x: [1, 8]}", "[out]"), "input op \"x\" feeds none of the configured outputs"},
    {"fold no region holds", graph([](tf::GraphBuilder& b) {
         auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1});
         auto paddings = b.constant("paddings", tf::DT_INT32, {1, 2}, {0, 536870912});
         b.op("Pad", "pad", {b.constant("c", tf::DT_FLOAT, {1}, {0.5}), paddings}).attr("T", tf::DT_FLOAT);
         b.op("Add", "out", {x, "pad"}).attr("T", tf::DT_FLOAT);
     }, "{x: [1]}", "[out]"), "[ERROR] pad (Pad) has the output shape [536870913]: 536870913 bytes, more than the 256 MiB an NPU memory region holds"},
    {"v100 Tile no area holds", v100([](tf::GraphBuilder& b) {
         auto multiples = b.constant("multiples", tf::DT_INT32, {2}, {2147483647, 1});
         b.op("Tile", "out", {b.placeholder("x", tf::DT_FLOAT), multiples}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] out Tile: multiples [2147483647, 1] give the shape [2147483647, 8], more than a data area of 256 MiB holds"},
    {"v100 fold no area holds", v100([](tf::GraphBuilder& b) {
         auto fill = b.op("Fill", "fill", {v100_ints(b, "dims", {16385, 8192}), b.constant("one", tf::DT_FLOAT, {}, {1})}).attr("T", tf::DT_FLOAT);
         b.op("Add", "out", {b.placeholder("x", tf::DT_FLOAT), fill}).attr("T", tf::DT_FLOAT);
     }, "", "[1, 8192]"), "[ERROR] fill Fill: dimensions give the shape [16385, 8192], more than a data area of 256 MiB holds"},
    // Regression cases found by fuzzing and by hand.
    {"overflow_shape", model("overflow_shape.pb"), "node pointwise (Conv2D): window of size 4611686018427387904 is larger than the input of size 8"},
    {"fold_fill_overflow", model("fold_fill_overflow.pb"), "[ERROR] Fill is not supported!"},
    {"cfg_input_shape_2e62", config(bad_input("cfg_input_shape_2e62.yaml")), "input \"input\" has shape [1, 4611686018427387904, 10, 4]"},
    {"scales_id_1e300", scales(bad_input("scales_id_1e300.json")), ": record 0 {\"format\":\"int16\",\"id\":1e+300"},
    {"scales_deep_nesting", scales("[{\"name\":\"input\",\"max\":" + std::string(100000, '[')), "nests values more than 8 deep"},
    {"port_1e11", model("port_1e11.pb"), "node input reads output 99999999999 of pointwise/weights, which has 1 output"},
    {"port_2e7", model("port_2e7.pb"), "node pointwise reads output 20000000 of depthwise, which has 1 output"},
    {"bad_port", model("bad_port.pb"), "node pointwise reads output 7 of depthwise, which has 1 output"},
    {"huge_128mib", model("huge_128mib.pb"), "pointwise (Conv2D): filter shape [1, 1, 4, 8388608] has 8388608 channels"},
    {"huge_4gib", model("huge_4gib.pb"), "[ERROR] pointwise/weights (Const) has the output shape [1, 1, 4, 268435456]"},
    {"fold_port1", model("fold_port1.pb"), "node pointwise reads output 1 of wneg, which has 1 output"},
    {"string_weights", model("string_weights.pb"), "node pointwise/weights (Const): has dtype DT_FLOAT but its value holds DT_STRING"},
    {"cfg_complex_key", config(bad_input("cfg_complex_key.yaml")), "a key at line 9 is not a name"},
    {"cfg_mac_unit_0", config(bad_input("cfg_mac_unit_0.yaml")), "configuration key MAC_UNIT: expected an integer, at least 1, got 0"},
    {"cfg_compress_max_neg", config(bad_input("cfg_compress_max_neg.yaml")), "key COMPRESS_MAX_WEIGHT_NUMS: expected an integer, at least 0, got -1"},
    {"scales_zero_output", scales(bad_input("scales_zero_output.json")), "pointwise (Conv2D) has scale 0"},
    // An output that resolves to a file the compile reads.
    {"output is the model", set("--set OUTPUT_FILE=example_model.pb"), "is MODEL_FILE"},
    {"output is the model through ..", set("--set OUTPUT_FILE=sub/../example_model.pb"), "is MODEL_FILE"},
    {"output is the model through a link", [](const TempDir& dir) { fs::create_symlink(dir / "example_model.pb", dir / "link.c"); return std::string(" --set OUTPUT_FILE=link.c"); }, "is MODEL_FILE"},
    {"output is the scale file", set("--set OUTPUT_FILE=scales.json"), "is SCALE_FILE"},
    {"output is the configuration", set("--set OUTPUT_FILE=cfg.yaml"), "is the configuration file"},
    {"calibration of state inputs without as many state outputs", both(graph([](tf::GraphBuilder& b) {
         for (const char* name : {"a", "b", "c"}) b.placeholder(name, tf::DT_FLOAT, Shape{1, 2});
         b.op("AddV2", "o1", {"a", "b"}).attr("T", tf::DT_FLOAT);
         b.op("AddV2", "o2", {"o1", "c"}).attr("T", tf::DT_FLOAT);
     }, "{a: [1, 2], b: [1, 2], c: [1, 2]}", "[o1, o2]"),
                                                                      [](const TempDir& dir) { dir.write("feats.csv", "1,1\n"); return std::string(" --set IN_FEATS_FILE=feats.csv"); }),
     "[ERROR] the state inputs [b:0, c:0] (every input but the first) and the state outputs [o1:0] (every output but the "
     "last) differ in number: state output k feeds state input k + 1", "quant"},
    {"calibration writes over its features", [](const TempDir& dir) { dir.write("feats.csv", "1,2\n"); return std::string(" --set IN_FEATS_FILE=feats.csv --set SCALE_FILE=feats.csv"); }, "is IN_FEATS_FILE", "quant"},
    // Files that are missing or no graph.
    {"configuration is a directory", [](const TempDir& dir) { fs::remove(dir / "cfg.yaml"); fs::create_directory(dir / "cfg.yaml"); return std::string(); },
     "cannot read configuration file cfg.yaml: it is a directory, not a regular file"},
    {"configuration is a FIFO", [](const TempDir& dir) { fs::remove(dir / "cfg.yaml"); return fifo("cfg.yaml", "")(dir); },
     "cannot read configuration file cfg.yaml: it is a FIFO, not a regular file"},
    // A socket cannot even be opened: it is named by its kind all the same.
    {"configuration is a socket", [](const TempDir& dir) { fs::remove(dir / "cfg.yaml"); return socket_at("cfg.yaml", "")(dir); },
     "[ERROR] cannot read configuration file cfg.yaml: it is a socket, not a regular file"},
    {"model is a socket", socket_at("model.sock", " --set MODEL_FILE=model.sock"), "model.sock: it is a socket, not a regular file, in --set"},
    {"scale file is a socket", socket_at("scales.sock", " --set SCALE_FILE=scales.sock"), "scales.sock: it is a socket, not a regular file, in --set"},
    {"features are a socket", socket_at("feats.sock", " --set IN_FEATS_FILE=feats.sock"), "feats.sock: it is a socket, not a regular file, in --set", "quant"},
    {"model missing", set("--set MODEL_FILE=absent.pb"), "MODEL_FILE can't be found"},
    {"model is a directory", set("--set MODEL_FILE=sub"), "cannot read MODEL_FILE", "run"},
    {"config dir missing", set("--set CONFIG_DIR=nowhere"), "nowhere does not exist"},
    {"model is garbage", [](const TempDir& dir) { return dir.write("example_model.pb", "\xff\xff\xff\xff garbage"), std::string(); }, "is not a valid GraphDef"},
    {"model is truncated", [](const TempDir& dir) { return dir.write("example_model.pb", read_text(dir / "example_model.pb").substr(0, 200)), std::string(); }, "is not a valid GraphDef"},
    {"scale file missing", set("--set SCALE_FILE=none.json"), "none.json is missing"},
    {"input names no node", set("--set INPUT_OPS='{nope: [1, 10, 10, 4]}'"), "no input op called \"nope\""},
    {"output names no node", set("--set OUTPUT_OPS=[nope]"), "no output op called \"nope\""},
    {"input of the wrong rank", set("--set INPUT_OPS='{input: [1, 400]}'"), "[ERROR] node depthwise (DepthwiseConv2dNative): the input of shape [1, 400] and the filter of shape [3, 3, 4, 1] must have rank 4"},
    // Graphs that cannot be compiled as they are.
    {"cycle", edit([](tf::GraphDef& g) { node(g, "depthwise").set_input(0, "pointwise"); }), "the graph has a cycle: "},
    {"NaN weight", edit(first_weight(std::nanf(""))), "its filter pointwise/weights holds nan at index 0"},
    {"infinite weight", edit(first_weight(INFINITY)), "its filter pointwise/weights holds inf at index 0"},
    {"dtype disagrees with the value", edit([](tf::GraphDef& g) { (*node(g, "pointwise/weights").mutable_attr())["dtype"] = tf::attr_type(tf::DT_INT32); }), "node pointwise/weights (Const): has dtype DT_INT32 but its value holds DT_FLOAT"},
    {"bytes disagree with the dtype", edit([](tf::GraphDef& g) { (*node(g, "pointwise/weights").mutable_attr())["value"].mutable_tensor()->mutable_tensor_content()->resize(31); }), "tensor_content of 31 bytes"},
    // Names that say nothing by themselves are told by the node that holds them.
    {"input of an empty name", edit([](tf::GraphDef& g) { node(g, "pointwise").set_input(1, ""); }),
     "[ERROR] node pointwise (Conv2D): the graph has no node named \"\", which its input 1 reads"},
    {"op type of no name", edit([](tf::GraphDef& g) { node(g, "depthwise").set_op(""); }), "[ERROR] \"\" is not supported! (node depthwise)"},
    // A refusal that a control edge causes names it.
    {"control input", graph(relu_after_control, "{x: [1, 8]}", "[out]"),
     "[ERROR] out has a control input ^c, which the compile takes as one more input of the op (out Relu input_ops error!); "
     "remove the graph's control edges before compiling it (README: \"Control edges\")"},
    {"v100 control input", v100(relu_after_control), "[ERROR] out has a control input ^c, which the compile takes as one more "
     "input of the op (out Relu input_ops error! It has 2 inputs)"},
    // Names holding control characters stay on their line.
    {"op type with a line break", edit([](tf::GraphDef& g) { node(g, "depthwise").set_op("Bad\nType\x01"); }), "[ERROR] Bad\\nType\\u0001 is not supported!"},
    {"node name with a line break", edit([](tf::GraphDef& g) {
         first_weight(std::nanf(""))(g);
         node(g, "pointwise/weights").set_name("w\r\nx");
         node(g, "pointwise").set_input(1, "w\r\nx");
     }), "its filter w\\r\\nx holds nan at index 0"},
    {"configured name with a line break", set("--set 'INPUT_OPS={\"no\\npe\\t\": [1]}'"), "no input op called \"no\\npe\\t\""},
    // Scale records.
    {"duplicate scale records", [](const TempDir& dir) { const std::string text = read_text(dir / "scales.json"); return dir.write("scales.json", text.substr(0, text.rfind(']')) + ", {\"name\": \"input\", \"id\": 9, \"scale\": 1.0, \"max\": 1.0, \"format\": \"int16\"}]"), std::string(); }, "input has another record with scale 0.0001220703125 and format int16"},
    {"scale of the wrong type", scales("[{\"name\": \"input\", \"scale\": \"big\", \"format\": \"int16\"}]"), "\"scale\" must be a number"},
    // Configuration keys.
    {"alias bomb", config(alias_bomb(8)), "[ERROR] unknown configuration key \"BOMB\""},
    {"alias in the file", config_and("DEBUG_TIME_OPS: [&a pointwise, *a]\n"), "cfg.yaml: key DEBUG_TIME_OPS holds an alias (*name) at line 8, and aliases are not accepted"},
    {"alias in an override", set("--set 'OUTPUT_OPS=[&a pointwise, *a]'"), "configuration key OUTPUT_OPS: its value holds an alias (*name), and aliases are not accepted"},
    {"INPUT_DATA of two million values", two_million_values("nope"), "INPUT_DATA error, \"nope\" is not one of INPUT_OPS"},
    // Where the road reads none of them, they are bounded as every other value is.
    {"INPUT_DATA of two million values on v180", two_million_values("input"),
     "[ERROR] configuration file cfg.yaml holds more than 1000000 values at line 8, more than any configuration"},
    {"INPUT_DATA of two million values on v150", both(two_million_values("input"), set("--generation v150")),
     "[ERROR] configuration file cfg.yaml holds more than 1000000 values at line 8, more than any configuration"},
    {"v100 INPUT_DATA of two million values", both(two_million_values("x"), v100()),
     "[ERROR] \"x\": INPUT_DATA holds more than the 8 values its shape [1, 8] holds"},
    {"INPUT_DATA value no number", config(std::string(kConfig) + "INPUT_DATA:\n  input:\n    - 0.5\n    - abc\n"),
     "configuration key INPUT_DATA: expected a map of names to lists of numbers, as in INPUT_DATA: {name: [0.5, 1.0]}, but found a text (\"abc\") in the values of \"input\""},
    {"duplicate key", config(std::string(kConfig) + "OUTPUT_TYPE: raw\n"), "key OUTPUT_TYPE is given more than once"},
    {"FP32_IN_OPS names no input", set("--set FP32_IN_OPS=[nope]"), "FP32_IN_OPS error, \"nope\" is not one of INPUT_OPS"},
    {"DEBUG_TIME_OPS names no op", set("--set DEBUG_TIME_OPS=[nope]"), "DEBUG_TIME_OPS error, no op called \"nope\""},
    // Every setting that names nodes, on every road that reads it.
    {"v150 FP32_IN_OPS names no input", set("--generation v150 --set FP32_IN_OPS=[nope]"), "[ERROR] config FP32_IN_OPS error, \"nope\" is not one of INPUT_OPS"},
    {"v150 DEBUG_TIME_OPS names no op", set("--generation v150 --set DEBUG_TIME_OPS=[nope]"), "[ERROR] config DEBUG_TIME_OPS error, no op called \"nope\""},
    {"PRUNE_OPS_RATIO names no node", set("--set 'PRUNE_OPS_RATIO={nope: 10}'"), "[ERROR] config PRUNE_OPS_RATIO error, no op called \"nope\""},
    {"v150 PRUNE_OPS_RATIO names no node", set("--generation v150 --set 'PRUNE_OPS_RATIO={nope: 10}'"), "[ERROR] config PRUNE_OPS_RATIO error, no op called \"nope\""},
    {"WEIGHT_MIN_MAX names no node", set("--set 'WEIGHT_MIN_MAX={nope: [-1, 1]}'"), "[ERROR] config WEIGHT_MIN_MAX error, no op called \"nope\""},
    {"v150 WEIGHT_MIN_MAX names no node", set("--generation v150 --set 'WEIGHT_MIN_MAX={nope: [-1, 1]}'"), "[ERROR] config WEIGHT_MIN_MAX error, no op called \"nope\""},
    {"EXCLUDE_COMPRESS_OPS names no node", set("--set EXCLUDE_COMPRESS_OPS=[nope]"), "[ERROR] config EXCLUDE_COMPRESS_OPS error, no op called \"nope\""},
    {"v150 EXCLUDE_COMPRESS_OPS names no node", set("--generation v150 --set EXCLUDE_COMPRESS_OPS=[nope]"), "[ERROR] config EXCLUDE_COMPRESS_OPS error, no op called \"nope\""},
    {"EXCLUDE_CONV2D_COMPRESS_OPS names no node", set("--set EXCLUDE_CONV2D_COMPRESS_OPS=[nope]"), "[ERROR] config EXCLUDE_CONV2D_COMPRESS_OPS error, no op called \"nope\""},
    {"v150 EXCLUDE_CONV2D_COMPRESS_OPS names no node", set("--generation v150 --set EXCLUDE_CONV2D_COMPRESS_OPS=[nope]"), "[ERROR] config EXCLUDE_CONV2D_COMPRESS_OPS error, no op called \"nope\""},
    {"EXCLUDE_FUSE_BN_OPS names no node", set("--set FUSE_BN=true --set EXCLUDE_FUSE_BN_OPS=[nope]"), "[ERROR] config EXCLUDE_FUSE_BN_OPS error, no op called \"nope\""},
    {"v150 EXCLUDE_FUSE_BN_OPS names no node", set("--generation v150 --set EXCLUDE_FUSE_BN_OPS=[nope]"), "[ERROR] config EXCLUDE_FUSE_BN_OPS error, no op called \"nope\""},
    {"v100 EXCLUDE_FUSE_BN_OPS names no node", v100(v100_dense, " --set EXCLUDE_FUSE_BN_OPS=[nope]"), "[ERROR] config EXCLUDE_FUSE_BN_OPS error, no op called \"nope\""},
    {"v100 MEAN_SHRINK_OPS names no node", v100(v100_dense, " --set MEAN_SHRINK_OPS=[nope]"), "[ERROR] config MEAN_SHRINK_OPS error, no op called \"nope\""},
    {"calibration DEBUG_TIME_OPS names no op", features(" --set DEBUG_TIME_OPS=[nope]"), "[ERROR] config DEBUG_TIME_OPS error, no op called \"nope\"", "quant"},
    {"calibration EXCLUDE_FUSE_BN_OPS names no node", features(" --set EXCLUDE_FUSE_BN_OPS=[nope]"), "[ERROR] config EXCLUDE_FUSE_BN_OPS error, no op called \"nope\"", "quant"},
    {"v150 calibration EXCLUDE_FUSE_BN_OPS names no node", features(" --generation v150 --set EXCLUDE_FUSE_BN_OPS=[nope]"), "[ERROR] config EXCLUDE_FUSE_BN_OPS error, no op called \"nope\"", "quant"},
    {"v120 EXCLUDE_FUSE_BN_OPS names no node", features(" --generation v120 --set EXCLUDE_FUSE_BN_OPS=[nope]"), "[ERROR] config EXCLUDE_FUSE_BN_OPS error, no op called \"nope\"", "quant"},
    {"v120 output that is an input", features(" --generation v120 --set OUTPUT_OPS=[input]"), "[ERROR] output input is a view of the input input", "quant"},
    {"PRUNE_OPS_RATIO prunes every weight", set("--set 'PRUNE_OPS_RATIO={pointwise/weights: 99.99}'"), "[ERROR] PRUNE_OPS_RATIO of \"pointwise/weights\": prune ratio 99.99 would prune"},
    // A frozen variable's weight goes by its reader's name; its constant's name would do nothing.
    {"PRUNE_OPS_RATIO names the variable, not its reader", graph(testing::read_variable, "{x: [1, 8]}", "[fc1]", " --set 'PRUNE_OPS_RATIO={fc1/W: 50}'"),
     "[ERROR] config PRUNE_OPS_RATIO error, \"fc1/W\" is read as \"fc1/W/read\", the name its op knows the weight by: write \"fc1/W/read\""},
    {"v150 PRUNE_OPS_RATIO names the variable, not its reader", graph(testing::read_variable, "{x: [1, 8]}", "[fc1]", " --generation v150 --set 'PRUNE_OPS_RATIO={fc1/W: 50}'"),
     "[ERROR] config PRUNE_OPS_RATIO error, \"fc1/W\" is read as \"fc1/W/read\""},
    {"WEIGHT_MIN_MAX names the variable, not its reader", graph(testing::read_variable, "{x: [1, 8]}", "[fc1]", " --set 'WEIGHT_MIN_MAX={fc1/W: [-1, 1]}'"),
     "[ERROR] config WEIGHT_MIN_MAX error, \"fc1/W\" is read as \"fc1/W/read\""},
    {"v150 EXCLUDE_COMPRESS_OPS names the variable, not its reader", graph(testing::read_variable, "{x: [1, 8]}", "[fc1]", " --generation v150 --set EXCLUDE_COMPRESS_OPS=[fc1/W]"),
     "[ERROR] config EXCLUDE_COMPRESS_OPS error, \"fc1/W\" is read as \"fc1/W/read\""},
    {"EXCLUDE_CONV2D_COMPRESS_OPS names the filter, not its reader", both(edit(read_pointwise_filter), set("--set EXCLUDE_CONV2D_COMPRESS_OPS=[pointwise/weights]")),
     "[ERROR] config EXCLUDE_CONV2D_COMPRESS_OPS error, \"pointwise/weights\" is read as \"pointwise/weights/read\""},
    {"INPUT_DATA names no input", set("--set INPUT_DATA='{nope: [1]}'"), "INPUT_DATA error, \"nope\" is not one of INPUT_OPS"},
    {"unit channel of 0", set("--set OP_INT16_UNIT_CHANNEL=0"), "OP_INT16_UNIT_CHANNEL: expected an integer, at least 1, got 0"},
    {"negative unit channel", set("--set OP_INT8_UNIT_CHANNEL=-64"), "OP_INT8_UNIT_CHANNEL: expected an integer, at least 1, got -64"},
    {"cache line too large", set("--set CACHELINE_SIZE=1073741824"), "CACHELINE_SIZE: expected an integer, from 1 to 4096"},

    // No input is ever written over, whichever road writes: the v120 records, the key file.
    {"v120 records over the model", features(" --generation v120 --set SCALE_FILE=example_model.pb"), "is MODEL_FILE", "quant"},
    {"v120 records over the features", features(" --generation v120 --set SCALE_FILE=feats.csv"), "is IN_FEATS_FILE", "quant"},
    {"v120 records over the configuration", features(" --generation v120 --set SCALE_FILE=cfg.yaml"), "is the configuration file", "quant"},
    {"output over the key file", [](const TempDir& dir) { dir.write("key.pem", test_key()); return std::string(" --set MODEL_DECRYPT_KEY=key.pem --set OUTPUT_FILE=key.pem"); }, "[ERROR] OUTPUT_FILE is the key file of MODEL_DECRYPT_KEY"},
    {"scale records over the key file", both([](const TempDir& dir) { dir.write("key.pem", test_key()); return std::string(" --set MODEL_DECRYPT_KEY=key.pem --set SCALE_FILE=key.pem"); }, features()), "[ERROR] SCALE_FILE is the key file of MODEL_DECRYPT_KEY", "quant"},
    {"histogram over the model", [](const TempDir& dir) { fs::rename(dir / "example_model.pb", dir / "pointwise_weights.jpg"); return std::string(" --set MODEL_FILE=pointwise_weights.jpg --set SAVE_HIST=true --set SAVE_HIST_DIR=."); }, "the SAVE_HIST histogram of pointwise/weights"},
    {"histogram of a run that fails later", set("--set SAVE_HIST=true --set SAVE_HIST_DIR=. --set CONV2D_COMPRESS_ENABLE=true --set COMPRESS_MAX_WEIGHT_NUMS=1"), "pointwise Conv2D weight num cannot be greater than 1"},
    // Nor a device, a pipe or a directory.
    {"output is a FIFO", fifo("out.c", " --set OUTPUT_FILE=out.c"), "cannot write OUTPUT_FILE", "run"},
    {"output links to a FIFO", both(fifo("out.fifo", " --set OUTPUT_FILE=link.c"), [](const TempDir& dir) { fs::create_symlink("out.fifo", dir / "link.c"); return std::string(); }), "out.fifo is a FIFO, not a regular file"},
    {"output is a directory", set("--set OUTPUT_FILE=sub"), "sub: it is a directory, not a regular file"},
    {"output is empty", set("--set 'OUTPUT_FILE=\"\"'"), "[ERROR] OUTPUT_FILE is empty"},
    // An empty path names the configuration's folder: said as empty, read or written, on every road
    // that reads it (it said "it is a directory, not a regular file" for run).
    {"scale records to write empty", features(" --set 'SCALE_FILE=\"\"'"), "[ERROR] SCALE_FILE is empty: it names the file to write, in --set", "quant"},
    {"scale records to read empty", set("--set 'SCALE_FILE=\"\"'"), "[ERROR] SCALE_FILE is empty: it names the file to read, in --set"},
    {"v150 scale records to read empty", set("--generation v150 --set 'SCALE_FILE=\"\"'"), "[ERROR] SCALE_FILE is empty: it names the file to read, in --set"},
    // A path with a space at its end: the space shown.
    {"model of one space", set("--set 'MODEL_FILE=\" \"'"), "/\\u0020, in --set"},
    {"scale file is a FIFO", fifo("scales.fifo", " --set SCALE_FILE=scales.fifo"), "scales.fifo: it is a FIFO, not a regular file"},
    // Nor a standard stream or a descriptor, which a rename would replace with what it is open on.
    {"output is standard output", set("--set OUTPUT_FILE=/dev/stdout"), "[ERROR] cannot write OUTPUT_FILE /dev/stdout: /proc/self/fd/1 is an open descriptor, not a regular file"},
    {"output is standard error", set("--set OUTPUT_FILE=/dev/stderr"), "[ERROR] cannot write OUTPUT_FILE /dev/stderr: /proc/self/fd/2 is an open descriptor"},
    {"output is descriptor 1", set("--set OUTPUT_FILE=/dev/fd/1"), "[ERROR] cannot write OUTPUT_FILE /dev/fd/1: it is an open descriptor"},
    {"output is this process's descriptor 1", set("--set OUTPUT_FILE=/proc/self/fd/1"), "[ERROR] cannot write OUTPUT_FILE /proc/self/fd/1: it is an open descriptor"},
    {"scale records to standard output", features(" --set SCALE_FILE=/dev/stdout"), "[ERROR] cannot write SCALE_FILE /dev/stdout: /proc/self/fd/1 is an open descriptor", "quant"},
    // Every output's folder is there before the work begins.
    {"output in a folder that does not exist", set("--set OUTPUT_FILE=none/out.c"), "/none/out.c: its folder", "run"},
    {"scale records in a folder that does not exist", features(" --set SCALE_FILE=none/scales.json"), "/none/scales.json: its folder", "quant"},
    {"v120 records in a folder that does not exist", features(" --generation v120 --set SCALE_FILE=none/q.json"), "/none/q.json: its folder", "quant"},
    {"histograms in a folder that does not exist", set("--set SAVE_HIST=true --set SAVE_HIST_DIR=none"), "/none does not exist"},
    {"histograms in a file", set("--set SAVE_HIST=true --set SAVE_HIST_DIR=cfg.yaml"), "cfg.yaml is not a folder"},
    // Inputs end, and within their bounds.
    {"model is a device", set("--set MODEL_FILE=/dev/zero"), "cannot read MODEL_FILE /dev/zero: it is a character device, not a regular file"},
    {"model is a FIFO", fifo("model.fifo", " --set MODEL_FILE=model.fifo"), "model.fifo: it is a FIFO, not a regular file"},
    {"model beyond 2 GiB", sparse("huge.pb", (off_t{2} << 30) + 1, " --set MODEL_FILE=huge.pb"), "huge.pb: it holds more than 2147483648 bytes"},
    {"features are a device", features(" --set IN_FEATS_FILE=/dev/zero"), "cannot read IN_FEATS_FILE /dev/zero: it is a character device", "quant"},
    {"features beyond their bound", features(" --set IN_FEATS_MAX_SIZE=100"), "feats.csv: it holds more than 100 bytes (IN_FEATS_MAX_SIZE)", "quant"},
    {"key is a device", set("--generation v150 --set MODEL_ENCRYPTED=true --set MODEL_DECRYPT_KEY=/dev/zero"), "MODEL_DECRYPT_KEY is neither PEM text nor the path of a readable key file: it is a character device, not a regular file;"},
    {"key beyond 64 KiB", sparse("big.pem", 65537, " --generation v150 --set MODEL_ENCRYPTED=true --set MODEL_DECRYPT_KEY=big.pem"), "key file: it holds more than 65536 bytes (64 KiB"},
    {"sealed model without ciphertext", sealed_without_ciphertext(),
     "sealed.pb holds no ciphertext: nothing follows the wrapped key and the counter block (MODEL_FILE in --set, MODEL_ENCRYPTED in --set)"},
    // A key given in the wrong form is never shown.

    // Every message starts "[ERROR] " and names what is wrong.
    {"empty configuration", config(""), "[ERROR] MODEL_FILE is not set"},
    {"configuration with a model alone", config("MODEL_FILE: example_model.pb\n"), "[ERROR] config OUTPUT_OPS error, no output op is configured"},
    {"convolution beyond the compression limit", set("--set CONV2D_COMPRESS_ENABLE=true --set COMPRESS_MAX_WEIGHT_NUMS=1"), "[ERROR] pointwise Conv2D weight num cannot be greater than 1,"},
    {"MAC_UNIT beyond the weight count", set("--set CONV2D_COMPRESS_ENABLE=true --set MAC_UNIT=9223372036854775807"), "[ERROR] pointwise (Conv2D): MAC_UNIT 9223372036854775807 is too large: 4 weights aligned to it do not fit in a 64-bit count, in --set"},
    {"matrix beyond the compression limit", graph([](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_FLOAT, Shape{2, 16});
        auto w = b.constant("w", tf::DT_FLOAT, {16, 40}, {0.25});
        b.op("MatMul", "fc", {x, w}).attr("T", tf::DT_FLOAT);
    }, "{x: [2, 16]}", "[fc]", " --set COMPRESS_ENABLE=true --set COMPRESS_MAX_WEIGHT_NUMS=1"), "[ERROR] fc MatMul weight num cannot be greater than 1,"},
    {"space to batch alone", graph([](tf::GraphBuilder& b) { space_to_batch(b, "stb", b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 4}), 2); }, "{x: [1, 8, 8, 4]}", "[stb]"), "[ERROR] stb SpaceToBatchND not supported"},
    {"batch to space alone", graph([](tf::GraphBuilder& b) { batch_to_space(b, "bts", b.placeholder("x", tf::DT_FLOAT, Shape{2, 4, 8, 4})); }, "{x: [2, 4, 8, 4]}", "[bts]"), "[ERROR] bts BatchToSpaceND not supported"},
    {"a Relu inside the dilation chain", graph([](tf::GraphBuilder& b) {
        space_to_batch(b, "stb", b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 4}), 2);
        conv_of(b, "conv", "stb", 4);
        b.op("Relu", "relu", {"conv"}).attr("T", tf::DT_FLOAT);
        batch_to_space(b, "bts", "relu");
    }, "{x: [1, 8, 8, 4]}", "[bts]"), "SpaceToBatchND not supported"},
    {"space to batch read by two convolutions", graph([](tf::GraphBuilder& b) {
        space_to_batch(b, "stb", b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 4}), 2);
        batch_to_space(b, "bts1", conv_of(b, "conv1", "stb", 4));
        batch_to_space(b, "bts2", conv_of(b, "conv2", "stb", 4));
        b.op("Add", "sum", {"bts1", "bts2"}).attr("T", tf::DT_FLOAT);
    }, "{x: [1, 8, 8, 4]}", "[sum]"), "[ERROR] stb SpaceToBatchND not supported"},
    {"space to batch block of 2^30", graph([](tf::GraphBuilder& b) {
        space_to_batch(b, "stb", b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 4}), int64_t{1} << 30);
        batch_to_space(b, "bts", conv_of(b, "conv", "stb", 4));
    }, "{x: [1, 8, 8, 4]}", "[bts]"), "node stb (SpaceToBatchND): padded size 8 of dimension 1 is not a multiple of block size 1073741824"},
    {"negative variance folded", graph([](tf::GraphBuilder& b) {
        image_and_conv(b);
        auto one = b.constant("one", tf::DT_FLOAT, {4}, {1});
        auto var = b.constant("var", tf::DT_FLOAT, {4}, {1, -1, 1, 1});
        b.op("FusedBatchNorm", "bn", {"conv", one, one, one, var}).attr("T", tf::DT_FLOAT).attr("epsilon", 0.001).attr("is_training", false);
    }, "{x: [1, 8, 8, 4]}", "[bn]", " --set FUSE_BN=true"), "[ERROR] bn: variance plus epsilon is negative in channel 1"},
    {"Pack of scalars on axis 1", graph([](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_FLOAT, Shape{});
        b.op("Pack", "p", {x, x}).attr("T", tf::DT_FLOAT).attr("N", 2).attr("axis", 1);
    }, "{x: []}", "[p]"), "[ERROR] node p (Pack): axis 1 is out of range for rank 1"},
    {"Pad by 2^30", graph([](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 4});
        auto pads = b.constant("pads", tf::DT_INT32, {4, 2}, {0, 0, 0, 1073741824, 0, 0, 0, 0});
        b.op("Pad", "pad", {x, pads}).attr("T", tf::DT_FLOAT);
    }, "{x: [1, 8, 8, 4]}", "[pad]"), "[ERROR] pad"},
    {"Pad by an int64 2^61", graph([](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 4});
        auto pads = b.constant("pads", tf::DT_INT64, {4, 2}, {0, 0, 0, 2305843009213693952.0, 0, 0, 0, 0});
        b.op("Pad", "pad", {x, pads}).attr("T", tf::DT_FLOAT).attr("Tpaddings", tf::DT_INT64);
    }, "{x: [1, 8, 8, 4]}", "[pad]"), "[ERROR] pad"},
    {"matrix of no columns", graph([](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 64});
        auto w = b.constant("w", tf::DT_FLOAT, {64, 0}, {});
        b.op("MatMul", "fc", {x, w}).attr("T", tf::DT_FLOAT);
    }, "{x: [1, 64]}", "[fc]"), "[ERROR] fc"},
    {"input of no rows", set("--set 'INPUT_OPS={input: [1, 0, 10, 4]}'"), "node depthwise (DepthwiseConv2dNative): window of size 3 is larger than the input of size 0"},
    {"input of the wrong depth", set("--set 'INPUT_OPS={input: [1, 10, 10, 5]}'"), "node depthwise (DepthwiseConv2dNative): the input of shape [1, 10, 10, 5] has depth 5, but the filter of shape [3, 3, 4, 1] takes 4"},

    // Graphs TensorFlow itself refuses are refused, naming the node, never compiled.
    {"integer FloorMod by zero", graph(zero_divisor("FloorMod"), "{x: [1, 3]}", "[out]"), "[ERROR] node q (FloorMod): integer division by zero"},
    {"integer FloorDiv by zero on v150", graph(zero_divisor("FloorDiv"), "{x: [1, 3]}", "[out]", " --generation v150"), "[ERROR] node q (FloorDiv): integer division by zero"},
    {"v100 integer FloorMod by zero", v100(zero_divisor("FloorMod"), "", "[1, 3]"), "[ERROR] node q (FloorMod): integer division by zero"},
    {"v100 integer FloorDiv by zero on NPU64", v100(zero_divisor("FloorDiv"), " --set NPU_UNIT=NPU64", "[1, 3]"), "[ERROR] node q (FloorDiv): integer division by zero"},
    {"v100 integer FloorMod of a shape by zero", v100(zero_divisor("FloorMod", true), " --set NPU_UNIT=NPU64", "[1]"), "[ERROR] q FloorMod integer division by zero: the divisor z holds 0"},
    {"batch norm NCHW with the parameters of the last axis", nchw_batch_norm({1, 8, 8, 4}, "{x: [1, 8, 8, 4]}"), "[ERROR] node bn (FusedBatchNorm): input 1 of shape [4] must hold one value for each of the 8 channels (NCHW) of the input of shape [1, 8, 8, 4]"},
    {"batch norm NCHW", nchw_batch_norm({1, 4, 8, 8}, "{x: [1, 4, 8, 8]}"), "[ERROR] bn (FusedBatchNorm): data_format NCHW is not supported: the batch norm command takes its channels last (NHWC)"},
    {"Mul by an empty run-time operand", graph([](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 4});
        auto y = b.placeholder("y", tf::DT_FLOAT, Shape{1, 8, 8, 0});
        b.op("Mul", "mul", {x, y}).attr("T", tf::DT_FLOAT);
    }, "{x: [1, 8, 8, 4], y: [1, 8, 8, 0]}", "[mul]"), "[ERROR] node mul (Mul): shapes [1, 8, 8, 4] and [1, 8, 8, 0] do not broadcast"},
    {"Squeeze of a dimension of 8", graph([](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 4});
        b.op("Squeeze", "sq", {x}).attr("T", tf::DT_FLOAT).attr("squeeze_dims", {1});
    }, "{x: [1, 8, 8, 4]}", "[sq]"), "[ERROR] node sq (Squeeze): cannot squeeze dimension 1 of size 8"},
    {"int32 weight of a float MatMul", graph([](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_FLOAT, Shape{2, 16});
        auto w = b.constant("w", tf::DT_INT32, {16, 40}, {1});
        b.op("MatMul", "fc", {x, w}).attr("T", tf::DT_FLOAT);
    }, "{x: [2, 16]}", "[fc]"), "[ERROR] node fc (MatMul): input 1 (w) is DT_INT32, but its attribute T is DT_FLOAT"},
    {"int32 operand of a float Mul", graph([](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 4});
        auto c = b.constant("c", tf::DT_INT32, {4}, {2});
        b.op("Mul", "mul", {x, c}).attr("T", tf::DT_FLOAT);
    }, "{x: [1, 8, 8, 4]}", "[mul]"), "[ERROR] node mul (Mul): input 1 (c) is DT_INT32, but its attribute T is DT_FLOAT"},
    {"permutation of two dimensions", graph([](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 4});
        auto perm = b.constant("perm", tf::DT_INT32, {2, 2}, {0, 2, 1, 3});
        b.op("Transpose", "t", {x, perm}).attr("T", tf::DT_FLOAT);
    }, "{x: [1, 8, 8, 4]}", "[t]"), "[ERROR] node t (Transpose): input 1 (perm) must have rank 1, has shape [2, 2]"},
    {"reshape to a shape of two dimensions", graph([](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 4});
        auto shape = b.constant("shape", tf::DT_INT32, {2, 2}, {1, 16, 16, 1});
        b.op("Reshape", "r", {x, shape}).attr("T", tf::DT_FLOAT);
    }, "{x: [1, 8, 8, 4]}", "[r]"), "[ERROR] node r (Reshape): input 1 (shape) must have rank at most 1, has shape [2, 2]"},
    {"reshape to a float shape", graph([](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 4});
        auto shape = b.constant("shape", tf::DT_FLOAT, {2}, {16, 16});
        b.op("Reshape", "r", {x, shape}).attr("T", tf::DT_FLOAT);
    }, "{x: [1, 8, 8, 4]}", "[r]"), "[ERROR] node r (Reshape): input 1 (shape) is DT_FLOAT, but its attribute Tshape is DT_INT32"},
    {"Mean over float axes", graph([](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 4});
        auto axes = b.constant("axes", tf::DT_FLOAT, {1}, {3});
        b.op("Mean", "m", {x, axes}).attr("T", tf::DT_FLOAT).attr("keep_dims", true);
    }, "{x: [1, 8, 8, 4]}", "[m]"), "[ERROR] node m (Mean): input 1 (axes) is DT_FLOAT, but its attribute Tidx is DT_INT32"},
    {"a control input read as data", graph([](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 4});
        b.op("Relu", "r", {x}).attr("T", tf::DT_FLOAT);
        b.op("Add", "sum", {x, "^r"}).attr("T", tf::DT_FLOAT);
    }, "{x: [1, 8, 8, 4]}", "[sum]"), "[ERROR] node sum (Add): expects 2 inputs, has 1"},
    {"a string placeholder", graph([](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_STRING, Shape{1, 8, 8, 4});
        b.op("Relu", "r", {x}).attr("T", tf::DT_FLOAT);
    }, "{x: [1, 8, 8, 4]}", "[r]"), "[ERROR] config INPUT_OPS error, input \"x\" is a placeholder of DT_STRING, which takes no numbers"},
    {"a quote left open at the end", config(std::string(kConfig) + "NPU_UNIT: \"npu\n"), "cfg.yaml is malformed: the value quoted with \" at line 8 has no closing quote"},
    {"unknown QUANT_METHOD", set("--set QUANT_METHOD=minmx"), "configuration key QUANT_METHOD: expected one of minmax, kld, aciq, aciq_mse, got \"minmx\"", "quant"},
    {"QUANT_METHOD in capitals", set("--set QUANT_METHOD=MinMax"), "QUANT_METHOD: expected one of minmax, kld, aciq, aciq_mse, got \"MinMax\"", "quant"},
    // Generation v100.
    // --generation v100 is a usage error of `quant`; the configuration's GENERATION is read later.
    {"v100 calibration", [](const TempDir& dir) {
         std::string words = v100()(dir);
         return words.replace(words.find("--generation v100"), 17, "--set GENERATION=v100");
     }, "[ERROR] generation v100 has no calibration road, in --set", "quant"},
    {"v100 type without a class", v100([](tf::GraphBuilder& b) {
         auto x = b.placeholder("x", tf::DT_FLOAT);
         std::vector<std::string> inputs{x};
         for (const char* name : {"scale", "offset", "mean", "variance"}) inputs.push_back(b.constant(name, tf::DT_FLOAT, {3}, {1.0}));
         b.op("FusedBatchNorm", "out", inputs).attr("T", tf::DT_FLOAT).attr("is_training", false).attr("epsilon", 0.001);
     }, "", "[1, 2, 2, 3]"), "[ERROR] FusedBatchNorm is not supported!"},
    {"v100 pool without its data format", v100([](tf::GraphBuilder& b) {
         auto x = b.placeholder("x", tf::DT_FLOAT);
         b.op("MaxPool", "out", {x}).attr("T", tf::DT_FLOAT).attr("ksize", {1, 2, 2, 1}).attr("strides", {1, 2, 2, 1}).attr("padding", "VALID");
     }, "", "[1, 4, 4, 2]"), "[ERROR] out (MaxPool): attribute \"data_format\" is missing"},
    {"v100 INPUT_DATA of another count", v100(v100_dense, " --set 'INPUT_DATA={x: [1, 2]}'"), "[ERROR] \"x\": INPUT_DATA holds 2 values, but its shape [1, 8] holds 8, in --set"},
    {"v100 float size without its element type", v100(v100_dense, " --set FLOAT_SIZE=4"), "[ERROR] FLOAT_SIZE 4 needs CTYPES_FLOAT float32, not uint16 (FLOAT_SIZE in --set)"},
    {"v100 MatMul transposed", v100(v100_matmul([](tf::NodeBuilder& fc) { fc.attr("transpose_b", true); })), "[ERROR] fc MatMul transpose_a and transpose_b must be False"},
    {"v100 MatMul of rank 3", v100(v100_dense, "", "[1, 2, 8]"), "[ERROR] fc MatMul inputs must be matrices, but their shapes are [1, 2, 8] and [8, 4]"},
    {"v100 MatMul weights of more values than their shape", v100([](tf::GraphBuilder& b) {
         v100_dense(b);
         tf::TensorProto& w = *(*node(b.mutable_graph(), "w").mutable_attr())["value"].mutable_tensor();
         w.clear_tensor_content();
         for (int i = 0; i < 33; ++i) w.add_float_val(0.5f);
     }), "[ERROR] w Const holds no value it could decode, and fc (MatMul) reads it"},
    {"v100 string weights", v100(v100_matmul([](tf::NodeBuilder&) {}, tf::Tensor::from_strings({8, 4}, std::vector<std::string>(32, "w")))), "[ERROR] node fc (MatMul): input 1 (w) is DT_STRING, but its attribute T is DT_FLOAT"},
    // Weights the other roads refuse.
    {"v100 NaN weight", v100(v100_weight_of(std::nan(""), 0)), "[ERROR] fc (MatMul): its weight w holds nan at index 0, which fp16 weights cannot store"},
    {"v100 infinite weight", v100(v100_weight_of(-INFINITY, 5), " --set FLOAT_SIZE=4 --set CTYPES_FLOAT=float32"),
     "[ERROR] fc (MatMul): its weight w holds -inf at index 5, which fp32 weights cannot store"},
    {"v100 NaN filter", v100([](tf::GraphBuilder& b) {
         std::vector<double> values(9, 0.5);
         values[0] = std::nan("");
         b.constant("w", tf::Tensor::from_doubles(tf::DT_FLOAT, {3, 3, 1, 1}, values));
         b.op("Conv2D", "out", {b.placeholder("x", tf::DT_FLOAT), "w"}).attr("T", tf::DT_FLOAT).attr("strides", std::vector<int64_t>{1, 1, 1, 1})
             .attr("padding", "SAME").attr("data_format", "NCHW");
     }, "", "[1, 1, 8, 8]"), "[ERROR] out (Conv2D): its filter w holds nan at index 0, which fp16 weights cannot store"},
    {"v100 bool weights of a float MatMul", v100(v100_matmul([](tf::NodeBuilder&) {}, tf::Tensor::from_doubles(tf::DT_BOOL, {8, 4}, {1}))),
     "[ERROR] node fc (MatMul): input 1 (w) is DT_BOOL, but its attribute T is DT_FLOAT"},
    {"v100 weights of a negative dimension", v100([](tf::GraphBuilder& b) {
         v100_dense(b);
         auto& tensor = *(*b.mutable_graph().mutable_node(1)->mutable_attr())["value"].mutable_tensor();
         tensor.mutable_tensor_shape()->mutable_dim(1)->set_size(-1);
         tensor.clear_tensor_content();
     }), "[ERROR] w Const: shape [8, -1] has a negative dimension"},
    {"v100 ListDiff of run-time data read by a Relu", v100([](tf::GraphBuilder& b) {
         auto x = b.placeholder("x", tf::DT_FLOAT);
         auto y = b.constant("y", tf::DT_FLOAT, {1}, {0});
         auto d = b.op("ListDiff", "d", {x, y}).attr("T", tf::DT_FLOAT).attr("out_idx", tf::DT_INT32);
         auto r = b.op("Relu", "r", {d}).attr("T", tf::DT_FLOAT);
         b.op("Identity", "out", {r}).attr("T", tf::DT_FLOAT);
     }, "", "[4]"), "[ERROR] d ListDiff input must be prepared"},
    {"v100 Exit without an Enter", v100([](tf::GraphBuilder& b) {
         auto x = b.placeholder("x", tf::DT_FLOAT);
         b.op("Exit", "loop/out", {x}).attr("T", tf::DT_FLOAT);
         b.op("Identity", "out", {"loop/out"}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] loop/out Exit reads x, not the exit port of a loop's Switch"},
    {"v100 depthwise in NHWC", v100(v100_window("DepthwiseConv2dNative", {3, 3, 2, 1}, {1, 1, 1, 1}, "SAME", "NHWC"), "", "[1, 8, 8, 2]"),
     "[ERROR] out DepthwiseConv2dNative data format must be NCHW"},
    {"v100 convolution stride above 20", v100(v100_window("Conv2D", {3, 3, 1, 1}, {1, 1, 21, 1}, "SAME", "NCHW"), "", "[1, 1, 64, 64]"),
     "[ERROR] out strides H: 21, W: 1 should not be larger than 20"},
    {"v100 convolution stride of 0", v100(v100_window("Conv2D", {3, 3, 1, 1}, {1, 1, 0, 1}, "SAME", "NCHW"), "", "[1, 1, 8, 8]"),
     "[ERROR] out Conv2D strides [1, 1, 0, 1] must be four entries of at least 1"},
    {"v100 convolution output of 0", v100(v100_window("Conv2D", {3, 3, 1, 1}, {1, 1, 1, 1}, "VALID", "NCHW"), "", "[1, 1, 2, 8]"),
     "[ERROR] out Conv2D VALID output 0 x 6: the kernel 3 x 3 does not fit the input 2 x 8"},
    {"v100 convolution padding", v100(v100_window("Conv2D", {3, 3, 1, 1}, {1, 1, 1, 1}, "FULL", "NCHW"), "", "[1, 1, 8, 8]"),
     "[ERROR] out Conv2D padding FULL is not supported, only SAME or VALID"},
    {"v100 convolution data format", v100(v100_window("Conv2D", {3, 3, 1, 1}, {1, 1, 1, 1}, "SAME", "NCWH"), "", "[1, 1, 8, 8]"),
     "[ERROR] out Conv2D data format NCWH is not supported, only NHWC or NCHW"},
    {"v100 convolution output above 65535", v100(v100_window("Conv2D", {3, 3, 1, 1}, {1, 1, 1, 1}, "SAME", "NCHW"), "", "[1, 1, 256, 256]"),
     "[ERROR] out Conv2D can't support output height * width > 65535: [1, 1, 256, 256]"},
    {"v100 convolution kernel above 11", v100(v100_window("Conv2D", {13, 13, 1, 1}, {1, 1, 1, 1}, "VALID", "NCHW"), "", "[1, 1, 16, 16]"),
     "[ERROR] out Conv2D can't support filter shape: [1, 1, 13, 13]"},
    {"v100 convolution filter read twice", v100([](tf::GraphBuilder& b) {
         auto x = b.placeholder("x", tf::DT_FLOAT);
         auto w = b.constant("w", tf::DT_FLOAT, {3, 3, 2, 2}, {0.5});
         auto first = b.op("Conv2D", "first", {x, w}).attr("T", tf::DT_FLOAT).attr("strides", std::vector<int64_t>{1, 1, 1, 1})
                          .attr("padding", "VALID").attr("data_format", "NCHW");
         b.op("Conv2D", "out", {first, w}).attr("T", tf::DT_FLOAT).attr("strides", std::vector<int64_t>{1, 1, 1, 1})
             .attr("padding", "VALID").attr("data_format", "NCHW");
     }, "", "[1, 2, 8, 8]"),
     "[ERROR] first Conv2D input op1 must be prepared: its filter w has 2 consumers, where the command embeds a filter read by one op only"},
    {"v100 pool window of 0", v100(v100_window("MaxPool", {}, {1, 1, 1, 1}, "SAME", "NCHW", [](tf::NodeBuilder& op) { op.attr("ksize", std::vector<int64_t>{1, 1, 0, 2}); }), "", "[1, 2, 8, 8]"),
     "[ERROR] out MaxPool ksize [1, 1, 0, 2] must be four entries of at least 1"},
    {"v100 transposed convolution without NPU64", v100(v100_deconv({1, 2, 8, 8}), "", "[1, 4, 4, 4]"),
     "[ERROR] out NPU32 Conv2DBackpropInput not supported: NPU_UNIT is \"\", and only NPU_UNIT: NPU64 runs it"},
    // A setting found at fault in the compile ends with where it was given, as one refused where it
    // is read in does.
    {"v100 transposed convolution on the unit the file sets", both(config_and("NPU_UNIT: NPU32\n"), v100(v100_deconv({1, 2, 8, 8}), "", "[1, 4, 4, 4]")),
     "[ERROR] out NPU32 Conv2DBackpropInput not supported: NPU_UNIT is \"NPU32\", and only NPU_UNIT: NPU64 runs it, at line 8 of cfg.yaml"},
    {"v100 INPUT_DATA of another count in the file", both(config_and("INPUT_DATA:\n  x: [1, 2]\n"), v100()),
     "[ERROR] \"x\": INPUT_DATA holds 2 values, but its shape [1, 8] holds 8, at line 9 of cfg.yaml"},
    {"v100 Pow of a negative exponent with ACT_FUNC_USE_NPU set", both(config_and("ACT_FUNC_USE_NPU: true\n"), v100([](tf::GraphBuilder& b) {
         b.op("Pow", "out", {b.placeholder("x", tf::DT_FLOAT), b.constant("e", tf::DT_FLOAT, {}, {-1})}).attr("T", tf::DT_FLOAT);
     })), "[ERROR] out Pow with a negative exponent is not supported on the NPU (set ACT_FUNC_USE_NPU false), at line 8 of cfg.yaml"},
    {"v100 float size of the file against the element type of --set", both(config_and("FLOAT_SIZE: 4\n"), v100(v100_dense, " --set CTYPES_FLOAT=uint16")),
     "[ERROR] FLOAT_SIZE 4 needs CTYPES_FLOAT float32, not uint16 (FLOAT_SIZE at line 8 of cfg.yaml, CTYPES_FLOAT in --set)"},
    {"v100 transposed convolution of an output size its data cannot have", v100(v100_deconv({1, 2, 12, 8}), " --set NPU_UNIT=NPU64", "[1, 4, 4, 4]"),
     "[ERROR] out output size [1, 2, 12, 8] does not fit the data [1, 4, 4, 4]: a SAME convolution of it by a 3 x 3 kernel at strides 2 x 2 gives 6 x 4"},
    {"v100 FloorDiv off the 64-bit unit", v100([](tf::GraphBuilder& b) {
         b.op("FloorDiv", "out", {b.placeholder("x", tf::DT_FLOAT), b.constant("d", tf::DT_FLOAT, {8}, {2})}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] out FloorDiv only supported on NPU64 (NPU_UNIT is \"\")"},
    {"v100 Pow of a negative exponent on the NPU", v100([](tf::GraphBuilder& b) {
         b.op("Pow", "out", {b.placeholder("x", tf::DT_FLOAT), b.constant("e", tf::DT_FLOAT, {}, {-1})}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] out Pow with a negative exponent is not supported on the NPU (set ACT_FUNC_USE_NPU false)"},
    {"v100 Pow of a run-time exponent", v100([](tf::GraphBuilder& b) {
         auto x = b.placeholder("x", tf::DT_FLOAT);
         b.op("Pow", "out", {x, x}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] out Pow input_ops error!"},
    {"v100 AddN of differing counts", v100([](tf::GraphBuilder& b) {
         b.op("AddN", "out", {b.placeholder("x", tf::DT_FLOAT), b.constant("k", tf::DT_FLOAT, {4}, {1})}).attr("T", tf::DT_FLOAT).attr("N", int64_t{2});
     }), "[ERROR] out AddN input shapes differ"},
    {"v100 Less of shapes that do not broadcast", v100([](tf::GraphBuilder& b) {
         b.op("Less", "out", {b.placeholder("x", tf::DT_FLOAT), b.constant("k", tf::DT_FLOAT, {3}, {1})}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] out Less operands of shapes [1, 8] and [3] do not broadcast"},
    {"v100 output a view of its input", v100([](tf::GraphBuilder& b) {
         b.op("Identity", "out", {b.placeholder("x", tf::DT_FLOAT)}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] output out is a view of the input x"},
    {"v100 BiasAdd bias of rank 2", v100([](tf::GraphBuilder& b) {
         auto bias = b.constant("bias", tf::DT_FLOAT, {1, 8}, {0.5});
         b.op("BiasAdd", "out", {b.placeholder("x", tf::DT_FLOAT), bias}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] out BiasAdd dim must be 1"},
    {"v100 BiasAdd bias of another length", v100([](tf::GraphBuilder& b) {
         auto bias = b.constant("bias", tf::DT_FLOAT, {4}, {0.5});
         b.op("BiasAdd", "out", {b.placeholder("x", tf::DT_FLOAT), bias}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] out BiasAdd input shape error: bias [4] against NHWC data [1, 8]"},
    {"v100 operands that do not broadcast", v100([](tf::GraphBuilder& b) {
         auto c = b.constant("c", tf::DT_FLOAT, {3}, {0.5});
         b.op("Add", "out", {b.placeholder("x", tf::DT_FLOAT), c}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] out Add broadcasting error: [1, 8] and [3]"},
    {"v100 Softmax over no rows", v100([](tf::GraphBuilder& b) {
         b.op("Softmax", "out", {b.placeholder("x", tf::DT_FLOAT)}).attr("T", tf::DT_FLOAT);
     }, "", "[0, 8]"), "[ERROR] out Softmax over the shape [0, 8] has no rows to normalise"},
    {"v100 Slice outside its data", v100([](tf::GraphBuilder& b) {
         b.op("Slice", "out", {b.placeholder("x", tf::DT_FLOAT), v100_ints(b, "begin", {0, 4}), v100_ints(b, "size", {1, 5})})
             .attr("T", tf::DT_FLOAT);
     }), "[ERROR] out Slice begin [0, 4] and size [1, 5] lie outside the data of shape [1, 8]"},
    {"v100 Slice of no elements", v100([](tf::GraphBuilder& b) {
         b.op("Slice", "out", {b.placeholder("x", tf::DT_FLOAT), v100_ints(b, "begin", {0, 0}), v100_ints(b, "size", {1, 0})})
             .attr("T", tf::DT_FLOAT);
     }), "[ERROR] out (Slice) of shape [1, 0] has no elements to compute"},
    {"v100 StridedSlice negative mask", v100([](tf::GraphBuilder& b) {
         b.op("StridedSlice", "out", {b.placeholder("x", tf::DT_FLOAT), v100_ints(b, "b", {0, 0}), v100_ints(b, "e", {1, 4}), v100_ints(b, "s", {1, 1})})
             .attr("T", tf::DT_FLOAT)
             .attr("begin_mask", int64_t{-1});
     }), "[ERROR] out StridedSlice begin_mask -1 is negative"},
    {"v100 StridedSlice shrunk axis of a negative stride", v100([](tf::GraphBuilder& b) {
         b.op("StridedSlice", "out", {b.placeholder("x", tf::DT_FLOAT), v100_ints(b, "b", {1}), v100_ints(b, "e", {0}), v100_ints(b, "s", {-1})})
             .attr("T", tf::DT_FLOAT).attr("Index", tf::DT_INT32).attr("shrink_axis_mask", int64_t{1});
     }, "", "[4, 5]"), "[ERROR] out Only stride 1 allowed on non-range indexing"},
    {"v100 StridedSlice stride 0", v100([](tf::GraphBuilder& b) {
         b.op("StridedSlice", "out", {b.placeholder("x", tf::DT_FLOAT), v100_ints(b, "b", {0, 0}), v100_ints(b, "e", {1, 4}), v100_ints(b, "s", {1, 0})})
             .attr("T", tf::DT_FLOAT);
     }), "strides [1, 0] on data of shape [1, 8]: stride of entry 1 is 0"},
    {"v100 Split without num_split", v100([](tf::GraphBuilder& b) {
         b.op("Split", "out", {v100_ints(b, "dim", {1}), b.placeholder("x", tf::DT_FLOAT)}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] out (Split): attribute \"num_split\" is missing"},
    {"v100 Split into unequal parts", v100([](tf::GraphBuilder& b) {
         auto split = b.op("Split", "split", {v100_ints(b, "dim", {1}), b.placeholder("x", tf::DT_FLOAT)})
                          .attr("T", tf::DT_FLOAT)
                          .attr("num_split", int64_t{3});
         b.op("Identity", "out", {split}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] split Split dimension 1 of size 8 cannot be split into 3 equal parts"},
    {"v100 Pack of unequal shapes", v100([](tf::GraphBuilder& b) {
         auto c = b.constant("c", tf::DT_FLOAT, {2, 4}, {0.5});
         b.op("Pack", "out", {b.placeholder("x", tf::DT_FLOAT), c}).attr("T", tf::DT_FLOAT).attr("N", int64_t{2});
     }), "[ERROR] out Pack input c of shape [2, 4] differs from the first input's [1, 8]"},
    {"v100 Fill of a negative dimension", v100([](tf::GraphBuilder& b) {
         auto fill = b.op("Fill", "fill", {v100_ints(b, "dims", {-1, 8}), b.constant("one", tf::DT_FLOAT, {}, {1})}).attr("T", tf::DT_FLOAT);
         b.op("Add", "out", {b.placeholder("x", tf::DT_FLOAT), fill}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] fill Fill dimensions [-1, 8] hold a negative one"},
    {"v100 ConcatV2 axis out of range", v100([](tf::GraphBuilder& b) {
         auto x = b.placeholder("x", tf::DT_FLOAT);
         b.op("ConcatV2", "out", {x, x, b.constant("axis", tf::DT_INT32, {}, {2})}).attr("T", tf::DT_FLOAT).attr("N", int64_t{2});
     }), "[ERROR] Concat out axis 2 is out of range for data shape [1, 8]"},
    {"v100 Reshape with two unknown extents", v100([](tf::GraphBuilder& b) {
         b.op("Reshape", "r", {b.placeholder("x", tf::DT_FLOAT), v100_ints(b, "shape", {-1, -1})}).attr("T", tf::DT_FLOAT);
         b.op("Add", "out", {"r", "r"}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] r Reshape shape size error, in shape: [1, 8], reshape: [-1, -1]"},
    {"v100 Range of step 0", v100([](tf::GraphBuilder& b) {
         std::vector<std::string> bounds;
         for (const auto& [name, value] : std::vector<std::pair<const char*, double>>{{"start", 0}, {"limit", 8}, {"delta", 0}})
             bounds.push_back(b.constant(name, tf::DT_INT32, {}, {value}));
         auto range = b.op("Range", "range", bounds).attr("Tidx", tf::DT_INT32);
         auto f = b.op("Cast", "f", {range}).attr("SrcT", tf::DT_INT32).attr("DstT", tf::DT_FLOAT);
         b.op("Add", "out", {b.placeholder("x", tf::DT_FLOAT), f}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] range Range delta must not be 0"},
    {"v100 LogSoftmax computed at run time", v100([](tf::GraphBuilder& b) {
         b.op("LogSoftmax", "out", {b.placeholder("x", tf::DT_FLOAT)}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] out LogSoftmax input value must be prepared"},
    {"v100 LogSoftmax at run time on the 64-bit unit without firmware loads", v100([](tf::GraphBuilder& b) {
         b.op("LogSoftmax", "out", {b.placeholder("x", tf::DT_FLOAT)}).attr("T", tf::DT_FLOAT);
     }, " --set NRE=false --set NPU_UNIT=NPU64"), "[ERROR] out LogSoftmax input value must be prepared"},
    {"v100 ListDiff computed at run time", v100([](tf::GraphBuilder& b) {
         auto y = b.constant("y", tf::DT_FLOAT, {2}, {1, 2});
         b.op("ListDiff", "out", {b.placeholder("x", tf::DT_FLOAT), y}).attr("T", tf::DT_FLOAT);
     }, "", "[8]"), "[ERROR] out ListDiff input must be prepared"},
    {"v100 Select of two shapes", v100([](tf::GraphBuilder& b) {
         auto cond = b.constant("cond", tf::DT_BOOL, {1}, {1});
         auto y = b.constant("y", tf::DT_FLOAT, {1, 4}, {0.5});
         b.op("Select", "out", {cond, b.placeholder("x", tf::DT_FLOAT), y}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] out Select x of shape [1, 8] and y of shape [1, 4] differ"},
    {"v100 ReverseV2 axis beyond the rank", v100([](tf::GraphBuilder& b) {
         auto axis = b.constant("axis", tf::DT_INT32, {1}, {-3});
         b.op("ReverseV2", "out", {b.placeholder("x", tf::DT_FLOAT), axis}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] out ReverseV2 axis -3 is outside the rank 2 of its data"},
    {"v100 Tile multiple 0", v100([](tf::GraphBuilder& b) {
         auto multiples = b.constant("multiples", tf::DT_INT32, {2}, {1, 0});
         b.op("Tile", "out", {b.placeholder("x", tf::DT_FLOAT), multiples}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] out Tile multiple 0 of axis 1 must be at least 1"},
    {"v100 Pad by a negative amount", v100([](tf::GraphBuilder& b) {
         auto paddings = b.constant("paddings", tf::DT_INT32, {2, 2}, {0, 0, 0, -1});
         b.op("Pad", "out", {b.placeholder("x", tf::DT_FLOAT), paddings}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] out Pad paddings [0, 0, 0, -1] must not be negative"},
    {"v100 SpaceToBatchND block that does not divide", v100([](tf::GraphBuilder& b) {
         auto block = b.constant("block", tf::DT_INT32, {2}, {2, 2});
         auto paddings = b.constant("paddings", tf::DT_INT32, {2, 2}, {0, 0, 0, 0});
         b.op("SpaceToBatchND", "out", {b.placeholder("x", tf::DT_FLOAT), block, paddings}).attr("T", tf::DT_FLOAT);
     }, "", "[1, 5, 4, 1]"), "[ERROR] out SpaceToBatchND: padded size 5 of dimension 1 is not a multiple of block size 2"},
    {"v100 BatchToSpaceND block below 1", v100([](tf::GraphBuilder& b) {
         auto block = b.constant("block", tf::DT_INT32, {2}, {0, 2});
         auto crops = b.constant("crops", tf::DT_INT32, {2, 2}, {0, 0, 0, 0});
         b.op("BatchToSpaceND", "out", {b.placeholder("x", tf::DT_FLOAT), block, crops}).attr("T", tf::DT_FLOAT);
     }, "", "[4, 2, 2, 1]"), "[ERROR] out BatchToSpaceND: block size 0 must be at least 1"},
    {"v100 dilated convolution neither SAME nor VALID", v100_dilated({{3, 3, 4, 8}, {2, 2}, {2, 2, 2, 2}, {0, 2, 0, 0}}),
     "[ERROR] conv/BatchToSpaceND DilatedConv2D output height 14 of the input height 16 is neither SAME (16) nor VALID (12)"},
    {"v100 dilated convolution at stride 2", v100_dilated({{3, 3, 4, 8}, {2, 2}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 2, 2, 1}}),
     "[ERROR] conv/BatchToSpaceND DilatedConv2D stride 2 with dilation 2 along the width: a dilated convolution runs at stride 1"},
    {"v100 dilated convolution whose paddings shift its window", v100_dilated({{3, 3, 4, 8}, {2, 2}, {1, 3, 2, 2}, {0, 0, 0, 0}}),
     "[ERROR] conv/BatchToSpaceND DilatedConv2D pads the height by 1 before and crops 0 before, where SAME padding pads it by 2"},
    // A width block of 2^60 on an empty batch of width 256, the padding and crops making up the
    // rest (the v100 layer reads them as doubles, exact at these sizes): every shape fits, the
    // batch of 2^60 empty ones too, but a kernel of 9 taps spread that far does not.
    {"v100 dilated convolution whose block spreads its kernel past 64 bits", v100([](tf::GraphBuilder& b) {
         const auto ints = [&](const std::string& name, const Shape& shape, const std::vector<int64_t>& values) {
             return std::string(b.constant("conv/" + name, tf::Tensor::from_int64s(tf::DT_INT64, shape, values)));
         };
         constexpr int64_t k2e60 = int64_t{1} << 60;
         auto s2b = b.op("SpaceToBatchND", "conv/SpaceToBatchND", {b.placeholder("x", tf::DT_FLOAT),
                         ints("SpaceToBatchND/block_shape", {2}, {1, k2e60}),
                         ints("SpaceToBatchND/paddings", {2, 2}, {0, 0, 0, k2e60 - 256})}).attr("T", tf::DT_FLOAT);
         auto conv = b.op("Conv2D", "conv/Conv2D", {s2b, b.constant("conv/weights", tf::DT_FLOAT, {1, 9, 1, 1}, {0.5})})
                         .attr("T", tf::DT_FLOAT).attr("strides", {1, 1, 1, 1}).attr("padding", "SAME").attr("data_format", "NHWC");
         auto b2s = b.op("BatchToSpaceND", "conv/BatchToSpaceND", {conv, ints("BatchToSpaceND/block_shape", {2}, {1, k2e60}),
                         ints("BatchToSpaceND/crops", {2, 2}, {0, 0, 0, k2e60 - 256})}).attr("T", tf::DT_FLOAT);
         b.op("Identity", "out", {b2s}).attr("T", tf::DT_FLOAT);
     }, "", "[0, 1, 256, 1]"),
     "[ERROR] conv/BatchToSpaceND DilatedConv2D dilation 1152921504606846976 of conv/SpaceToBatchND/block_shape spreads the width kernel of 9 past a 64-bit size"},
    {"v100 Merge of branches of two shapes", v100([](tf::GraphBuilder& b) {
         auto x = b.placeholder("x", tf::DT_FLOAT);
         b.op("Switch", "s", {x, b.placeholder("pred", tf::DT_BOOL)}).attr("T", tf::DT_FLOAT);
         b.op("MatMul", "f4", {"s", b.constant("w4", tf::DT_FLOAT, {8, 4}, {0.5})}).attr("T", tf::DT_FLOAT);
         b.op("MatMul", "f2", {"s:1", b.constant("w2", tf::DT_FLOAT, {8, 2}, {0.5})}).attr("T", tf::DT_FLOAT);
         b.op("Merge", "m", {"f4", "f2"}).attr("T", tf::DT_FLOAT).attr("N", int64_t{2});
         b.op("Identity", "out", {"m"}).attr("T", tf::DT_FLOAT);
     }, "", "[1, 8], pred: []"), "[ERROR] m Merge input shapes differ: f4 has [1, 4] and f2 has [1, 2]"},
    {"v100 Gather index past the params", v100([](tf::GraphBuilder& b) {
         auto x = b.placeholder("x", tf::DT_FLOAT);
         b.op("Gather", "g", {x, b.constant("i", tf::DT_INT32, {2}, {0, 3})}).attr("Tparams", tf::DT_FLOAT);
         b.op("Identity", "out", {"g"}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] g Gather index out of range: 3 is not in [0, 1)"},
    {"v100 Gather by run-time indices on a 32-bit unit", v100([](tf::GraphBuilder& b) {
         auto x = b.placeholder("x", tf::DT_FLOAT);
         b.op("Gather", "g", {b.constant("p", tf::DT_FLOAT, {4, 2}, {0.5}), x}).attr("Tparams", tf::DT_FLOAT);
         b.op("Identity", "out", {"g"}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] g the indices of Gather must be prepared in NPU32 (NPU_UNIT is \"\")"},
    {"v100 tensor array of a fractional size", v100([](tf::GraphBuilder& b) {
         auto x = b.placeholder("x", tf::DT_FLOAT);
         b.op("TensorArrayV3", "ta", {b.constant("n", tf::DT_FLOAT, {}, {2.5})}).attr("dtype", tf::DT_FLOAT);
         b.op("TensorArrayWriteV3", "w", {"ta", b.constant("i", tf::DT_INT32, {}, {0}), x, "ta:1"}).attr("T", tf::DT_FLOAT);
         b.op("TensorArrayReadV3", "out", {"ta", "i", "w"}).attr("dtype", tf::DT_FLOAT);
     }), "[ERROR] ta TensorArrayV3 size 2.5 is not a non-negative integer"},
    {"v100 tensor array read before any write", v100([](tf::GraphBuilder& b) {
         auto x = b.placeholder("x", tf::DT_FLOAT);
         b.op("TensorArrayV3", "ta", {b.constant("n", tf::DT_INT32, {}, {3})}).attr("dtype", tf::DT_FLOAT);
         b.op("TensorArrayReadV3", "out", {"ta", x, "ta:1"}).attr("dtype", tf::DT_FLOAT);
     }), "[ERROR] out reads tensor array ta before any write sets its element shape"},
    {"v100 tensor array writes of two shapes", v100([](tf::GraphBuilder& b) {
         auto x = b.placeholder("x", tf::DT_FLOAT);
         b.op("TensorArrayV3", "ta", {b.constant("n", tf::DT_INT32, {}, {3})}).attr("dtype", tf::DT_FLOAT);
         b.op("TensorArrayWriteV3", "w1", {"ta", b.constant("i", tf::DT_INT32, {}, {0}), x, "ta:1"}).attr("T", tf::DT_FLOAT);
         b.op("TensorArrayWriteV3", "w2", {"ta", "i", b.constant("v", tf::DT_FLOAT, {8}, {0.5}), "w1"}).attr("T", tf::DT_FLOAT);
         b.op("TensorArrayReadV3", "out", {"ta", "i", "w2"}).attr("dtype", tf::DT_FLOAT);
     }), "[ERROR] w2 TensorArray write error: write op with different shape"},
    {"v100 reduction axis past the rank", v100([](tf::GraphBuilder& b) {
         auto x = b.placeholder("x", tf::DT_FLOAT);
         b.op("Sum", "out", {x, b.constant("axes", tf::DT_INT32, {1}, {2})}).attr("T", tf::DT_FLOAT).attr("keep_dims", false);
     }), "[ERROR] out Reduce axis 2 is out of range for input shape [1, 8]"},
    {"v100 Switch of one input", v100([](tf::GraphBuilder& b) {
         auto x = b.placeholder("x", tf::DT_FLOAT);
         b.op("Switch", "sw", {x}).attr("T", tf::DT_FLOAT);
         b.op("MatMul", "out", {"sw:1", b.constant("w", tf::DT_FLOAT, {8, 4}, {0.5})}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] sw Switch input_ops error!"},
    {"v100 moments over no axis", v100(v100_moments({}), "", "[2, 3]"),
     "[ERROR] bn/moments/mean/reduction_indices: a constant of no elements cannot be written"},
    {"v100 moments of an unsupported reduction", v100(v100_moments({1}), "", "[8, 65, 3]"),
     "[ERROR] bn/moments/ Reduce shape not supported. [8, 65, 3] to []"},
    // Hostile graphs of the v100 road: while frames, predicates, tensor arrays, reshapes.
    {"v100 loop without a LoopCond or a Switch", v100([](tf::GraphBuilder& b) {
         b.op("Enter", "loop/Enter", {b.placeholder("x", tf::DT_FLOAT)}).attr("T", tf::DT_FLOAT).attr("frame_name", "loop");
         b.op("Merge", "loop/Merge", {"loop/Enter", "loop/NextIteration"}).attr("T", tf::DT_FLOAT).attr("N", int64_t{2});
         b.op("Relu", "loop/relu", {"loop/Merge"}).attr("T", tf::DT_FLOAT);
         b.op("NextIteration", "loop/NextIteration", {"loop/relu"}).attr("T", tf::DT_FLOAT);
         b.op("Exit", "loop/Exit", {"loop/Merge"}).attr("T", tf::DT_FLOAT);
         b.op("Identity", "out", {"loop/Exit"}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] loop/Merge Merge heads a loop that no Switch decides by a LoopCond: nothing would end it"},
    {"v100 loop of a Merge and a NextIteration without an Enter", v100([](tf::GraphBuilder& b) {
         b.op("Merge", "m", {b.placeholder("x", tf::DT_FLOAT), "next"}).attr("T", tf::DT_FLOAT).attr("N", int64_t{2});
         b.op("Relu", "relu", {"m"}).attr("T", tf::DT_FLOAT);
         b.op("NextIteration", "next", {"relu"}).attr("T", tf::DT_FLOAT);
         b.op("Identity", "out", {"m"}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] m Merge closes a loop through next, but no Enter leads into the loop"},
    {"v100 loop whose Switch reads its condition without a LoopCond", v100(v100_loop([](tf::GraphBuilder& b) {
         for (const char* sw : {"loop/Switch_0", "loop/Switch_1"}) built(b, sw).set_input(1, "loop/Less");
     })), "[ERROR] loop/Merge_0 Merge heads a loop that no Switch decides by a LoopCond: nothing would end it"},
    {"v100 loop that no Exit leaves", v100(v100_loop([](tf::GraphBuilder& b) {
         built(b, "out").set_input(0, "loop/Identity_1");
     })), "[ERROR] loop/LoopCond LoopCond decides a loop that no Exit leaves"},
    {"v100 loop decided by a constant LoopCond", v100(v100_loop([](tf::GraphBuilder& b) {
         built(b, "loop/LoopCond").set_input(0, b.constant("go", tf::DT_BOOL, {}, {1}));
     })), "[ERROR] loop/LoopCond LoopCond reads go, which is known at compile time: its loop would never end or never run"},
    {"v100 LoopCond of a constant vector", v100(v100_loop([](tf::GraphBuilder& b) {
         built(b, "loop/LoopCond").set_input(0, b.constant("go", tf::DT_BOOL, {2}, {1, 0}));
     })), "[ERROR] loop/LoopCond LoopCond reads go, which is known at compile time: its loop would never end or never run"},
    {"v100 Exit of a loop's body", v100(v100_loop([](tf::GraphBuilder& b) {
         built(b, "loop/Exit_1").set_input(0, "loop/Switch_1:1");
     })), "[ERROR] loop/Exit_1 Exit reads loop/Switch_1:1, not the exit port of a loop's Switch"},
    {"v100 run-time predicate of [1, 8] floats", v100_switched_by(tf::DT_FLOAT, "[1, 8]"), "[ERROR] sw Switch predicate pred is DT_FLOAT: a predicate must be a scalar bool"},
    {"v100 run-time predicate of two truth values", v100_switched_by(tf::DT_BOOL, "[2]"), "[ERROR] sw Switch predicate pred has shape [2]: a predicate decided at run time must be a scalar bool"},
    {"v100 LoopCond of a condition of [1, 8] truth values", v100(v100_loop([](tf::GraphBuilder& b) {
         b.op("Enter", "loop/bound", {b.constant("bound", tf::DT_FLOAT, {1, 8}, {4})}).attr("T", tf::DT_FLOAT).attr("frame_name", "loop");
         b.op("Less", "loop/Less_x", {"loop/Merge_1", "loop/bound"}).attr("T", tf::DT_FLOAT);
         built(b, "loop/LoopCond").set_input(0, "loop/Less_x");
     })), "[ERROR] loop/Switch_0 Switch predicate loop/LoopCond has shape [1, 8]: a predicate decided at run time must be a scalar bool"},
    {"v100 run-time predicate of one float", v100_switched_by(tf::DT_FLOAT, "[]"), "[ERROR] sw Switch predicate pred is DT_FLOAT: a predicate must be a scalar bool"},
    {"v100 tensor array of size 0", v100_array({0}, {}, {0}, 0), "[ERROR] ta TensorArrayV3 size 0 is not supported: TensorFlow accepts an empty tensor array, but no element could be written to it or read from it"},
    {"v100 tensor array of a vector size", v100_array({2, 2}, {2}, {0}, 0), "[ERROR] ta TensorArrayV3 size n has shape [2]: the size of a tensor array is a scalar"},
    {"v100 tensor array of 2^30 elements", v100_array({1073741824}, {}, {0}, 0), "[ERROR] ta TensorArrayV3 size 1073741824 does not fit the NPU area: its count and elements take at least 2147483650 bytes, the area holds 268435456"},
    {"v100 tensor array written at 5 of 2", v100_array({2}, {}, {5}, 0), "[ERROR] w0 TensorArrayWriteV3 index out of range: 5 is not in [0, 2), the elements of tensor array ta"},
    {"v100 tensor array written at -1", v100_array({2}, {}, {-1}, 0), "[ERROR] w0 TensorArrayWriteV3 index out of range: -1 is not in [0, 2), the elements of tensor array ta"},
    {"v100 tensor array read at 9 of 2", v100_array({2}, {}, {0}, 9), "[ERROR] out TensorArrayReadV3 index out of range: 9 is not in [0, 2), the elements of tensor array ta"},
    {"v100 tensor array read where nothing was written", v100_array({2}, {}, {0}, 1), "[ERROR] out TensorArrayReadV3 reads element 1 of tensor array ta, which no write sets: its writes set 0"},
    {"v100 Reshape to a shape of two dimensions", v100([](tf::GraphBuilder& b) {
         b.op("Reshape", "r", {b.placeholder("x", tf::DT_FLOAT), b.constant("shape", tf::DT_INT32, {1, 2}, {8, 1})}).attr("T", tf::DT_FLOAT);
         b.op("Relu", "out", {"r"}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] node r (Reshape): input 1 (shape) must have rank at most 1, has shape [1, 2]"},
    {"v150 Reshape to a shape of two dimensions", graph([](tf::GraphBuilder& b) {
        auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 4});
        auto shape = b.constant("shape", tf::DT_INT32, {2, 2}, {1, 16, 16, 1});
        b.op("Reshape", "r", {x, shape}).attr("T", tf::DT_FLOAT);
    }, "{x: [1, 8, 8, 4]}", "[r]", " --generation v150"), "[ERROR] node r (Reshape): input 1 (shape) must have rank at most 1, has shape [2, 2]"},
    {"v150 Switch", graph([](tf::GraphBuilder& b) {
        b.placeholder("pred", tf::DT_BOOL, Shape{});
        b.op("Switch", "sw", {b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 4}), "pred"}).attr("T", tf::DT_FLOAT);
        b.op("Relu", "r", {"sw:1"}).attr("T", tf::DT_FLOAT);
    }, "{x: [1, 8, 8, 4], pred: []}", "[r]", " --generation v150"), "[ERROR] Switch is not supported!"},
    {"v180 loop entry", graph([](tf::GraphBuilder& b) {
        b.op("Enter", "e", {b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 4})}).attr("T", tf::DT_FLOAT).attr("frame_name", "loop");
        b.op("Relu", "r", {"e"}).attr("T", tf::DT_FLOAT);
    }, "{x: [1, 8, 8, 4]}", "[r]"), "[ERROR] Enter is not supported!"},
    // Sizes, counts and windows from graph values, at the edge of 64 bits and of the command
    // fields: refused by name before anything is built.
    {"v100 Pad by 2^40", v100(v100_sized("Pad", {{{4, 2}, {0, 0, 0, 0, 0, k2e40, 0, 0}}}), "", "[1, 2, 8, 8]"),
     "[ERROR] out Pad: paddings [0, 0, 0, 0, 0, 1099511627776, 0, 0] give the shape [1, 2, 1099511627784, 8], more than a data area of 256 MiB holds"},
    {"v100 Pad past 64 bits", v100(v100_sized("Pad", {{{4, 2}, {0, 0, 0, 0, k2e62, k2e62, 0, 0}}}), "", "[1, 2, 8, 8]"),
     "[ERROR] out Pad paddings [0, 0, 0, 0, 4611686018427387904, 4611686018427387904, 0, 0]: dimension 2 of [1, 2, 8, 8] padded does not fit a 64-bit size"},
    {"v100 Pad by a float past 64 bits", v100([](tf::GraphBuilder& b) {
         auto paddings = b.constant("paddings", tf::DT_FLOAT, {4, 2}, {0, 0, 0, 0, 0, 1e30, 0, 0});
         b.op("Pad", "out", {b.placeholder("x", tf::DT_FLOAT), paddings}).attr("T", tf::DT_FLOAT);
     }, "", "[1, 2, 8, 8]"),
     "[ERROR] out Pad paddings [0, 0, 0, 0, 0, 1.0000000150474662e+30, 0, 0]: 1.0000000150474662e+30 does not fit a 64-bit size"},
    // Padded, the shape fits 64 bits, its bytes do not.
    {"v100 Pad by 2^58 on one side", v100(v100_sized("Pad", {{{4, 2}, {0, 0, 0, 0, 0, int64_t{1} << 58, 0, 0}}}), "", "[1, 2, 8, 8]"),
     "[ERROR] out Pad: paddings [0, 0, 0, 0, 0, 288230376151711744, 0, 0] give the shape [1, 2, 288230376151711752, 8], more than a data area of 256 MiB holds"},
    {"v100 convolution dilations of 0", v100(v100_window("Conv2D", {3, 3, 1, 1}, {1, 1, 1, 1}, "SAME", "NCHW", [](tf::NodeBuilder& op) { op.attr("dilations", std::vector<int64_t>{1, 1, 0, 1}); }), "", "[1, 1, 8, 8]"),
     "[ERROR] out Conv2D dilations [1, 1, 0, 1] are not supported, only 1"},
    {"v100 convolution dilations of 2^31", v100(v100_window("Conv2D", {3, 3, 1, 1}, {1, 1, 1, 1}, "SAME", "NCHW", [](tf::NodeBuilder& op) { op.attr("dilations", std::vector<int64_t>{1, 1, int64_t{1} << 31, int64_t{1} << 31}); }), "", "[1, 1, 8, 8]"),
     "[ERROR] out Conv2D dilations [1, 1, 2147483648, 2147483648] are not supported, only 1"},
    {"v100 pool window of 2^40", v100(v100_window("MaxPool", {}, {1, 1, 1, 1}, "SAME", "NCHW", [](tf::NodeBuilder& op) { op.attr("ksize", std::vector<int64_t>{1, 1, k2e40, k2e40}); }), "", "[1, 2, 8, 8]"),
     "[ERROR] out MaxPool ksize [1, 1, 1099511627776, 1099511627776] do not fit the 32-bit fields of its command"},
    {"v100 pool strides of 2^40", v100(v100_window("AvgPool", {}, {1, 1, k2e40, k2e40}, "VALID", "NCHW"), "", "[1, 2, 8, 8]"),
     "[ERROR] out AvgPool strides [1, 1, 1099511627776, 1099511627776] do not fit the 32-bit fields of its command"},
    {"v100 pool window that pads past a data area", v100(v100_window("MaxPool", {}, {1, 1, 1, 1}, "SAME", "NCHW", [](tf::NodeBuilder& op) { op.attr("ksize", std::vector<int64_t>{1, 1, 2147483647, 2147483647}); }), "", "[1, 2, 8, 8]"),
     "[ERROR] out MaxPool: ksize [1, 1, 2147483647, 2147483647] and strides [1, 1, 1, 1] pad its input to [1, 2, 2147483654, 2147483654], more than a data area of 256 MiB holds"},
    {"v100 Tile by 2^62", v100(v100_sized("Tile", {{{2}, {1, k2e62}}})),
     "[ERROR] out Tile multiple 4.611686018427388e+18 of axis 1 of the shape [1, 8] gives more than a 64-bit size"},
    {"v100 Tile by a float past 64 bits", v100([](tf::GraphBuilder& b) {
         b.op("Tile", "out", {b.placeholder("x", tf::DT_FLOAT), b.constant("m", tf::DT_FLOAT, {2}, {1, 1e30})}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] out Tile multiple 1.0000000150474662e+30 of axis 1 of the shape [1, 8] gives more than a 64-bit size"},
    {"v100 Tile past a data area", v100(v100_sized("Tile", {{{2}, {1, int64_t{1} << 30}}})),
     "[ERROR] out Tile: multiples [1, 1073741824] give the shape [1, 8589934592], more than a data area of 256 MiB holds"},
    {"v100 Range of 2^39 elements", v100([](tf::GraphBuilder& b) {
         std::vector<std::string> bounds;
         for (const auto& [name, value] : std::vector<std::pair<const char*, int64_t>>{{"start", 0}, {"limit", (int64_t{1} << 39) - 1}, {"delta", 1}})
             bounds.push_back(b.constant(name, tf::Tensor::from_int64s(tf::DT_INT64, {}, {value})));
         auto range = b.op("Range", "range", bounds).attr("Tidx", tf::DT_INT64);
         auto f = b.op("Cast", "f", {range}).attr("SrcT", tf::DT_INT64).attr("DstT", tf::DT_FLOAT);
         b.op("Add", "out", {b.placeholder("x", tf::DT_FLOAT), f}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] range Range: start 0, limit 549755813887 and delta 1 give the shape [549755813887], more than a data area of 256 MiB holds"},
    {"v150 SAME depthwise convolution at a stride of 2^63 - 1", graph([](tf::GraphBuilder& b) {
        auto w = b.constant("w", tf::DT_FLOAT, {1, 1, 4, 1}, {0.25});
        b.op("DepthwiseConv2dNative", "conv", {b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 4}), w}).attr("T", tf::DT_FLOAT)
            .attr("strides", std::vector<int64_t>{1, k2e63m1, k2e63m1, 1}).attr("padding", "SAME").attr("data_format", "NHWC");
    }, "{x: [1, 8, 8, 4]}", "[conv]", " --generation v150"),
     "[ERROR] conv strides H: 9223372036854775807, W: 9223372036854775807 should not be larger than 15"},
    {"v100 transposed convolution to an output of 2^63 - 1 rows", v100([](tf::GraphBuilder& b) {
         auto size = b.constant("size", tf::Tensor::from_int64s(tf::DT_INT64, {4}, {1, 2, k2e63m1, 8}));
         auto w = b.constant("w", tf::DT_FLOAT, {3, 3, 2, 4}, {0.5});
         b.op("Conv2DBackpropInput", "out", {size, w, b.placeholder("x", tf::DT_FLOAT)}).attr("T", tf::DT_FLOAT)
             .attr("strides", std::vector<int64_t>{1, 1, 2, 2}).attr("padding", "SAME").attr("data_format", "NCHW");
     }, " --set NPU_UNIT=NPU64", "[1, 4, 4, 4]"),
     "[ERROR] out Conv2DBackpropInput: output size [1, 2, 9223372036854775807, 8], more than a data area of 256 MiB holds"},
    {"Range whose int32 steps pass 2^31", graph([](tf::GraphBuilder& b) {
         std::vector<std::string> bounds;
         for (const auto& [name, value] : std::vector<std::pair<const char*, double>>{{"start", 0}, {"limit", 2147483647}, {"delta", 1073741824}})
             bounds.push_back(b.constant(name, tf::DT_INT32, {}, {value}));
         auto range = b.op("Range", "range", bounds).attr("Tidx", tf::DT_INT32);
         auto f = b.op("Cast", "f", {range}).attr("SrcT", tf::DT_INT32).attr("DstT", tf::DT_FLOAT);
         b.op("Add", "out", {b.placeholder("x", tf::DT_FLOAT, Shape{1, 8}), f}).attr("T", tf::DT_FLOAT);
     }, "{x: [1, 8]}", "[out]"), "[ERROR] node out (Add): shapes [1, 8] and [2] do not broadcast"},
    {"v100 Slice from -2^63 to the end", v100(v100_sized("Slice", {{{2}, {0, std::numeric_limits<int64_t>::min()}}, {{2}, {1, -1}}})),
     "[ERROR] out Slice begin [0, -9223372036854775808] and size [1, -1] lie outside the data of shape [1, 8]"},
    {"v100 Slice begin of NaN", v100([](tf::GraphBuilder& b) {
         auto x = b.placeholder("x", tf::DT_FLOAT);
         b.op("Slice", "out", {x, b.constant("b", tf::DT_FLOAT, {2}, {0, std::nan("")}), b.constant("s", tf::DT_FLOAT, {2}, {1, 1})}).attr("T", tf::DT_FLOAT);
     }), "[ERROR] out (Slice): input b holds nan, which is no 64-bit integer"},
    {"v100 BatchToSpaceND blocks past 64 bits", v100(v100_sized("BatchToSpaceND", {{{2}, {k2e40, k2e40}}, {{2, 2}, {0, 0, 0, 0}}}), "", "[4, 8, 8, 4]"),
     "[ERROR] out BatchToSpaceND: block_shape [1099511627776, 1099511627776] and crops [0, 0, 0, 0] of data [4, 8, 8, 4] overflow a 64-bit size"},
    {"convolution dilated past 64 bits", graph([](tf::GraphBuilder& b) {
         auto c = b.constant("c", tf::DT_FLOAT, {1, 8, 8, 4}, {0.5});
         auto w = b.constant("w", tf::DT_FLOAT, {3, 3, 4, 4}, {0.25});
         auto conv = b.op("Conv2D", "conv", {c, w}).attr("T", tf::DT_FLOAT).attr("strides", {1, 1, 1, 1}).attr("dilations", {1, k2e62, k2e62, 1})
                         .attr("padding", "SAME").attr("data_format", "NHWC");
         b.op("Add", "out", {b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 4}), conv}).attr("T", tf::DT_FLOAT);
     }, "{x: [1, 8, 8, 4]}", "[out]"), "[ERROR] node conv (Conv2D): a window of 3 at dilation 4611686018427387904 spans more than a 64-bit size"},
    {"pool window of 0 folded", graph([](tf::GraphBuilder& b) {
         auto c = b.constant("c", tf::DT_FLOAT, {1, 8, 8, 4}, {0.5});
         auto pool = b.op("AvgPool", "pool", {c}).attr("T", tf::DT_FLOAT).attr("ksize", {1, 0, 0, 1}).attr("strides", {1, 1, 1, 1})
                         .attr("padding", "VALID").attr("data_format", "NHWC");
         b.op("Add", "out", {b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 4}), pool}).attr("T", tf::DT_FLOAT);
     }, "{x: [1, 8, 8, 4]}", "[out]"), "[ERROR] node pool (AvgPool): ksize [1, 0, 0, 1] must be positive"},
    {"Split into 2^31 - 1 parts", graph([](tf::GraphBuilder& b) {
         auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8});
         b.op("Split", "s", {b.constant("axis", tf::DT_INT32, {}, {1}), x}).attr("T", tf::DT_FLOAT).attr("num_split", int64_t{2147483647});
         b.op("Relu", "out", {"s"}).attr("T", tf::DT_FLOAT);
     }, "{x: [1, 8]}", "[out]"), "[ERROR] node s (Split): num_split 2147483647 is more outputs than the 65536 a node may have"},
    {"CTYPES_FLOAT float32 on v180", set("--set DATA_COMPRESS_ENABLE=true --set CTYPES_FLOAT=float32"), "[ERROR] CTYPES_FLOAT float32 is not honoured on the v180 road"},
    {"CTYPES_FLOAT float32 on v150", set("--generation v150 --set CTYPES_FLOAT=float32"), "[ERROR] CTYPES_FLOAT float32 is not honoured on the v150 road"},
    {"MODEL_ENCRYPTED on v180", set("--set MODEL_ENCRYPTED=true"), "[ERROR] MODEL_ENCRYPTED true is not honoured on the v180 road: only the v150 road decrypts models"},
    {"MODEL_ENCRYPTED on v100", v100(v100_dense, " --set MODEL_ENCRYPTED=true"), "[ERROR] MODEL_ENCRYPTED true is not honoured on the v100 road"},
    {"MODEL_ENCRYPTED on v120", features(" --generation v120 --set MODEL_ENCRYPTED=true"), "[ERROR] MODEL_ENCRYPTED true is not honoured on the v120 road", "quant"},
    // The v100 road writes through the same check.
    {"v100 output over the model", v100(v100_dense, " --set OUTPUT_FILE=example_model.pb"), "example_model.pb is MODEL_FILE"},
    {"v100 output links to a FIFO", both(v100(v100_dense, " --set OUTPUT_FILE=link.c"), both(fifo("out.fifo", ""), [](const TempDir& dir) { fs::create_symlink("out.fifo", dir / "link.c"); return std::string(); })), "out.fifo is a FIFO, not a regular file"},
};

// Hostile configurations, and valid ones that a reader of its own would have refused: each
// refused by the YAML library's reading alone, in bounded time and memory.
const Case kConfigCases[] = {
    // Hostile configurations: nesting past 8 levels (the root map is one), a second document,
    // tags, values out of range of keys this compile never uses, settings the road cannot honour.
    {"flow nesting 9 deep", config_and("MODEL_INFO: " + brackets('[', 8) + "\n"), kTextFoundAList},
    {"flow maps 1000 deep", config_and("MODEL_INFO: " + brackets('{', 1000) + "\n"), kTextFoundAMap},
    {"flow nesting 100000 deep", config_and("MODEL_INFO: " + brackets('[', 100000) + "\n"), kTextFoundAList},
    {"unclosed lists 100000 deep", config_and("DEBUG_TIME_OPS: " + brackets('[', 100000, false) + "\n"), "configuration key DEBUG_TIME_OPS: expected a list of texts, as in DEBUG_TIME_OPS: [name1, name2], but found a", "quant"},
    {"flow nesting over lines", config_and("MODEL_INFO:\n  - [\n   [[[\n\n  [[[[ # ]]]]\n"), kTextFoundAList},
    {"block map 9 deep", config_and(block_map(8)), kTextFoundAMap},
    {"block map 1000 deep", config_and(block_map(1000)), kTextFoundAMap},
    {"block sequences 9 deep", config_and(block_sequences(8)), "configuration key NPU_UNIT: expected a text, as in NPU_UNIT: name, but found a list"},
    {"block sequences 100000 deep", config_and(block_sequences(100000)), "configuration key NPU_UNIT: expected a text, as in NPU_UNIT: name, but found a list"},
    {"nesting in an override", set("--set 'MODEL_INFO=" + brackets('[', 10000) + "'"), kTextFoundAList},
    {"second document", config_and("---\nOUTPUT_TYPE: raw\nFROB: 1\n"), "cfg.yaml holds a second document at line 8, and a configuration is one"},
    // A directive opens a document; the library takes one that no document follows, and drops it.
    {"a directive after the end", config_and("...\n# the end\n%YAML 1.2\n# nothing after it\n"), "cfg.yaml holds a second document at line 10, and a configuration is one"},
    {"directives after an empty value", config_and("DEBUG_TIME_OPS:\n%YAML 1.2\n%FROB x\n"), "cfg.yaml holds a second document at line 9, and a configuration is one"},
    {"a directive after the end of an override", set("--set 'MODEL_INFO=x\n...\n%YAML 1.2'"), "configuration key MODEL_INFO: its value holds a second document"},
    // The library takes a second mark of UTF-8 off too, unseen.
    {"two marks of UTF-8", config("\xef\xbb\xbf\xef\xbb\xbf" + std::string(kConfig)), "[ERROR] configuration file cfg.yaml starts with the byte-order mark of UTF-8 twice: one is taken off, and a configuration is UTF-8 text after it"},
    {"two marks of UTF-8 in an override", set("--set 'MODEL_INFO=\xef\xbb\xbf\xef\xbb\xbfx'"), "[ERROR] configuration key MODEL_INFO: its value starts with the byte-order mark of UTF-8 twice"},
    {"second document on v100", both(config_and("---\nNOT_A_KEY: [\n"), v100()), "cfg.yaml holds a second document at line 8"},
    {"text after the end on v150", both(config_and("...\nFROB: [\n"), set("--generation v150")), "cfg.yaml holds a second document at line 9"},
    {"second document on v120", both(config_and("---\nOUTPUT_TYPE: raw\n"), features(" --generation v120")), "cfg.yaml holds a second document at line 8", "quant"},
    {"second document in an override", set("--set 'MODEL_INFO=x\n---\ny'"), "configuration key MODEL_INFO: its value holds a second document"},
    {"!!str for a boolean", config_and("MEMINFO: !!str true\n"), "configuration key MEMINFO: expected a boolean, as in MEMINFO: true, but found a text (\"true\")"},
    {"unknown tag", config_and("MODEL_INFO: !frob x\n"), "configuration key MODEL_INFO: its value is tagged !frob"},
    {"unknown tag on a list", config_and("DEBUG_TIME_OPS: !frob [pointwise]\n"), "configuration key DEBUG_TIME_OPS: its value is tagged !frob"},
    {"!!int on no integer", set("--set 'CACHELINE_SIZE=!!int x'"), "configuration key CACHELINE_SIZE: a value tagged !!int is a text (\"x\")"},
    // The YAML library is the only reader of the structure. A text in another encoding than
    // UTF-8 is refused before it reads it; a value is refused at the first list or map its key
    // cannot hold, an unknown key before its value, so no refusal builds what it refuses.
    {"UTF-16LE with a mark", config(encoded("\xff\xfe", kConfig, 2, false)), "cfg.yaml starts with the byte-order mark of UTF-16LE: a configuration is UTF-8 text"},
    {"UTF-16BE with a mark", config(encoded("\xfe\xff", kConfig, 2, true)), "cfg.yaml starts with the byte-order mark of UTF-16BE: a configuration is UTF-8 text"},
    {"UTF-32LE with a mark", config(encoded(std::string("\xff\xfe\0\0", 4), kConfig, 4, false)), "cfg.yaml starts with the byte-order mark of UTF-32LE: a configuration is UTF-8 text"},
    {"UTF-32BE without a mark", config(encoded("", kConfig, 4, true)), "cfg.yaml holds a NUL byte at line 1 (UTF-16 or UTF-32 text, or no text at all): a configuration is UTF-8 text"},
    {"UTF-16 with a quote left open", config(encoded("\xff\xfe", std::string(kConfig) + "MODEL_INFO: \"abc\n", 2, false)), "cfg.yaml starts with the byte-order mark of UTF-16LE"},
    {"UTF-16LE without a mark, 3000 lists 400 deep", [](const TempDir& dir) {
         std::string text = kConfig;
         for (int i = 0; i < 3000; ++i) text += "K" + std::to_string(i) + ": " + brackets('[', 400) + "\n";
         return dir.write("cfg.yaml", encoded("", text, 2, false)), std::string();
     }, "cfg.yaml holds a NUL byte at line 1 (UTF-16 or UTF-32 text, or no text at all): a configuration is UTF-8 text"},
    {"a NUL byte", config_and(std::string("MODEL_INFO: a\0b\n", 16)), "cfg.yaml holds a NUL byte at line 8"},
    {"Latin-1 text", config_and("MODEL_INFO: caf\xe9\n"), "cfg.yaml holds a byte that is no UTF-8 at line 8: a configuration is UTF-8 text"},
    {"a mark of UTF-8 and a quote left open", config("\xef\xbb\xbf" "MODEL_INFO: \"abc\n" + std::string(kConfig)), "cfg.yaml is malformed: the value quoted with \" at line 1 has no closing quote"},
    {"a quote left open over the output file", config(std::string(kConfig).replace(std::string(kConfig).find("OUTPUT_FILE"), 0, "MODEL_INFO: \"abc\n")), "cfg.yaml is malformed: the value quoted with \" at line 7 has no closing quote"},
    {"a block scalar in a map under a list", config_and("MODEL_INFO:\n  - a: |\n    b: [[[[[[[[[[]]]]]]]]]]\n"), kTextFoundAList},
    {"an apostrophe opening a line of a plain text, then lists 490 deep", config_and("MODEL_INFO: 1990s and\n  '90s broadcast recordings\nCORENAME: " + brackets('[', 490) + "\n"), "configuration key CORENAME: expected a text, as in CORENAME: name, but found a list"},
    {"3 MB of empty lists under a text key", [](const TempDir& dir) { return dir.write("cfg.yaml", std::string(kConfig) + "MODEL_INFO: [" + repeated("[], ", 750000) + "]\n"), std::string(); }, kTextFoundAList},
    {"10 MB of empty lists under a text key", [](const TempDir& dir) { return dir.write("cfg.yaml", std::string(kConfig) + "MODEL_INFO: [" + repeated("[], ", 2500000) + "]\n"), std::string(); }, kTextFoundAList},
    {"an unknown key of 99 MB", [](const TempDir& dir) { return dir.write("cfg.yaml", std::string(kConfig) + "BOMB: [" + repeated("xy, ", 25000000) + "]\n"), std::string(); }, "[ERROR] unknown configuration key \"BOMB\""},
    {"10 MB of lists inside a list", [](const TempDir& dir) { return dir.write("cfg.yaml", std::string(kConfig) + "DEBUG_TIME_OPS: [" + std::string(10000000, '[') + "\n"), std::string(); },
     "cfg.yaml: at line 8, the YAML library reads more than 256 KiB before it reports a value"},
    {"JSON of a megabyte of INPUT_DATA", [](const TempDir& dir) { return dir.write("cfg.yaml", "{\"MODEL_FILE\": \"example_model.pb\", \"INPUT_DATA\": {\"input\": [" + repeated("0.5, ", 200000) + "1]}}\n"), std::string(); },
     "cfg.yaml: at line 1, the YAML library reads more than 256 KiB before it reports a value"},
    {"a million and one values", [](const TempDir& dir) { return dir.write("cfg.yaml", std::string(kConfig) + "DEBUG_TIME_OPS:\n" + repeated("- a\n", 1000001)), std::string(); },
     "cfg.yaml holds more than 1000000 values at line 999987, more than any configuration"},
    // Maps of many names load in linear time; each name is then checked against the graph.
    {"INPUT_OPS of 100,000 inputs", [](const TempDir& dir) {
         std::string text = kConfig;
         text.replace(text.find("INPUT_OPS:"), text.find("OUTPUT_OPS:") - text.find("INPUT_OPS:"), "INPUT_OPS:\n" + numbered("  a{}: [1]\n", 100000));
         return dir.write("cfg.yaml", text), std::string();
     }, "no input op called \"a0\""},
    {"WEIGHT_MIN_MAX of 100,000 weights", [](const TempDir& dir) { return dir.write("cfg.yaml", std::string(kConfig) + "WEIGHT_MIN_MAX:\n" + numbered("  w{}: [-1, 1]\n", 100000)), std::string(); },
     "[ERROR] config WEIGHT_MIN_MAX error, no op called \"w0\""},
    {"PRUNE_OPS_RATIO of 100,000 weights", [](const TempDir& dir) { return dir.write("cfg.yaml", std::string(kConfig) + "PRUNE_OPS_RATIO:\n" + numbered("  w{}: 10\n", 100000)), std::string(); },
     "[ERROR] config PRUNE_OPS_RATIO error, no op called \"w0\""},
    // Every name once; every tag honoured or refused; every number in its type's range.
    {"a weight given twice to prune", config_and("PRUNE_OPS_RATIO: {pointwise/weights: 10, pointwise/weights: 90}\n"), "[ERROR] configuration key PRUNE_OPS_RATIO: \"pointwise/weights\" is given twice"},
    {"a weight range given twice", set("--set 'WEIGHT_MIN_MAX={w: [0, 1], w: [0, 2]}'"), "[ERROR] configuration key WEIGHT_MIN_MAX: \"w\" is given twice"},
    {"an input's data given twice", config_and("INPUT_DATA:\n  input: [1]\n  input: [2]\n"), "[ERROR] configuration key INPUT_DATA: \"input\" is given twice"},
    {"a root map tagged !frob", config("--- !frob\n" + std::string(kConfig)), "cfg.yaml: its map of keys is tagged !frob, and a configuration is a map"},
    {"a root map tagged !!seq", config("--- !!seq\n" + std::string(kConfig)), "cfg.yaml: its map of keys is tagged !!seq, and a configuration is a map"},
    {"a key tagged !frob", config_and("!frob MEMINFO: true\n"), "cfg.yaml: the key \"MEMINFO\" at line 8 is tagged !frob, and a key is a name"},
    {"a key tagged !!int", config_and("!!int MEMINFO: true\n"), "cfg.yaml: the key \"MEMINFO\" at line 8 is tagged !!int, and a key is a name"},
    {"an input name tagged !frob", config_and("INPUT_DATA: {!frob input: [1, 2]}\n"), "[ERROR] configuration key INPUT_DATA: the name \"input\" is tagged !frob, and a name is a text"},
    {"a sample tagged !!int that is none", config_and("INPUT_DATA: {input: [!!int 1.5]}\n"), "[ERROR] configuration key INPUT_DATA: a value tagged !!int is a number (1.5)"},
    {"a sample tagged !!int by --set", set("--set 'INPUT_DATA={input: [!!int 1.5]}'"), "[ERROR] configuration key INPUT_DATA: a value tagged !!int is a number (1.5)"},
    {"a sample of 1e309", config_and("INPUT_DATA: {input: [0.5, 1e309]}\n"), "[ERROR] configuration key INPUT_DATA: 1e309 in the values of \"input\" is beyond double precision"},
    {"a sample of -1e309 by --set", set("--set 'INPUT_DATA={input: [-1e309]}'"), "[ERROR] configuration key INPUT_DATA: -1e309 in the values of \"input\" is beyond double precision"},
    {"a sample past single precision", config_and("INPUT_DATA: {input: [3.5e38]}\n"), "[ERROR] configuration key INPUT_DATA: 3.5e38 in the values of \"input\" is beyond single precision"},
    {"an integer past 64 bits", config_and("CACHELINE_SIZE: 99999999999999999999\n"), "[ERROR] configuration key CACHELINE_SIZE: 99999999999999999999 is beyond a 64-bit integer"},
    // Every set key is checked as it is read, whatever the output, road or command.
    {"C_CODE_PREFIX 1abc with a raw output", set("--set OUTPUT_TYPE=raw --set C_CODE_PREFIX=1abc"), "[ERROR] C_CODE_PREFIX \"1abc\" is not a valid C identifier prefix"},
    {"CACHELINE_SIZE 100 with a raw output", set("--set OUTPUT_TYPE=raw --set CACHELINE_SIZE=100"), "[ERROR] CACHELINE_SIZE 100 must be a positive power of two"},
    {"OUTPUT_TYPE bogus on quant", features(" --set OUTPUT_TYPE=bogus"), "[ERROR] configuration key OUTPUT_TYPE: expected one of c_code, raw, got \"bogus\"", "quant"},
    {"C_CODE_PREFIX 1abc on quant", features(" --set C_CODE_PREFIX=1abc"), "[ERROR] C_CODE_PREFIX \"1abc\" is not a valid C identifier prefix", "quant"},
    {"CACHELINE_SIZE 100 on quant", features(" --set CACHELINE_SIZE=100"), "[ERROR] CACHELINE_SIZE 100 must be a positive power of two", "quant"},
    {"v100 with no OUTPUT_OPS", both(v100(), [](const TempDir& dir) { return dir.write("cfg.yaml", without_line(kConfig, "OUTPUT_OPS")), std::string(" --set OUTPUT_OPS=[]"); }),
     "[ERROR] config OUTPUT_OPS error, no output op is configured"},
    // Messages show what was written, cut where it is long, with what a terminal hides escaped.
    {"a 200 kB text for MEMINFO", [](const TempDir& dir) { return dir.write("cfg.yaml", std::string(kConfig) + "MEMINFO: " + std::string(200000, 'a') + "\n"), std::string(); },
     "[ERROR] configuration key MEMINFO: expected a boolean, as in MEMINFO: true, but found a text (\"" + std::string(80, 'a') + "...\" (200000 bytes))"},
    {"a 100 kB --set that is malformed", set("--set 'OUTPUT_OPS=[" + std::string(100000, 'a') + "]]'"),
     "[ERROR] configuration key OUTPUT_OPS: malformed value \"[" + std::string(79, 'a') + "...\" (100003 bytes): illegal flow end"},
    {"a key with a space at its end", config_and("\"MEMINFO \": true\n"), "[ERROR] unknown configuration key \"MEMINFO \" (did you mean MEMINFO?)"},
    {"a key with a Cyrillic letter", config_and("M\xd0\x95MINFO: true\n"), "[ERROR] unknown configuration key \"M\\u0415MINFO\" (did you mean MEMINFO?)"},
    {"a key with a zero-width space", config_and("MEM\xe2\x80\x8bINFO: true\n"), "[ERROR] unknown configuration key \"MEM\\u200BINFO\" (did you mean MEMINFO?)"},
    {"an empty key", config_and("\"\": true\n"), "[ERROR] unknown configuration key \"\", at line 8 of cfg.yaml\n"},
    {"a key with a space at its end by --set", set("--set 'MEMINFO =true'"), "[ERROR] unknown configuration key \"MEMINFO \" (did you mean MEMINFO?)"},
    {"TRANS_COL_UNIT 0 with no Transpose", set("--set TRANS_COL_UNIT=0"), "[ERROR] TRANS_COL_UNIT 0 not supported: a tile unit is 1 to 255"},
    {"TRANS_COL_UNIT -5 on v150", set("--generation v150 --set TRANS_COL_UNIT=-5"), "[ERROR] TRANS_COL_UNIT -5 not supported: a tile unit is 1 to 255"},
    {"TRANS_ROW_UNIT_8BIT 100000 on v100", v100(v100_dense, " --set TRANS_ROW_UNIT_8BIT=100000"), "[ERROR] TRANS_ROW_UNIT_8BIT 100000 not supported: a tile unit is 1 to 255"},
    {"block-wise MAC_ROW_UNIT 0", features(" --set BLOCK_QUANT=true --set MAC_ROW_UNIT=0"), "[ERROR] MAC_ROW_UNIT 0 not supported: a tile unit is 1 to 255", "quant"},
    {"block-wise MAC_ROW_UNIT 100000", features(" --set BLOCK_QUANT=true --set MAC_ROW_UNIT=100000"), "[ERROR] MAC_ROW_UNIT 100000 not supported: a tile unit is 1 to 255", "quant"},
    {"block-wise MAC_COL_UNIT_16BIT 0 on v150", features(" --generation v150 --set BLOCK_QUANT=true --set MAC_COL_UNIT_16BIT=0"), "[ERROR] MAC_COL_UNIT_16BIT 0 not supported: a tile unit is 1 to 255", "quant"},
    {"v120 MAC_ROW_UNIT 0", features(" --generation v120 --set MAC_ROW_UNIT=0"), "[ERROR] MAC_ROW_UNIT 0 not supported: a tile unit is 1 to 255", "quant"},
    {"prune ratio 150", config_and("PRUNE_OPS_RATIO: {w: 150}\n"), "[ERROR] PRUNE_OPS_RATIO of \"w\": prune ratio 150 not supported: it must be at least 0 and below 100, at line 8 of cfg.yaml"},
    {"prune ratio nan on v100", v100(v100_dense, " --set 'PRUNE_OPS_RATIO={w: .nan}'"), "[ERROR] PRUNE_OPS_RATIO of \"w\": prune ratio nan not supported: it must be at least 0 and below 100, in --set"},
    {"prune ratio a text", config_and("PRUNE_OPS_RATIO: {w: !!str 5}\n"), "[ERROR] PRUNE_OPS_RATIO of \"w\" must be a percentage, at line 8 of cfg.yaml", "quant"},
    {"prune ratio that prunes every weight", config_and("PRUNE_OPS_RATIO: {pointwise/weights: 99.9}\n"),
     "[ERROR] PRUNE_OPS_RATIO of \"pointwise/weights\": prune ratio 99.9 would prune 32 of 32 weights, at line 8 of cfg.yaml"},
    {"weight range upside down", config_and("WEIGHT_MIN_MAX: {w: [1, -1]}\n"), "[ERROR] WEIGHT_MIN_MAX of \"w\" must be [min, max] with min not above max, at line 8 of cfg.yaml"},
    {"weight range of one bound on v120", both(config_and("WEIGHT_MIN_MAX: {w: [1]}\n"), features(" --generation v120")), "[ERROR] WEIGHT_MIN_MAX of \"w\" must be [min, max]", "quant"},
};

// A refusal costs about what a start-up does: every case runs in this much address space.
constexpr int kMemoryMib = 512;

void expect_refused(std::span<const Case> cases) {
    const std::vector<std::string> key = key_pieces();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        examples::write_example_model(dir.path());
        dir.write("cfg.yaml", config_with_key());
        fs::create_directory(dir / "sub");
        const std::string extra = c.make(dir);
        const auto before = snapshot(dir.path());

        const auto result = testing::run_velkor(std::string(c.road) + " -c cfg.yaml" + extra, dir.path(), kMemoryMib);
        EXPECT_EQ(result.exit_code, 1) << result.output;
        std::istringstream lines(result.output);
        int error_lines = 0;
        bool exit_line = false;
        for (std::string line; std::getline(lines, line);) {
            error_lines += line.rfind("[ERROR] ", 0) == 0;
            exit_line |= line == "Error! Now Exit...";
        }
        EXPECT_EQ(error_lines, 1) << result.output;
        // A bad input is the user's fault, never the compiler's.
        EXPECT_EQ(result.output.find("[BUG] "), std::string::npos) << result.output;
        EXPECT_TRUE(exit_line) << result.output;
        EXPECT_NE(result.output.find(c.expected), std::string::npos) << result.output;
        // In a sanitizer build, the refusal must come with no report on the way.
        for (const char* report : {"runtime error:", "Sanitizer"})
            EXPECT_EQ(result.output.find(report), std::string::npos) << result.output;

        EXPECT_EQ(snapshot(dir.path()), before) << "a file was left behind, removed or changed";
        for (const std::string& piece : key)
            EXPECT_EQ(result.output.find(piece), std::string::npos) << "the key shows: " << piece << "\n" << result.output;
    }
}

TEST(BadInput, EndsInOneErrorLineAndLeavesNothingBehind) { expect_refused(kCases); }
TEST(BadInput, HostileConfigurationsAreRefusedByTheYamlReadingAlone) { expect_refused(kConfigCases); }

// The configuration reaches the parser a block at a time, checked as it comes: refused at its
// start, a file costs that start in memory, whatever it holds after it or says it holds. Each
// runs in 64 MiB of address space (where it can be bounded: not under the sanitizers).
TEST(BadInput, AConfigurationIsReadNoFurtherThanItsFault) {
    TempDir dir;
    // 4 GiB: the keys, then a hole, which reads as NUL bytes.
    fs::resize_file(dir.write("sparse.yaml", kConfig), uint64_t{4} << 30);
    const std::pair<const char*, const char*> cases[] = {
        {"sparse.yaml", "[ERROR] configuration file sparse.yaml holds a NUL byte at line 8 (UTF-16 or UTF-32 text, or no text at all): a configuration is UTF-8 text"},
        // A file that states no size, of 8 bytes for every page of the address space.
        {"/proc/self/pagemap", "[ERROR] configuration file /proc/self/pagemap holds a NUL byte at line 1 (UTF-16 or UTF-32 text, or no text at all): a configuration is UTF-8 text"},
    };
    for (const auto& [file, expected] : cases) {
        SCOPED_TRACE(file);
        const auto result = testing::run_velkor(std::string("run -c ") + file, dir.path(), 64);
        EXPECT_EQ(result.exit_code, 1) << result.output;
        EXPECT_EQ(testing::lines_starting(result.output, "[ERROR] "), std::vector<std::string>{expected}) << result.output;
    }
}

// Texts that the YAML library reads as valid configurations compile, whatever brackets,
// quotes and apostrophes their texts hold, in any layout YAML allows.
TEST(BadInput, ValidConfigurationTextsCompile) {
    const std::string crlf = [] {
        std::string text;
        for (const char c : std::string(kConfig)) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return text;
    }();
    const struct {
        const char* name;
        std::string text;
        std::string model_info;
    } cases[] = {
        {"a literal block scalar", std::string(kConfig) + "MODEL_INFO: |\n  [[[[[[[[[[ it's\n  {{{{ ]]\n", "[[[[[[[[[[ it's\n{{{{ ]]\n"},
        {"a folded block scalar", std::string(kConfig) + "MODEL_INFO: >-\n  [[[[[[[[[[\n  '90s\nNPU_UNIT: x\n", "[[[[[[[[[[ '90s"},
        {"a plain text over lines, holding brackets", std::string(kConfig) + "MODEL_INFO: shapes\n  [1, 2] and [3\n  [4 [5 [6 [7 [8 [9 [10\n",
         "shapes [1, 2] and [3 [4 [5 [6 [7 [8 [9 [10"},
        {"a line of a plain text opening with an apostrophe", std::string(kConfig) + "MODEL_INFO: 1990s and\n  '90s broadcast recordings\nNPU_UNIT: \"it's [[[[[[[[[[\"\n",
         "1990s and '90s broadcast recordings"},
        {"quoted texts over lines", std::string(kConfig) + "MODEL_INFO: \"a [[[[[[[[[\n  [[[[[[[[[ b\"\nCORENAME: 'it''s\n  {{{{{{{{{{'\n", "a [[[[[[[[[ [[[[[[[[[ b"},
        {"compact JSON",
         "{\"MODEL_FILE\":\"example_model.pb\",\"SCALE_FILE\":\"scales.json\",\"INPUT_OPS\":{\"input\":[1,10,10,4]},\"OUTPUT_OPS\":[\"pointwise\"],"
         "\"OUTPUT_TYPE\":\"c_code\",\"OUTPUT_FILE\":\"example_model.c\",\"MODEL_INFO\":\"dims [[[[[[[[1]]]]]]]]\"}",
         "dims [[[[[[[[1]]]]]]]]"},
        {"a mark of UTF-8 and an apostrophe in a comment", "\xef\xbb\xbf# Alice's model\n" + std::string(kConfig) + "MODEL_INFO: Alice's\n", "Alice's"},
        {"eight spaces of indentation a level",
         "MODEL_FILE: example_model.pb\nSCALE_FILE: scales.json\nINPUT_OPS:\n        input:\n                - 1\n                - 10\n"
         "                - 10\n                - 4\nOUTPUT_OPS:\n        - pointwise\nOUTPUT_FILE: example_model.c\nMODEL_INFO: x\n",
         "x"},
        {"line ends of CR LF", crlf + "MODEL_INFO: \"[x]\"\r\n", "[x]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        examples::write_example_model(dir.path());
        const std::string path = dir.write("cfg.yaml", c.text).string();
        const auto result = testing::run_velkor("run -c cfg.yaml", dir.path(), kMemoryMib);
        EXPECT_EQ(result.exit_code, 0) << result.output;
        EXPECT_NE(result.output.find("Compile OK."), std::string::npos) << result.output;
        EXPECT_TRUE(fs::exists(dir / "example_model.c"));
        EXPECT_EQ(Config::load_file(path).get_string("MODEL_INFO"), c.model_info);
    }
}

// A key set away from its default that the road does not read: the compile goes on, and one
// "[WARN] " line names the key, the road and the roads that do read it.
const struct UnreadCase {
    const char* name;
    std::function<std::string(const TempDir&)> make;
    const char* warning;  // the whole "[WARN] " line
    const char* road = "run";
} kUnreadCases[] = {
    {"BANDWIDTH_REPORT on v100", v100(v100_dense, " --set BANDWIDTH_REPORT=true"),
     "[WARN] BANDWIDTH_REPORT is set, but the v100 road does not read it: v180, v150 read it"},
    {"COMPRESS_ENABLE on v100", v100(v100_dense, " --set COMPRESS_ENABLE=true"),
     "[WARN] COMPRESS_ENABLE is set, but the v100 road does not read it: v180, v150 read it"},
    {"QUANT_METHOD on v120",
     [](const TempDir& dir) {
         // Without OUTPUT_FILE, which the v120 road does not read either.
         std::string text = kConfig;
         text.erase(text.find("OUTPUT_FILE:"));
         dir.write("cfg.yaml", text);
         std::string line;
         for (int i = 0; i < 400; ++i) line += "0.5,";
         dir.write("feats.csv", line + "\n");
         return std::string(" --generation v120 --set IN_FEATS_FILE=feats.csv --set QUANT_METHOD=kld");
     },
     "[WARN] QUANT_METHOD is set, but the v120 road does not read it: v180, v150 read it", "quant"},
    {"WEIGHT_CACHE_SIZE on v180", set("--set WEIGHT_CACHE_SIZE=4096"),
     "[WARN] WEIGHT_CACHE_SIZE is set, but the v180 road does not read it: v150 reads it"},
    {"NRE on v150", set("--generation v150 --set NRE=false"), "[WARN] NRE is set, but the v150 road does not read it: v100 reads it"},
    {"MEMINFO set twice by --set", set("--set MEMINFO=false --set MEMINFO=true"), "[WARN] MEMINFO is set 2 times by --set; the last one is kept: \"true\""},
    // Only v150 decrypts: elsewhere the key is no setting of the compile, though the key file
    // stays guarded against the outputs (the rows above of an output over the key file).
    {"MODEL_DECRYPT_KEY on v180", [](const TempDir& dir) { dir.write("key.pem", test_key()); return std::string(" --set MODEL_DECRYPT_KEY=key.pem"); },
     "[WARN] MODEL_DECRYPT_KEY is set, but the v180 road does not read it: v150 reads it"},
    {"SCALE_FILE on v100", v100(v100_dense, " --set SCALE_FILE=other.json"),
     "[WARN] SCALE_FILE is set, but the v100 road does not read it: v180, v150, v120 read it"},
    {"IN_FEATS_FILE on v100", v100(v100_dense, " --set IN_FEATS_FILE=feats.csv"),
     "[WARN] IN_FEATS_FILE is set, but the v100 road does not read it: v180, v150, v120 read it"},
    // Only the v100 road compiles INPUT_DATA into the model: the others take it and read neither
    // its values nor their count, on run and on quant alike.
    {"INPUT_DATA of 3 values for 400 on v180", set("--set 'INPUT_DATA={input: [1, 2, 3]}'"),
     "[WARN] INPUT_DATA is set, but the v180 road does not read it: v100 reads it"},
    {"INPUT_DATA on v150", set("--generation v150 --set 'INPUT_DATA={input: [1]}'"),
     "[WARN] INPUT_DATA is set, but the v150 road does not read it: v100 reads it"},
    {"INPUT_DATA on a calibration", features(" --set 'INPUT_DATA={input: [1]}'"),
     "[WARN] INPUT_DATA is set, but the v180 road does not read it: v100 reads it", "quant"},
};

TEST(BadInput, AnUnreadSettingIsToldOnceAndTheCompileGoesOn) {
    for (const UnreadCase& c : kUnreadCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        examples::write_example_model(dir.path());
        dir.write("cfg.yaml", kConfig);
        const std::string extra = c.make(dir);
        const auto result = testing::run_velkor(std::string(c.road) + " -c cfg.yaml" + extra, dir.path(), kMemoryMib);
        EXPECT_EQ(result.exit_code, 0) << result.output;
        std::istringstream lines(result.output);
        std::vector<std::string> warnings;
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("[WARN] ", 0) == 0) warnings.push_back(line);
        EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << result.output;
    }
    // Set to its default, a key unread by the road is nothing to tell; nor is one the road reads.
    const std::pair<const char*, std::function<std::string(const TempDir&)>> told_nothing[] = {
        {"WEIGHT_CACHE_SIZE at its default", set("--set WEIGHT_CACHE_SIZE=0")},
        {"INPUT_DATA on v100", v100(
                                   [](tf::GraphBuilder& b) {
                                       auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 3});
                                       auto w = b.placeholder("w", tf::DT_FLOAT, Shape{3, 2});
                                       auto fc = b.op("MatMul", "fc", {x, w}).attr("T", tf::DT_FLOAT);
                                       b.op("Identity", "out", {fc}).attr("T", tf::DT_FLOAT);
                                   },
                                   " --set 'INPUT_DATA={w: [1, 2, 3, 4, 5, 6]}'", "[1, 3], w: [3, 2]")},
    };
    for (const auto& [name, make] : told_nothing) {
        SCOPED_TRACE(name);
        TempDir dir;
        examples::write_example_model(dir.path());
        dir.write("cfg.yaml", kConfig);
        const auto result = testing::run_velkor("run -c cfg.yaml" + make(dir), dir.path(), kMemoryMib);
        EXPECT_EQ(result.exit_code, 0) << result.output;
        EXPECT_EQ(result.output.find("[WARN] "), std::string::npos) << result.output;
    }
}

// A command line that does not parse ends with exactly one "[ERROR] " line naming what is
// wrong, then the usage, and exit status 2; nothing is read or written.
const struct UsageCase {
    const char* args;
    const char* expected;  // the whole "[ERROR] " line
} kUsageCases[] = {
    {"", "[ERROR] a command is required: run, quant, keys or ops"},
    {"frob -c cfg.yaml", "[ERROR] unknown command \"frob\": the commands are run, quant, keys and ops"},
    {"--bogus", "[ERROR] unknown option \"--bogus\": a command comes first: run, quant, keys or ops"},
    {"run", "[ERROR] velkor run: --config is required"},
    {"quant --set QUANT_METHOD=kld", "[ERROR] velkor quant: --config is required"},
    {"run -c cfg.yaml --generation v120", "[ERROR] velkor run: --generation: v120 not in {v180,v150,v100}"},
    {"run -c cfg.yaml --generation bogus", "[ERROR] velkor run: --generation: bogus not in {v180,v150,v100}"},
    {"quant -c cfg.yaml --generation bogus", "[ERROR] velkor quant: --generation: bogus not in {v180,v150,v120}"},
    {"quant -c cfg.yaml --generation v100",
     "[ERROR] velkor quant: --generation: v100 has no calibration road: it reads no scale file, so compile with velkor run "
     "alone"},
    {"run -c cfg.yaml stray", "[ERROR] velkor run: The following argument was not expected: stray"},
    {"ops --bogus", "[ERROR] velkor ops: The following argument was not expected: --bogus"},
    {"run -c cfg.yaml --set FOO", "[ERROR] velkor run: override \"FOO\" is not KEY=VALUE"},
    {"quant -c cfg.yaml --set =1", "[ERROR] velkor quant: override \"=1\" is not KEY=VALUE"},
    // The override's form is the command line's fault whatever the file, and before any other override's.
    {"run -c missing.yaml --set FOO", "[ERROR] velkor run: override \"FOO\" is not KEY=VALUE"},
    {"quant -c missing.yaml --set OUTPUT_TYPE=raw --set =1", "[ERROR] velkor quant: override \"=1\" is not KEY=VALUE"},
    {"run -c cfg.yaml --set NOPE=1 --set FOO", "[ERROR] velkor run: override \"FOO\" is not KEY=VALUE"},
    {"run -c cfg.yaml --set KKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKK",
     "[ERROR] velkor run: override \"KKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKK...\" (60 bytes) is not KEY=VALUE"},
};

TEST(BadInput, UsageErrorsEndInOneErrorLineAndTheUsage) {
    for (const UsageCase& c : kUsageCases) {
        SCOPED_TRACE(c.args);
        TempDir dir;
        dir.write("cfg.yaml", kConfig);
        const auto result = testing::run_velkor(c.args, dir.path());
        EXPECT_EQ(result.exit_code, 2) << result.output;
        std::istringstream lines(result.output);
        std::vector<std::string> error_lines;
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("[ERROR] ", 0) == 0 || line.rfind("[BUG] ", 0) == 0) error_lines.push_back(line);
        EXPECT_EQ(error_lines, std::vector<std::string>{c.expected}) << result.output;
        EXPECT_NE(result.output.find("usage: velkor run   -c model.yaml [--set KEY=VALUE ...] [--generation v180|v150|v100]\n"
                                     "       velkor quant -c model.yaml [--set KEY=VALUE ...] [--generation v180|v150|v120]\n"),
                  std::string::npos)
            << result.output;
        EXPECT_EQ(result.output.find("Error! Now Exit..."), std::string::npos) << "a usage error is no failed compile";
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "a file was written";
    }
}

// A key pasted as an override is refused without being shown: as a usage error (2) when it holds
// no "=", as an override of no key (1) when its base64 padding does; so is a piece of a line too
// short to look like one (30 characters), where the file holds the key.
TEST(BadInput, AKeyPastedAsAnOverrideIsAUsageErrorThatShowsNoKey) {
    const std::vector<std::string> key = key_pieces();
    const std::pair<std::string, std::string> cases[] = {
        {kConfig, "MODEL_DECRYPT_KEY:" + test_key()}, {kConfig, test_key()}, {config_with_key(), key[2].substr(0, 30)}};
    for (const auto& [config, pasted] : cases) {
        TempDir dir;
        dir.write("cfg.yaml", config);
        const auto result = testing::run_velkor("run -c cfg.yaml --set '" + pasted + "'", dir.path());
        EXPECT_TRUE(result.exit_code == 1 || result.exit_code == 2) << result.output;
        EXPECT_NE(result.output.find("(it is not shown: it may hold key material"), std::string::npos) << result.output;
        for (const std::string& piece : key)
            EXPECT_EQ(result.output.find(piece), std::string::npos) << "the key shows: " << piece << "\n" << result.output;
    }
}

// A text as a --set gives it: YAML in double quotes, every character past printable ASCII (and the
// quote and the backslash) escaped, so that any valid UTF-8 text reaches the key as it is.
std::string yaml_quoted(const std::string& text) {
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
        uint32_t code = length == 1 ? lead : lead & (0x7f >> length);
        for (size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3f);
        at += length;
        if (code == '"' || code == '\\') out += '\\', out += static_cast<char>(code);
        else if (code >= 0x20 && code < 0x7f) out += static_cast<char>(code);
        else out += fmt::format("\\U{:08X}", code);
    }
    return out + "\"";
}

// A text as JSON writes it in a string: its bytes as they are, but the quote, the backslash and
// the controls.
std::string json_quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\', out += c;
        else if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        else out += c;
    }
    return out + "\"";
}

// Every message that quotes a text a user gave shows it one way (shown()), whatever the text: a
// table of texts through each of them. Each run ends in one "[ERROR] " line of printable ASCII
// (nothing a terminal acts on, no half character), bounded whatever the text's length, showing
// no piece of a key; and where the form is known, the line holds the text as shown() shows it.
TEST(BadInput, EveryMessageShowsAUsersTextOneWay) {
    std::vector<std::string> key_lines;
    std::istringstream key_text(test_key());
    for (std::string line; std::getline(key_text, line);) key_lines.push_back(line);
    std::string deep = "/nowhere";
    while (deep.size() < 300) deep += "/deeper";
    deep += "/dnn.pb";
    // How each can be given: by YAML (no byte that is no UTF-8), on the command line (no NUL).
    const struct Text {
        const char* name;
        std::string text;
        bool yaml = true, argv = true;
        bool key = false;  // key material; every other text is shown, never described
    } texts[] = {
        {"100,000 letters", std::string(100000, 'n')},
        {"a bidi override", "in\xe2\x80\xae" "put"},
        {"a zero-width space", "in\xe2\x80\x8b" "put"},
        {"a C1 control sequence", "in\xc2\x9b" "2Jput"},
        {"a NUL", std::string("in\0put", 6), true, false},
        {"half a character", "caf\xc3", false, true},
        {"a PEM block", test_key(), true, true, true},
        {"a line of a key's body", key_lines[1], true, true, true},
        {"a long path", deep},
        // Base64 characters, but written: shown.
        {"a long path of words", "/home/me/Models/KeywordSpotting/Experiments/Run2/Checkpoints/Frozen/dnn.pb"},
        {"a scoped name", "StatefulPartitionedCall/sequential/dense/BiasAdd/ReadVariableOp/resource"},
        {"a folder named by a digest", "blobs/sha256/9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08/model.pb"},
        // Named by tools: a store path's hash, a temporary folder.
        {"a store path", "/nix/store/0c9a1yzqlw3v5xgbkmdh8rn2sp6if4j7-velkor-models/lib/velkor/DNN_S.pb"},
        {"a mktemp folder", "/tmp/tmp.O3kdkJXxL1/KeywordSpotting/Frozen/ds_cnn_small.pb"},
    };
    using Args = std::vector<std::string>;
    const fs::path cli = VELKOR_CLI, list_nodes = fs::path(VELKOR_CLI).parent_path() / "list_graph_nodes";
    const auto q0 = [](const std::string& text) { return shown(text, {.quote = 0}); };
    const auto word = [&](const std::string& key, const std::string& value) {
        return q0(value) == value ? shell_word(key + "=" + value) : key + "=" + q0(value);
    };
    // What a site runs, in `dir`, with the text as `value` (YAML-quoted or raw); the piece its line
    // holds, where the form is known ("" when not).
    const struct Site {
        const char* name;
        bool yaml;  // the text goes through YAML; else as it is
        std::function<Args(const TempDir& dir, const std::string& value, const std::string& text)> args;
        std::function<std::string(const TempDir& dir, const std::string& value, const std::string& text)> piece;
        const fs::path* program = nullptr;  // velkor when none
    } sites[] = {
        {"GENERATION", true, [](const TempDir&, const std::string& v, const std::string&) { return Args{"run", "-c", "cfg.yaml", "--set", "GENERATION=" + v}; },
         [&](const TempDir&, const std::string&, const std::string& t) { return "[ERROR] GENERATION " + q0(t) + " names no compile driver (v180, v150 or v100), in --set"; }},
        {"MODEL_FILE", true, [](const TempDir&, const std::string& v, const std::string&) { return Args{"run", "-c", "cfg.yaml", "--set", "MODEL_FILE=" + v}; },
         [](const TempDir& dir, const std::string&, const std::string& t) { return "[ERROR] MODEL_FILE can't be found: " + shown_path((dir.path() / t).string()) + ", in --set"; }},
        {"OUTPUT_FILE in no folder", true,
         [](const TempDir&, const std::string&, const std::string& t) { return Args{"run", "-c", "cfg.yaml", "--set", "OUTPUT_FILE=" + yaml_quoted("none/" + t)}; },
         [](const TempDir& dir, const std::string&, const std::string& t) {
             return "[ERROR] cannot write OUTPUT_FILE " + shown_path((dir.path() / ("none/" + t)).string()) + ": ";
         }},
        {"SCALE_FILE and the calibration it needs", true,
         [](const TempDir&, const std::string& v, const std::string&) {
             return Args{"run", "-c", "cfg.yaml", "--set", "SCALE_FILE=" + v, "--set", "MODEL_INFO=" + v};
         },
         [&](const TempDir& dir, const std::string& v, const std::string& t) {
             return "SCALE_FILE " + shown_path((dir.path() / t).string()) + " is missing; velkor quant -c cfg.yaml --set " +
                    word("SCALE_FILE", v) + " --set " + word("MODEL_INFO", v) + " writes it";
         }},
        {"SAVE_HIST_DIR", true,
         [](const TempDir&, const std::string& v, const std::string&) { return Args{"run", "-c", "cfg.yaml", "--set", "SAVE_HIST=true", "--set", "SAVE_HIST_DIR=" + v}; },
         // "SAVE_HIST_DIR ... does not exist", or "cannot open SAVE_HIST_DIR ...: File name too long".
         [](const TempDir& dir, const std::string&, const std::string& t) { return "SAVE_HIST_DIR " + shown_path((dir.path() / t).string()); }},
        {"a name of no output", true,
         [](const TempDir&, const std::string& v, const std::string&) { return Args{"run", "-c", "cfg.yaml", "--set", "OUTPUT_OPS=[" + v + "]"}; },
         [](const TempDir&, const std::string&, const std::string& t) { return "[ERROR] config OUTPUT_OPS error, no output op called " + shown(t) + ", in --set"; }},
        {"USER_OUTPUT_NAMES naming one field twice", true,
         // In the file: twice a long text is more than one argument holds.
         [](const TempDir& dir, const std::string& v, const std::string&) {
             dir.write("cfg.yaml", std::string(kConfig) + "USER_OUTPUT_NAMES: [" + v + ", " + v + "]\n");
             return Args{"run", "-c", "cfg.yaml", "--set", "OUTPUT_OPS=[depthwise, pointwise]"};
         },
         [](const TempDir&, const std::string&, const std::string& t) { return "[ERROR] ops " + shown(t) + " and " + shown(t) + " both become the field "; }},
        {"the configuration file", false, [](const TempDir&, const std::string& v, const std::string&) { return Args{"run", "-c", v}; },
         [](const TempDir&, const std::string&, const std::string& t) { return "[ERROR] configuration file " + shown_path(t) + " not found"; }},
        {"an argument the parser did not expect", false,
         [](const TempDir&, const std::string& v, const std::string&) { return Args{"run", "-c", "cfg.yaml", "x" + v}; },
         [&](const TempDir&, const std::string&, const std::string& t) { return "[ERROR] velkor run: " + q0("The following argument was not expected: x" + t); }},
        {"the graph list_graph_nodes reads", false, [](const TempDir&, const std::string& v, const std::string&) { return Args{v}; },
         [](const TempDir&, const std::string&, const std::string& t) { return "[ERROR] cannot read file " + shown_path(t) + ": "; }, &list_nodes},
        {"a node list_graph_nodes is fed", false,
         [](const TempDir&, const std::string& v, const std::string&) { return Args{"example_model.pb", "--input", v + "=1"}; },
         [&](const TempDir&, const std::string&, const std::string& t) {
             if (t.find('=') != std::string::npos) return std::string();
             return "[ERROR] --input " + q0(t) + ": the graph example_model.pb has no node named " + shown(t);
         }, &list_nodes},
        {"a record of the scale file", false,
         [](const TempDir& dir, const std::string& v, const std::string&) {
             dir.write("neg.json", "[{\"name\": " + json_quoted(v) + ", \"scale\": -1, \"format\": \"int8\"}]");
             return Args{"run", "-c", "cfg.yaml", "--set", "SCALE_FILE=neg.json"};
         },
         [&](const TempDir& dir, const std::string&, const std::string& t) {
             if (t.find('\xc3') != std::string::npos) return std::string();  // no UTF-8: no JSON
             return "[ERROR] SCALE_FILE " + shown_path((dir / "neg.json").string()) + ": scale of " + q0(t) + " must be a non-negative number";
         }},
        {"a field of the features", false,
         [](const TempDir& dir, const std::string& v, const std::string&) {
             std::string line = v;
             for (int i = 1; i < 400; ++i) line += ",0.5";
             dir.write("feats.csv", line + ",\n");
             return Args{"quant", "-c", "cfg.yaml", "--set", "IN_FEATS_FILE=feats.csv"};
         },
         [](const TempDir& dir, const std::string&, const std::string& t) {
             if (t.find('\n') != std::string::npos) return std::string();
             return "[ERROR] " + shown_path((dir / "feats.csv").string()) + " line 1: field 1 " + shown(t) + " is not a finite number";
         }},
    };
    struct Run {
        const Site* site;
        const Text* text;
        ChildResult result;
        std::string piece;
    };
    std::vector<Run> runs;
    for (const Site& site : sites)
        for (const Text& text : texts)
            if (site.yaml ? text.yaml : text.argv) runs.push_back({&site, &text, {}, {}});
    testing::for_each_parallel(runs.size(), [&](size_t i) {
        Run& run = runs[i];
        TempDir dir;
        examples::write_example_model(dir.path());
        dir.write("cfg.yaml", kConfig);
        const std::string value = run.site->yaml ? yaml_quoted(run.text->text) : run.text->text;
        const Args args = run.site->args(dir, value, run.text->text);
        run.piece = run.site->piece(dir, value, run.text->text);
        run.result = testing::run_child(run.site->program ? *run.site->program : cli, args, dir.path(), {});
    });
    const std::vector<std::string> key = key_pieces();
    for (const Run& run : runs) {
        SCOPED_TRACE(fmt::format("{}: {}", run.site->name, run.text->name));
        const std::string output = run.result.out + run.result.err;
        EXPECT_NE(run.result.status, 0) << output.substr(0, 2000);
        const std::vector<std::string> lines = testing::lines_starting(output, "[ERROR] ");
        ASSERT_EQ(lines.size(), 1u) << run.result.status << "\n" << output.substr(0, 2000);
        const std::string& line = lines[0];
        EXPECT_LT(line.size(), 1024u) << line.substr(0, 2000);
        EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) << line;
        if (!run.piece.empty()) {
            EXPECT_NE(line.find(run.piece), std::string::npos) << line << "\nshould hold\n" << run.piece;
        }
        if (!run.text->key) {
            EXPECT_EQ(line.find("may be key material"), std::string::npos) << line;
        }
        for (const std::string& piece : key) {
            EXPECT_EQ(output.find(piece), std::string::npos) << "the key shows: " << piece << "\n" << line;
        }
    }
}

// The libraries' own messages quote the text they were handed: shown as any text, whole where short.
TEST(BadInput, TheLibrariesMessagesAreShownAsEveryText) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {"half a character after an escape", {"run", "-c", "cfg.yaml", "--set", "MODEL_INFO=\"caf\\\xc3\xa9\""},
         "[ERROR] configuration key MODEL_INFO: malformed value \"\\\"caf\\\\\\u00E9\\\"\": unknown escape character: \\xc3, in --set"},
        {"a YAML version of 200 bytes", {"run", "-c", "version.yaml"},
         "[ERROR] configuration file version.yaml is malformed: yaml-cpp: error at line 1, column 1: bad YAML version: 1." +
             std::string(60, '2') + "... (220 bytes)"},
        {"an argument of 200 bytes", {"run", "-c", "cfg.yaml", std::string(200, 'x')},
         "[ERROR] velkor run: The following argument was not expected: " + std::string(39, 'x') + "... (241 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        examples::write_example_model(dir.path());
        dir.write("cfg.yaml", kConfig);
        dir.write("version.yaml", "%YAML 1." + std::string(200, '2') + "\n---\nMEMINFO: true\n");
        const ChildResult result = testing::run_child(VELKOR_CLI, c.args, dir.path(), {});
        EXPECT_EQ(testing::lines_starting(result.out + result.err, "[ERROR] "), std::vector<std::string>{c.line}) << result.out << result.err;
    }
}

// Key material is never shown, wherever it falls: a PEM block under MODEL_DECRYPT_KEY whose lines
// lost their indentation from any line on (each line a key of its own, or the rest of the block
// after its armour line), the key as another key's value, as a name of every setting that names
// nodes, inputs or outputs, and in --set. Each refusal describes the text and says where it is.
TEST(BadInput, KeyMaterialIsNeverShown) {
    std::vector<std::string> lines;
    std::istringstream key(test_key());
    for (std::string line; std::getline(key, line);) lines.push_back(line);
    const std::string body = lines[1];  // a line of base64, of a PEM line's width
    const std::string tail = lines[lines.size() - 2];  // the last, short line of the body
    const std::string size = std::to_string(test_key().size());
    const auto described = [](size_t bytes) { return fmt::format("(a text of {} bytes that may be key material)", bytes); };
    std::string indented, deeper;  // the block as MODEL_DECRYPT_KEY takes it, and as a name of a map takes it
    for (const std::string& line : lines) indented += "  " + line + "\n", deeper += "    " + line + "\n";
    // The key's armour line and all but its last line, as a block left open.
    std::string opened;
    for (size_t i = 0; i + 2 < lines.size(); ++i) opened += "  " + lines[i] + "\n";

    std::deque<std::string> names;  // the rows' names, kept for the table
    std::vector<Case> cases;
    const auto row = [&](std::string name, std::function<std::string(const TempDir&)> make, std::string expected,
                         const char* road = "run") {
        cases.push_back({names.emplace_back(std::move(name)).c_str(), std::move(make), std::move(expected), road});
    };
    for (size_t lost = 0; lost < lines.size(); ++lost) {
        std::string text = std::string(kConfig) + "MODEL_DECRYPT_KEY: |\n";
        for (size_t i = 0; i < lines.size(); ++i) text += (i < lost ? "  " : "") + lines[i] + "\n";
        row(fmt::format("the PEM block losing its indentation at its line {}", lost + 1), config(text),
            fmt::format("[ERROR] unknown configuration key {}, at line {} of cfg.yaml", described(lines[lost].size()), 9 + lost));
    }
    row("the key as a boolean", config_and("MEMINFO: |\n" + indented),
        "[ERROR] configuration key MEMINFO: expected a boolean, as in MEMINFO: true, but found a text of " + size +
            " bytes that may be key material, at line 8 of cfg.yaml");
    row("a line of it as an integer", config_and("CACHELINE_SIZE: " + body + "\n"), "but found a text of 64 bytes that may be key material, at line 8 of cfg.yaml");
    row("a line of it as a choice", config_and("QUANT_METHOD: " + body + "\n"), "got " + described(64) + ", at line 8 of cfg.yaml");
    row("the key as a C prefix", config_and("C_CODE_PREFIX: |\n" + indented), "[ERROR] C_CODE_PREFIX " + described(test_key().size()) + " is not a valid C identifier prefix");
    row("the key in a name of no node", config_and("PRUNE_OPS_RATIO:\n  ? |\n" + deeper + "  : 5\n"),
        "[ERROR] config PRUNE_OPS_RATIO error, no op called " + described(test_key().size()) + ", at line 9 of cfg.yaml");
    for (const char* key : {"PRUNE_OPS_RATIO", "WEIGHT_MIN_MAX", "EXCLUDE_COMPRESS_OPS", "EXCLUDE_CONV2D_COMPRESS_OPS", "EXCLUDE_FUSE_BN_OPS", "DEBUG_TIME_OPS"}) {
        const std::string_view k = key;
        const std::string entry = k == "PRUNE_OPS_RATIO" ? "{" + body + ": 5}" : k == "WEIGHT_MIN_MAX" ? "{" + body + ": [0, 1]}" : "[" + body + "]";
        row(fmt::format("a line of it in {}", key), config_and(fmt::format("{}: {}\n", key, entry)),
            fmt::format("[ERROR] config {} error, no op called {}, at line 8 of cfg.yaml", key, described(64)));
        row(fmt::format("a line of it in {} by --set", key), set(fmt::format("--set '{}={}'", key, entry)),
            fmt::format("[ERROR] config {} error, no op called {}, in --set", key, described(64)));
    }
    row("a line of it in MEAN_SHRINK_OPS on v100", both(config_and("MEAN_SHRINK_OPS: [" + body + "]\n"), v100()),
        "[ERROR] config MEAN_SHRINK_OPS error, no op called " + described(64) + ", at line 8 of cfg.yaml");
    row("a line of it given twice", config_and("PRUNE_OPS_RATIO:\n  " + body + ": 1\n  " + body + ": 2\n"),
        "[ERROR] configuration key PRUNE_OPS_RATIO: " + described(64) + " is given twice, at lines 9 and 10 of cfg.yaml");
    row("a line of it pruned past 100", config_and("PRUNE_OPS_RATIO: {" + body + ": 150}\n"),
        "[ERROR] PRUNE_OPS_RATIO of " + described(64) + ": prune ratio 150 not supported");
    row("a line of it as an input", set("--set 'INPUT_OPS={" + body + ": [1, 10, 10, 4]}'"),
        "[ERROR] config INPUT_OPS error, no input op called " + described(64) + ", in --set");
    row("a line of it as an output", set("--set 'OUTPUT_OPS=[" + body + "]'"),
        "[ERROR] config OUTPUT_OPS error, no output op called " + described(64) + ", in --set");
    row("a line of it as input data", config_and("INPUT_DATA: {" + body + ": [1]}\n"),
        "[ERROR] config INPUT_DATA error, " + described(64) + " is not one of INPUT_OPS, at line 8 of cfg.yaml");
    row("a line of it as a float32 input", config_and("FP32_IN_OPS: [" + body + "]\n"),
        "[ERROR] config FP32_IN_OPS error, " + described(64) + " is not one of INPUT_OPS, at line 8 of cfg.yaml");
    row("a line of it as a float16 output", config_and("FP16_OUT_OPS: [" + body + "]\n"),
        "[ERROR] FP16_OUT_OPS entry " + described(64) + " names no output, at line 8 of cfg.yaml");
    row("a line of it as a boolean by --set", set("--set MEMINFO=" + body), "but found a text of 64 bytes that may be key material, in --set");
    // After an armour line, until its end line, every text is the key's, however short.
    row("the last line of a block left open, as a name", config_and("MODEL_DECRYPT_KEY: |\n" + opened + "EXCLUDE_COMPRESS_OPS: [" + tail + "]\n"),
        fmt::format("[ERROR] config EXCLUDE_COMPRESS_OPS error, no op called {}, at line {} of cfg.yaml", described(tail.size()), 8 + lines.size() - 1));
    row("the last line of a block left open, as a value", config_and("MODEL_DECRYPT_KEY: |\n" + opened + "MEMINFO: " + tail + "\n"),
        fmt::format("but found a text of {} bytes that may be key material, at line {} of cfg.yaml", tail.size(), 8 + lines.size() - 1));
    row("the last line of a block left open, as input data", config_and("MODEL_DECRYPT_KEY: |\n" + opened + "INPUT_DATA: {" + tail + ": [1]}\n"),
        fmt::format("[ERROR] config INPUT_DATA error, {} is not one of INPUT_OPS, at line {} of cfg.yaml", described(tail.size()), 8 + lines.size() - 1));
    // A path made of such a text, and its folder, are described too.
    std::string no_model = kConfig;
    no_model.erase(0, no_model.find('\n') + 1);
    row("the last line of a block left open, as the model file", config(no_model + "MODEL_DECRYPT_KEY: |\n" + opened + "MODEL_FILE: " + tail + "\n"),
        fmt::format("bytes that may be key material), at line {} of cfg.yaml", 6 + lines.size()));
    row("the last line of a block left open, in the folder of the histograms", config_and("MODEL_DECRYPT_KEY: |\n" + opened + "SAVE_HIST_DIR: none/" + tail + "\nSAVE_HIST: true\n"),
        fmt::format("bytes that may be key material) does not exist, at line {} of cfg.yaml", 8 + lines.size() - 1));
    // A piece too short to look like a key (20 characters of a line) is known by the key the
    // configuration holds: before it in the file, or after it, or refused only once the model is read.
    const std::string piece = lines[2].substr(8, 20);
    row("a piece of it as a boolean before the key", config("MEMINFO: " + piece + "\n" + config_with_key()),
        "[ERROR] configuration key MEMINFO: expected a boolean, as in MEMINFO: true, but found a text of 20 bytes that may be key material, at line 1 of cfg.yaml");
    row("a piece of it as a name of no node", set("--set 'EXCLUDE_COMPRESS_OPS=[" + piece + "]'"),
        "[ERROR] config EXCLUDE_COMPRESS_OPS error, no op called " + described(20) + ", in --set");
    // Given as the path of its file, LF or CRLF, the key is known as one given inline is.
    std::string crlf;
    for (const std::string& line : lines) crlf += line + "\r\n";
    for (const auto& [file, text] : {std::pair{"key.pem", test_key()}, std::pair{"key_crlf.pem", crlf}})
        row(fmt::format("a piece of it as an output, the key in {}", file),
            both(writes(file, text), both(config_and(fmt::format("MODEL_DECRYPT_KEY: {}\n", file)), set("--set 'OUTPUT_OPS=[" + piece + "]'"))),
            "[ERROR] config OUTPUT_OPS error, no output op called " + described(20) + ", in --set");
    expect_refused(cases);
}

// Every message shows a value or a name cut past 80 bytes, its length given, with NUL and every
// control character escaped and the message whole after them; a fault at a place in the file
// ends with its line, one of --set says so.
TEST(BadInput, MessagesAreShortWholeAndPlaced) {
    const std::string zeros(100000, '0'), long_name(100000, 'w');
    const std::string cut_zeros = std::string(79, '0') + "...";
    const struct {
        const char* name;
        std::function<std::string(const TempDir&)> make;
        std::string line;  // the whole "[ERROR] " line
    } cases[] = {
        // Cut.
        {"a 100,000-digit tile unit", config_and("MAC_ROW_UNIT: 1" + zeros + "\n"),
         "[ERROR] configuration key MAC_ROW_UNIT: 1" + cut_zeros + " (100001 bytes) is beyond a 64-bit integer, at line 8 of cfg.yaml"},
        {"a number of 100,000 digits for a boolean", config_and("MEMINFO: 1." + zeros + "\n"),
         "[ERROR] configuration key MEMINFO: expected a boolean, as in MEMINFO: true, but found a number (1." + std::string(78, '0') +
             "... (100002 bytes)), at line 8 of cfg.yaml"},
        {"a sample of 100,000 digits", config_and("INPUT_DATA:\n  input:\n    - 0.5\n    - 4" + zeros + ".5\n"),
         "[ERROR] configuration key INPUT_DATA: 4" + cut_zeros + " (100003 bytes) in the values of \"input\" is beyond double precision, at line 11 of cfg.yaml"},
        {"a sample of a 100 kB text", config_and("INPUT_DATA: {input: [" + long_name + "]}\n"),
         "[ERROR] configuration key INPUT_DATA: expected a map of names to lists of numbers, as in INPUT_DATA: {name: [0.5, 1.0]}, but "
         "found a text (\"" + std::string(80, 'w') + "...\" (100000 bytes)) in the values of \"input\", at line 8 of cfg.yaml"},
        {"a 100 kB name of no output", config_and("FP16_OUT_OPS:\n  - " + long_name + "\n"),
         "[ERROR] FP16_OUT_OPS entry \"" + std::string(80, 'w') + "...\" (100000 bytes) names no output, at line 9 of cfg.yaml"},
        {"a 100 kB name of no node", config_and("PRUNE_OPS_RATIO:\n  ? " + long_name + "\n  : 5\n"),
         "[ERROR] config PRUNE_OPS_RATIO error, no op called \"" + std::string(80, 'w') + "...\" (100000 bytes), at line 9 of cfg.yaml"},
        {"a 100 kB name pruned past 100", config_and("PRUNE_OPS_RATIO:\n  ? " + long_name + "\n  : 500\n"),
         "[ERROR] PRUNE_OPS_RATIO of \"" + std::string(80, 'w') + "...\" (100000 bytes): prune ratio 500 not supported: it must be at least 0 "
         "and below 100, at line 10 of cfg.yaml"},
        // Escaped, and the message whole past them.
        {"a NUL in a weight's name", set("--set 'PRUNE_OPS_RATIO={\"pointwise/weights\\0\": 150}'"),
         "[ERROR] PRUNE_OPS_RATIO of \"pointwise/weights\\u0000\": prune ratio 150 not supported: it must be at least 0 and below 100, in --set"},
        {"a NUL in an output's name", set("--set 'OUTPUT_OPS=[\"pointwise\\0\"]'"), "[ERROR] config OUTPUT_OPS error, no output op called \"pointwise\\u0000\", in --set"},
        {"a NUL in an input's name", config("MODEL_FILE: example_model.pb\nSCALE_FILE: scales.json\nINPUT_OPS:\n  \"input\\0\": [1, 10, 10, 4]\nOUTPUT_OPS: [pointwise]\n"),
         "[ERROR] config INPUT_OPS error, no input op called \"input\\u0000\", at line 4 of cfg.yaml"},
        {"control characters in a name", set("--set 'EXCLUDE_COMPRESS_OPS=[\"a\\tb\\e[2J\\x7f\"]'"),
         "[ERROR] config EXCLUDE_COMPRESS_OPS error, no op called \"a\\tb\\u001B[2J\\u007F\", in --set"},
        // Placed: the line of the key, name or value at fault, or the --set.
        {"an unknown key", config_and("MEMINFO: true\nFROB: 1\n"), "[ERROR] unknown configuration key \"FROB\", at line 9 of cfg.yaml"},
        {"an unknown key by --set", set("--set FROB=1"), "[ERROR] unknown configuration key \"FROB\", in --set"},
        {"a value of the wrong type", config_and("MEMINFO:\n  - true\n"),
         "[ERROR] configuration key MEMINFO: expected a boolean, as in MEMINFO: true, but found a list, at line 9 of cfg.yaml"},
        {"a value of the wrong type by --set", set("--set MEMINFO=maybe"),
         "[ERROR] configuration key MEMINFO: expected a boolean, as in MEMINFO: true, but found a text (\"maybe\"), in --set"},
        // A --set value has no lines of its own.
        {"two marks of UTF-8 by --set", set("--set 'QUIET=\xef\xbb\xbf\xef\xbb\xbftrue'"),
         "[ERROR] configuration key QUIET: its value starts with the byte-order mark of UTF-8 twice: one is taken off, and a "
         "configuration is UTF-8 text after it, in --set"},
        {"a byte that is no UTF-8 by --set", set("--set 'MODEL_INFO=a\xc3" "b'"),
         "[ERROR] configuration key MODEL_INFO: its value holds a byte that is no UTF-8: a configuration is UTF-8 text, in --set"},
        {"a sample of the wrong type, lines down", config_and("INPUT_DATA:\n  input:\n    - 0.5\n    - abc\n"),
         "[ERROR] configuration key INPUT_DATA: expected a map of names to lists of numbers, as in INPUT_DATA: {name: [0.5, 1.0]}, but "
         "found a text (\"abc\") in the values of \"input\", at line 11 of cfg.yaml"},
        {"a key given twice", config_and("MEMINFO: true\nQUIET: true\nMEMINFO: false\n"),
         "[ERROR] configuration file cfg.yaml: key MEMINFO is given more than once, at lines 8 and 10"},
        {"a name given twice", config_and("PRUNE_OPS_RATIO:\n  w: 10\n  w: 20\n"),
         "[ERROR] configuration key PRUNE_OPS_RATIO: \"w\" is given twice, at lines 9 and 10 of cfg.yaml"},
        {"an integer out of range", config_and("MAC_UNIT: 0\n"), "[ERROR] configuration key MAC_UNIT: expected an integer, at least 1, got 0, at line 8 of cfg.yaml"},
        {"a value its rule refuses", config_and("QUIET: true\nCACHELINE_SIZE: 100\n"), "[ERROR] CACHELINE_SIZE 100 must be a positive power of two, at line 9 of cfg.yaml"},
        {"a tile unit its rule refuses by --set", set("--set TRANS_COL_UNIT=0"), "[ERROR] TRANS_COL_UNIT 0 not supported: a tile unit is 1 to 255, in --set"},
        {"a weight range upside down, lines down", config_and("WEIGHT_MIN_MAX:\n  w:\n    - 1\n    - -1\n"),
         "[ERROR] WEIGHT_MIN_MAX of \"w\" must be [min, max] with min not above max, at line 9 of cfg.yaml"},
        {"a name of no node, lines down", config_and("EXCLUDE_COMPRESS_OPS:\n  - pointwise/weights\n  - nope\n"),
         "[ERROR] config EXCLUDE_COMPRESS_OPS error, no op called \"nope\", at line 10 of cfg.yaml"},
        {"a name of no node by --set", set("--set 'EXCLUDE_COMPRESS_OPS=[nope]'"), "[ERROR] config EXCLUDE_COMPRESS_OPS error, no op called \"nope\", in --set"},
        {"an input of no node", config("MODEL_FILE: example_model.pb\nSCALE_FILE: scales.json\nINPUT_OPS:\n  nope: [1, 10, 10, 4]\nOUTPUT_OPS: [pointwise]\n"),
         "[ERROR] config INPUT_OPS error, no input op called \"nope\", at line 4 of cfg.yaml"},
        {"input data of no input", config_and("INPUT_DATA:\n  input: [0.5]\n  nope: [1]\n"),
         "[ERROR] config INPUT_DATA error, \"nope\" is not one of INPUT_OPS, at line 10 of cfg.yaml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        examples::write_example_model(dir.path());
        dir.write("cfg.yaml", kConfig);
        const std::string extra = c.make(dir);
        const auto result = testing::run_velkor("run -c cfg.yaml" + extra, dir.path(), kMemoryMib);
        EXPECT_EQ(result.exit_code, 1) << result.output;
        EXPECT_EQ(testing::lines_starting(result.output, "[ERROR] "), std::vector<std::string>{c.line}) << result.output.substr(0, 2000);
    }
}

}  // namespace
}  // namespace velkor
