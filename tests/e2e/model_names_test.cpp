// A model's names on every line the commands print: every node of a graph renamed to end in
// characters a terminal acts on or hides, through each command and report on every road. Nothing
// of them reaches the terminal raw, and each name shows in the one escaped form that a user's
// text takes too.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/small_models.h"
#include "velkor/common/shown.h"
#include "velkor/common/utf8.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/graph_builder.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;

// What every name ends in, as the graph holds it and as every line shows it.
struct NameMark {
    const char* what;
    std::string raw, shows;
};
const NameMark kMarks[] = {
    {"a colour escape, a bidi override, a zero-width space, a C1 line break", "\x1b[31m\xe2\x80\xae\xe2\x80\x8b\xc2\x85",
     "\\u001B[31m\\u202E\\u200B\\u0085"},
    {"a control", "\x01", "\\u0001"},
};

// `graph` with every node's name, and every input naming it, ended by `mark`.
tf::GraphDef marked_graph(tf::GraphDef graph, const std::string& mark) {
    for (tf::NodeDef& node : *graph.mutable_node()) {
        node.set_name(node.name() + mark);
        for (std::string& input : *node.mutable_input()) {
            const size_t port = input.find(':');
            input.insert(port == std::string::npos ? input.size() : port, mark);
        }
    }
    return graph;
}

// A name as a configuration gives it: YAML in double quotes, every character past printable
// ASCII escaped.
std::string yaml_named(const std::string& name) {
    std::string text = "\"";
    for (size_t at = 0; at < name.size();) {
        const auto [code, length] = utf8_at(name, at);
        at += length;
        if (code >= 0x20 && code < 0x7f && code != '"' && code != '\\') text += static_cast<char>(code);
        else text += fmt::format("\\U{:08X}", code);
    }
    return text + "\"";
}

// in [1, 8, 8, 4] -> conv (3x3, SAME, 8 channels) -> bias -> relu -> zero (relu times zeros)
// and conv -> side, both into out: the bias add is left unfolded (its convolution feeds `side`
// too), `zero` is 0 on every feature, and every report has a weight and layers to name.
tf::GraphDef names_layers_graph() {
    tf::GraphBuilder b;
    auto in = b.placeholder("in", tf::DT_FLOAT, Shape{1, 8, 8, 4});
    auto conv = conv_layer(b, "conv", in, {"w", {3, 3, 4, 8}, 0.05, {1, 1, 1, 1}, "SAME", "NHWC"});
    auto bias = constant_operand(b, "BiasAdd", "bias", conv, "b", {8}, std::vector<double>(8, 0.25));
    auto relu = float_op(b, "Relu", "relu", {bias});
    auto zero = constant_operand(b, "Mul", "zero", relu, "zeros", {8}, std::vector<double>(8, 0.0));
    auto side = float_op(b, "Relu", "side", {conv});
    float_op(b, "Add", "out", {side, zero});
    return b.graph();
}

// x [1, 8] -> fc (by w [8, 4]) -> bias -> out (Relu): the v100 road's layers.
tf::GraphDef names_dense_graph() {
    tf::GraphBuilder b;
    auto x = b.placeholder("in", tf::DT_FLOAT, Shape{1, 8});
    auto fc = dense_layer(b, "fc", x, "w", {8, 4}, std::vector<double>(32, 0.125));
    auto bias = constant_operand(b, "BiasAdd", "bias", fc, "b", {4}, std::vector<double>(4, 0.5));
    float_op(b, "Relu", "out", {bias});
    return b.graph();
}

// in [1, 2048, 1] times a run-time scalar of its own: a broadcast the NPU may take slowly.
tf::GraphDef names_broadcast_graph() {
    tf::GraphBuilder b;
    auto in = b.placeholder("in", tf::DT_FLOAT, Shape{1, 2048, 1});
    auto begin = b.constant("begin", tf::DT_INT32, {3}, {0, 0, 0});
    auto size = b.constant("size", tf::DT_INT32, {3}, {1, 1, 1});
    auto one = b.op("Slice", "one", {in, begin, size}).attr("T", tf::DT_FLOAT).attr("Index", tf::DT_INT32);
    float_op(b, "Mul", "out", {in, one});
    return b.graph();
}

// in [2, 2] -> mm (by w [2, 40]) -> out (mm + w): a weight laid out for the product and read as
// it is by the sum, which takes a copy.
tf::GraphDef names_plain_copy_graph() {
    tf::GraphBuilder b;
    auto in = b.placeholder("in", tf::DT_FLOAT, Shape{2, 2});
    std::vector<double> values(80);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i % 9) / 8 - 0.5;
    auto mm = dense_layer(b, "mm", in, "w", {2, 40}, values);
    float_op(b, "Add", "out", {mm, "w"});
    return b.graph();
}

// in [1, 8, 8, 4] -> conv (by w) -> bn, and other (by w too) -> g (times bn's gamma), both into
// out: the batch norm's filter and its gamma are read by other ops too.
tf::GraphDef names_batch_norm_graph() {
    tf::GraphBuilder b;
    auto in = b.placeholder("in", tf::DT_FLOAT, Shape{1, 8, 8, 4});
    auto conv = conv_layer(b, "conv", in, {"w", {1, 1, 4, 8}, 0.05, {1, 1, 1, 1}, "VALID", "NHWC"});
    std::vector<std::string> parameters;
    for (const char* name : {"gamma", "beta", "mean", "var"})
        parameters.push_back(b.constant(name, tf::DT_FLOAT, {8}, std::vector<double>(8, 0.5)));
    auto bn = b.op("FusedBatchNorm", "bn", {conv, parameters[0], parameters[1], parameters[2], parameters[3]})
                  .attr("T", tf::DT_FLOAT)
                  .attr("epsilon", 0.001)
                  .attr("is_training", false)
                  .attr("data_format", "NHWC");
    auto other = window_op(b, "Conv2D", "other", {in, "w"}, {1, 1, 1, 1}, "VALID", "NHWC");
    auto g = float_op(b, "Mul", "g", {other, parameters[0]});
    float_op(b, "Add", "out", {bn, g});
    return b.graph();
}

// in [1, 8, 8, 4] -> s2b -> conv -> bts, a dilated convolution whose reshuffled data another op
// (z) reads too.
tf::GraphDef names_dilation_graph() {
    tf::GraphBuilder b;
    auto in = b.placeholder("in", tf::DT_FLOAT, Shape{1, 8, 8, 4});
    auto block = b.constant("block", tf::DT_INT32, {2}, {2, 2});
    auto pad = b.constant("pad", tf::DT_INT32, {2, 2}, {2, 2, 2, 2});
    auto crops = b.constant("crops", tf::DT_INT32, {2, 2}, {0, 0, 0, 0});
    auto s2b = b.op("SpaceToBatchND", "s2b", {in, block, pad}).attr("T", tf::DT_FLOAT);
    auto conv = conv_layer(b, "conv", s2b, {"w", {3, 3, 4, 8}, 0.05, {1, 1, 1, 1}, "VALID", "NHWC"});
    b.op("BatchToSpaceND", "bts", {conv, block, crops}).attr("T", tf::DT_FLOAT);
    float_op(b, "Relu", "z", {s2b});
    return b.graph();
}

// in [1, 8] and in2 [1, 8] into out.
tf::GraphDef names_two_inputs_graph() {
    tf::GraphBuilder b;
    float_op(b, "Add", "out", {b.placeholder("in", tf::DT_FLOAT, Shape{1, 8}), b.placeholder("in2", tf::DT_FLOAT, Shape{1, 8})});
    return b.graph();
}

// A command a case runs: list_graph_nodes or velkor, its arguments, and the status it ends with.
// In the arguments "~" stands for the mark as it is, "@name" for name and mark as YAML quotes them.
struct NamesStep {
    std::vector<std::string> args;
    int status = 0;
    bool list_nodes = false;
};

// A graph (its names marked, and the type of `marked_type` too), the shape of its input `in`,
// and the commands run in turn in its folder; `pieces` are texts their output holds, "~" standing
// for the mark as every line shows it. The configuration compiles up to `outputs`.
struct NamesCase {
    const char* what;
    tf::GraphDef (*graph)();
    Shape shape;
    std::vector<NamesStep> steps;
    std::vector<std::string> pieces;
    const char* marked_type = nullptr;
    const char* outputs = "[@out]";
};

std::vector<std::string> with_args(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::vector<NamesCase> names_cases() {
    const std::vector<std::string> reports = {"--set", "VERBOSE=true", "--set", "MEMINFO=true", "--set", "PRINT_WEIGHTS=true",
                                              "--set", "CONV2D_COMPRESS_ENABLE=true", "--set", "DUMP_OPS_TIME=true",
                                              "--set", "BANDWIDTH_REPORT=true"};
    const std::vector<std::string> report_pieces = {
        "[INFO] bias~ is not folded into conv~: conv~ also feeds side~\n",  // the bias add's fold rule
        "\nw~: [3, 3, 4, 8]\n",                                             // PRINT_WEIGHTS
        "\n      2: conv~\n",                                               // the time-id table
        "time of in~_copy; time of in~_copy; time of conv~; conv2d of conv~",  // the bandwidth report
        "\nname: 2    conv~  ref_mode: 0\ntype:  Conv2D ",                    // the op dump
        "\n      10   in~_copy\n      1    w~\noutput:\n      4    bias~\n      8    side~\n",
        "0x120  ( 288B )           w~",                                      // the memory report
        "0x8c     ( 140B )           0x3c     ( 60B )          conv~",
    };
    const std::vector<std::string> calibration_pieces = {
        "[WARN] zero~ is 0 everywhere on the calibration features: it takes the scale 3.051850947599719e-05 of a bound of 1\n",
        "w~: int16\n", "\nzero~ 0.0 0.0\n"};
    return {
        {"v180", names_layers_graph, Shape{1, 8, 8, 4},
         {{{"quant", "-c", "cfg.yaml", "--set", "VERBOSE=true"}}, {with_args({"run", "-c", "cfg.yaml"}, reports)}},
         [&] {
             std::vector<std::string> all = calibration_pieces;
             all.insert(all.end(), report_pieces.begin(), report_pieces.end());
             return all;
         }()},
        {"v150", names_layers_graph, Shape{1, 8, 8, 4},
         {{{"quant", "-c", "cfg.yaml", "--generation", "v150", "--set", "VERBOSE=true"}},
          {with_args({"run", "-c", "cfg.yaml", "--generation", "v150"}, reports)}},
         [&] {
             std::vector<std::string> all = calibration_pieces;
             all.insert(all.end(), report_pieces.begin(), report_pieces.end());
             return all;
         }()},
        {"v120", names_layers_graph, Shape{1, 8, 8, 4}, {{{"quant", "-c", "cfg.yaml", "--generation", "v120", "--set", "VERBOSE=true"}}},
         {"w~: 16\n", "\nzero~ 0.0 15\n"}},
        {"v100", names_dense_graph, Shape{1, 8}, {{{"run", "-c", "cfg.yaml", "--generation", "v100", "--set", "VERBOSE=true"}}},
         {"\nname: 2    fc~\ntype: ", "\ninput:\n      0    in~\n      1    w~\noutput:\n      4    bias~\n"}},
        {"a broadcast", names_broadcast_graph, Shape{1, 2048, 1}, {{{"quant", "-c", "cfg.yaml"}}, {{"run", "-c", "cfg.yaml"}}},
         {"[WARN] Mul: in~_copy [1, 2048, 1] and one~ [1, 1, 1] in NPU may be slow\n"}},
        {"a weight read as it is", names_plain_copy_graph, Shape{2, 2}, {{{"quant", "-c", "cfg.yaml"}}, {{"run", "-c", "cfg.yaml"}}},
         {"[INFO] mm~ lays w~ out as weights; out~ reads it as it is, from a copy named w~/plain\n"}},
        {"a batch norm whose filter and gamma others read", names_batch_norm_graph, Shape{1, 8, 8, 4},
         {{{"quant", "-c", "cfg.yaml"}},
          {{"run", "-c", "cfg.yaml"}},
          {{"run", "-c", "cfg.yaml", "--set", "FUSE_BN=true"}, 1}},
         {"[INFO] bn~ folds its scale into a copy named bn~/scale: gamma~ also feeds g~\n",
          "[INFO] bn~ is folded into a copy of the filter w~ named conv~_bn_weights: other~ also reads it\n",
          "has no record of conv~_bn_offset, the offset of a folded batch norm, but FUSE_BN is true: it was calibrated with "
          "FUSE_BN false; run velkor quant -c cfg.yaml --set FUSE_BN=true again\n",
          "\nFUSED_BN_OPS:\nbn~\n"}},
        {"a dilated convolution", names_dilation_graph, Shape{1, 8, 8, 4}, {{{"quant", "-c", "cfg.yaml"}}},
         {"[INFO] s2b~ -> conv~ -> bts~ is not folded into one dilated convolution: s2b~ also feeds z~\n"}, nullptr, "[@bts, @z]"},
        {"a run before its calibration", names_layers_graph, Shape{1, 8, 8, 4}, {{{"run", "-c", "cfg.yaml"}, 1}},
         {"[ERROR] conv~ (Conv2D) needs the scale of its data in~: SCALE_FILE "}},
        {"a type of no op class", names_layers_graph, Shape{1, 8, 8, 4}, {{{"run", "-c", "cfg.yaml"}, 1}},
         {"[ERROR] Relu~ is not supported!\nSome op types are not supported!\n"}, "side"},
        {"an input the configuration does not name", names_two_inputs_graph, Shape{1, 8}, {{{"run", "-c", "cfg.yaml"}, 1}},
         {"[ERROR] config INPUT_OPS error, expected input ops ['in2~'] are not in config file.\nSome input_ops are mismatch!\n"}},
        {"a setting that names a node of another kind", names_layers_graph, Shape{1, 8, 8, 4},
         {{{"quant", "-c", "cfg.yaml"}}, {{"run", "-c", "cfg.yaml", "--set", "EXCLUDE_COMPRESS_OPS=[@conv]"}}},
         {"[WARN] config EXCLUDE_COMPRESS_OPS: \"conv~\" is a Conv2D node, not the weight of a Conv2D, MatMul or BatchMatMulV2; "
          "the setting does nothing for it (its weight is \"w~\"), in --set\n"}},
        {"list_graph_nodes", names_layers_graph, Shape{1, 8, 8, 4}, {{{"model.pb", "--input", "in~=1,8,8,4"}, 0, true}, {{"model.pb"}, 0, true}},
         {"\n| conv~ ", "| Conv2D      | DT_FLOAT [1, 8, 8, 8] | bias~ ", "\n| side~ ", "| Relu        | DT_FLOAT [1, 8, 8, 8] | out~ "}},
        {"velkor ops", names_layers_graph, Shape{1, 8, 8, 4}, {{{"ops"}}, {{"ops", "--generation", "v100"}}}, {}},
    };
}

// `text` with "~" for `mark` and "@name" for `name` and the mark in YAML's quotes.
std::string with_mark(const std::string& text, const std::string& mark, bool yaml) {
    std::string out;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '~') {
            out += mark;
        } else if (yaml && text[at] == '@') {
            size_t end = at + 1;
            while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
            out += yaml_named(text.substr(at + 1, end - at - 1) + mark);
            at = end - 1;
        } else {
            out += text[at];
        }
    }
    return out;
}

// What a terminal acts on or shows as nothing: a control but the line feed, DEL, a C1 control,
// a bidi mark, embedding, override or isolate, a zero-width character, a line or paragraph
// separator, the byte-order mark; or a byte that is no UTF-8.
std::string unshowable(const std::string& output) {
    for (size_t at = 0; at < output.size();) {
        const auto [code, length] = utf8_at(output, at);
        const bool bad = code == kNoUtf8 || (code < 0x20 && code != '\n') || (code >= 0x7f && code <= 0x9f) || code == 0x061c ||
                         (code >= 0x200b && code <= 0x200f) || (code >= 0x2028 && code <= 0x202e) ||
                         (code >= 0x2060 && code <= 0x2069) || code == 0xfeff;
        if (bad) return fmt::format("U+{:04X} at byte {}: ...{}", code, at, output.substr(at > 40 ? at - 40 : 0, 80));
        at += length;
    }
    return "";
}

struct NamesRun {
    const NamesCase* c;
    const NameMark* mark;
    std::vector<ChildResult> results;
};

// Each case with names of each mark: nothing a terminal acts on or hides reaches its standard
// output or error; every backslash there starts the mark as it shows (no name shows another
// way); a table's rows are as wide as its rules; and the pieces show.
TEST(ModelNames, ShowOneWayThroughEveryCommandAndReport) {
    const fs::path velkor = VELKOR_CLI, list_nodes = fs::path(VELKOR_CLI).parent_path() / "list_graph_nodes";
    const std::vector<NamesCase> all = names_cases();
    std::vector<NamesRun> runs;
    for (const NamesCase& c : all)
        for (const NameMark& mark : kMarks) runs.push_back({&c, &mark, {}});
    for_each_parallel(runs.size(), [&](size_t i) {
        NamesRun& run = runs[i];
        TempDir dir;
        tf::GraphDef graph = marked_graph(run.c->graph(), run.mark->raw);
        for (tf::NodeDef& node : *graph.mutable_node())
            if (run.c->marked_type && node.name() == run.c->marked_type + run.mark->raw) node.set_op(node.op() + run.mark->raw);
        tf::write_graph_def(graph, (dir / "model.pb").string());
        dir.write("feats.csv", lcg_features(4, element_count(run.c->shape), 3));
        dir.write("cfg.yaml", with_mark(fmt::format("MODEL_FILE: model.pb\nINPUT_OPS: {{@in: {}}}\nOUTPUT_OPS: {}\n"
                                                    "IN_FEATS_FILE: feats.csv\nSCALE_FILE: scales.json\nOUTPUT_FILE: model.c\n",
                                                    shape_text(run.c->shape), run.c->outputs),
                                        run.mark->raw, true));
        for (const NamesStep& step : run.c->steps) {
            std::vector<std::string> args;
            for (const std::string& arg : step.args) args.push_back(with_mark(arg, run.mark->raw, !step.list_nodes));
            run.results.push_back(run_child(step.list_nodes ? list_nodes : velkor, args, dir.path(), {}));
        }
    });
    for (const NamesRun& run : runs) {
        SCOPED_TRACE(fmt::format("{}, names ending in {}", run.c->what, run.mark->what));
        std::string printed;
        for (size_t s = 0; s < run.results.size(); ++s) {
            const ChildResult& result = run.results[s];
            const std::string output = result.out + result.err;
            EXPECT_EQ(result.status, run.c->steps[s].status) << output;
            EXPECT_EQ(unshowable(output), "");
            printed += output + "\n";  // a table of one step ends before the next step's
        }
        for (size_t at = printed.find('\\'); at != std::string::npos; at = printed.find('\\', at)) {
            const bool mark = printed.compare(at, run.mark->shows.size(), run.mark->shows) == 0;
            EXPECT_TRUE(mark) << printed.substr(at > 40 ? at - 40 : 0, 80);
            at += mark ? run.mark->shows.size() : 1;
        }
        std::istringstream lines(printed);
        size_t width = 0;
        for (std::string line; std::getline(lines, line);) {
            const bool ruled = line.starts_with('|') || line.starts_with('+');
            // A table starts with a rule; a row of letters past ASCII takes columns of its own.
            if (ruled && width && printable_ascii(line)) {
                EXPECT_EQ(line.size(), width) << line;
            }
            width = !ruled ? 0 : width ? width : line.size();
        }
        for (const std::string& piece : run.c->pieces)
            EXPECT_NE(printed.find(with_mark(piece, run.mark->shows, false)), std::string::npos)
                << with_mark(piece, run.mark->shows, false) << "\nis not in\n" << printed;
    }
}

}  // namespace
}  // namespace velkor::testing
