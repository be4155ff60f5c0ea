// The model's inputs and outputs where the commands read and write them, on every road: the C
// structures against the container's record, outputs that name a port of a multi-output op, and
// the v100 outputs that need more than a tensor of their own (a reserved tail, an element copied
// out of a tensor array).
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/container.h"
#include "support/npu_check.h"
#include "support/v100_image.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v100/nativebridge.h"
#include "velkor/v180/ops.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;
using v180::numkit::Format;
namespace nb = velkor::v100::nativebridge;

int64_t place_of(const Container& c, const char* list, const std::string& name) {
    for (const auto& entry : c.info.at(list))
        if (entry.at("op_name") == name) return entry.at("data_addr").get<int64_t>();
    ADD_FAILURE() << name << " is not in " << list;
    return -1;
}

std::vector<std::string> names_in(const Container& c, const char* list) {
    std::vector<std::string> names;
    for (const auto& entry : c.info.at(list)) names.push_back(entry.at("op_name").get<std::string>());
    return names;
}

// A road and what it needs: the v180 road scale records, the others none.
struct IoRoad {
    const char* generation;
    bool scales;
    const char* boundary;  // FP32_IN_OPS / FP16_OUT_OPS where the road honours them
};
const IoRoad kIoRoads[] = {
    {"v180", true, "FP16_OUT_OPS: [o]\nFP32_IN_OPS: [b]\n"},
    {"v150", false, "FP16_OUT_OPS: [o]\n"},
    {"v100", false, ""},
};

// Settings of `road` for `graph` fed `feeds` to `fetches`: its generation and, on the v180 road,
// a scale file of the feeds' ranges.
std::string road_settings(const TempDir& dir, const IoRoad& road, const GraphDef& graph, const std::vector<Feed>& feeds,
                          const std::vector<std::string>& fetches) {
    std::string settings = std::string("MODEL_FILE: model.pb\nGENERATION: ") + road.generation + "\n";
    if (road.scales) {
        v180::ops::write_scale_file((dir / "scales.json").string(), reference_scales(graph, {feeds}, fetches, Format::Int16));
        settings += "SCALE_FILE: scales.json\n";
    }
    return settings;
}

// Two inputs and two outputs, each list in an order other than the op order: a node that reads b
// stands before both placeholders, and the output r comes before o.
GraphDef write_crossed_io(const TempDir& dir) {
    GraphBuilder b;
    b.op("Relu", "rb", {"b"}).attr("T", DT_FLOAT);
    b.placeholder("a", DT_FLOAT, Shape{1, 4});
    b.placeholder("b", DT_FLOAT, Shape{2, 3});
    b.op("Relu", "r", {"a"}).attr("T", DT_FLOAT);
    b.constant("axis", DT_INT32, {1}, {0});
    b.op("Sum", "s", {"rb", "axis"}).attr("T", DT_FLOAT).attr("Tidx", DT_INT32).attr("keep_dims", false);
    b.op("Relu", "o", {"s"}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    return b.graph();
}

TEST(IoPlaces, FieldsSitWhereTheRecordPlacesTheirTensorsOnEveryRoad) {
    for (const IoRoad& road : kIoRoads) {
        SCOPED_TRACE(road.generation);
        TempDir dir;
        const GraphDef graph = write_crossed_io(dir);
        const std::vector<Feed> feeds = {{"a", {1, 4}, sample_values(4, 1)}, {"b", {2, 3}, sample_values(6, 2)}};
        const std::string settings = road_settings(dir, road, graph, feeds, {"o", "r"}) + road.boundary +
                                     "INPUT_OPS: {a: [1, 4], b: [2, 3]}\nOUTPUT_OPS: [o, r]\n";
        const auto c = compile_c_and_container(dir, settings);
        ASSERT_TRUE(c);
        EXPECT_EQ(names_in(*c, "input_ops"), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(names_in(*c, "output_ops"), (std::vector<std::string>{"o", "r"}));
        EXPECT_EQ(io_place_faults(dir, *c), std::vector<std::string>{});
        if (std::string(road.generation) != "v100") continue;
        // The v100 ops book their tensors in op order: both areas hold them against the lists' order.
        EXPECT_LT(place_of(*c, "input_ops", "b"), place_of(*c, "input_ops", "a"));
        EXPECT_LT(place_of(*c, "output_ops", "r"), place_of(*c, "output_ops", "o"));
        EXPECT_EQ(check_v100_image(v100_image(*c)), std::vector<std::string>{});
    }
}

// x [4, 256] through a Relu, plus a constant of one element as arithmetic by convolution: "a",
// whose own buffer reserves 64 elements behind the tensor; "o" reads it. "ra" adds a constant to a
// view of the input.
void write_conv_arithmetic(const TempDir& dir) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{4, 256});
    b.op("Relu", "h", {"x"}).attr("T", DT_FLOAT);
    b.op("Add", "a", {"h", b.constant("c", DT_FLOAT, {1}, {0.5})}).attr("T", DT_FLOAT);
    b.op("Relu", "o", {"a"}).attr("T", DT_FLOAT);
    b.op("Reshape", "rs", {"x", b.constant("rs/shape", DT_INT32, {2}, {2, 512})}).attr("T", DT_FLOAT);
    b.op("Add", "ra", {"rs", b.constant("c2", DT_FLOAT, {1}, {0.25})}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
}

// The graph above compiled on the v100 road to `outputs`, its image clean and its structures
// where the record places the tensors; its one arithmetic-by-convolution command.
struct ConvArithmetic {
    Container c;
    nb::DecodedCmd by_conv;
};
std::optional<ConvArithmetic> compile_conv_arithmetic(const TempDir& dir, const std::string& outputs) {
    write_conv_arithmetic(dir);
    const auto c = compile_c_and_container(
        dir, "MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS: {x: [4, 256]}\nOUTPUT_OPS: " + outputs + "\n");
    if (!c) return std::nullopt;
    EXPECT_EQ(check_v100_image(v100_image(*c)), std::vector<std::string>{});
    EXPECT_EQ(io_place_faults(dir, *c), std::vector<std::string>{});
    std::vector<nb::DecodedCmd> found;
    for (const nb::DecodedCmd& cmd : nb::decode_commands(c->cmd))
        if (cmd.name == "arith_by_conv") found.push_back(cmd);
    EXPECT_EQ(found.size(), 1u);
    if (found.size() != 1) return std::nullopt;
    return ConvArithmetic{*c, found[0]};
}

TEST(IoPlaces, AnArithmeticByConvolutionOutputKeepsItsReservedTailOutOfTheNextOutput) {
    TempDir dir;
    const auto a = compile_conv_arithmetic(dir, "[a, o]");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->by_conv.field("out_kind"), static_cast<uint32_t>(nb::CPU_OUT_ADDR));
    EXPECT_EQ(a->by_conv.field("out_offs"), static_cast<uint32_t>(place_of(a->c, "output_ops", "a")));
    // The 64 elements behind a's tensor stay a's: o follows them, and the structure declares them.
    EXPECT_EQ(place_of(a->c, "output_ops", "o"), (1024 + 64) * 2);
    EXPECT_EQ(a->c.info.at("data_out_len"), (1024 + 64 + 1024) * 2);

    // A view of an input is no input itself: the constant is still added by convolution, whose
    // commands read the input area.
    TempDir view;
    const auto ra = compile_conv_arithmetic(view, "[ra]");
    ASSERT_TRUE(ra);
    EXPECT_EQ(ra->by_conv.field("data_kind"), static_cast<uint32_t>(nb::CPU_IN_ADDR));
}

// x [2, 4] split along its columns into y ("y" and "y:1").
GraphDef write_split(const TempDir& dir) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{2, 4});
    b.op("Split", "y", {b.constant("dim", DT_INT32, {}, {1}), "x"}).attr("T", DT_FLOAT).attr("num_split", int64_t{2});
    b.write((dir / "model.pb").string());
    return b.graph();
}

TEST(IoPlaces, AnOutputNamesAPortOfAMultiOutputOp) {
    const std::vector<std::string> outputs = {"y:1", "y"};
    for (const IoRoad& road : kIoRoads) {
        SCOPED_TRACE(road.generation);
        TempDir dir;
        const GraphDef graph = write_split(dir);
        const std::vector<Feed> feeds = {{"x", {2, 4}, half_rounded(sample_values(8, 7))}};
        const std::string settings = road_settings(dir, road, graph, feeds, outputs) +
                                     "INPUT_OPS: {x: [2, 4]}\nOUTPUT_OPS: ['y:1', y]\n";
        const auto c = compile_c_and_container(dir, settings);
        ASSERT_TRUE(c);
        EXPECT_EQ(names_in(*c, "output_ops"), outputs);
        for (const auto& entry : c->info.at("output_ops")) EXPECT_EQ(entry.at("shape"), nlohmann::json::array({2, 2}));
        // "y:1" is the field y_1.
        EXPECT_EQ(io_place_faults(dir, *c), std::vector<std::string>{});
        if (std::string(road.generation) == "v100") {
            EXPECT_EQ(check_v100_image(v100_image(*c)), std::vector<std::string>{});
            // Each port is its part of the split's buffer, which the output area holds.
            EXPECT_EQ(place_of(*c, "output_ops", "y"), 0);
            EXPECT_EQ(place_of(*c, "output_ops", "y:1"), 8);
            continue;
        }
        const auto run = compile_and_run(dir, settings, feeds);
        ASSERT_TRUE(run);
        const std::vector<Feed> as_read = road.scales ? as_converted(feeds, reference_scales(graph, {feeds}, outputs, Format::Int16))
                                                      : feeds;
        const auto want = reference_outputs(graph, as_read, outputs);
        for (size_t i = 0; i < outputs.size(); ++i)
            EXPECT_LE(largest_gap(run->outputs[i], want[i]).largest, 1e-2) << outputs[i];
    }

    const std::pair<const char*, const char*> refusals[] = {
        {"['y:0']", "[ERROR] config OUTPUT_OPS error, \"y:0\" names port 0 of y: write it \"y\", at line 5 of cfg.yaml\n"},
        {"['y:01']", "[ERROR] config OUTPUT_OPS error, \"y:01\" names port 1 of y: write it \"y:1\", at line 5 of cfg.yaml\n"},
        // Found once the op list is built, and placed as the others are.
        {"['y:2']", "[ERROR] config OUTPUT_OPS error, \"y:2\" names output 2 of y, which has 2 outputs, at line 5 of cfg.yaml\n"},
        {"['x:1']", "[ERROR] config OUTPUT_OPS error, \"x:1\" names output 1 of x, which has 1 output, at line 5 of cfg.yaml\n"},
        {"['z:1']", "[ERROR] config OUTPUT_OPS error, no output op called \"z:1\", at line 5 of cfg.yaml\n"},
    };
    for (const char* generation : {"v150", "v100"})
        for (const auto& [entries, message] : refusals) {
            TempDir dir;
            write_split(dir);
            dir.write("cfg.yaml", std::string("MODEL_FILE: model.pb\nGENERATION: ") + generation +
                                      "\nINPUT_OPS: {x: [2, 4]}\nOUTPUT_FILE: out.c\nOUTPUT_OPS: " + entries + "\n");
            const auto result = run_velkor("run -c cfg.yaml", dir.path());
            EXPECT_EQ(result.exit_code, 1) << generation << " " << entries;
            EXPECT_NE(result.output.find(message), std::string::npos) << generation << "\n" << result.output;
        }
}

// x [2, 4] scattered into a tensor array of two rows; "Rd" reads row 1, "out" passes it on.
void write_array_read(const TempDir& dir) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{2, 4});
    b.constant("n", DT_INT32, {}, {2});
    b.op("TensorArrayV3", "ta", {"n"}).attr("dtype", DT_FLOAT).attr("dynamic_size", false);
    b.constant("rows", DT_INT32, {2}, {0, 1});
    b.op("TensorArrayScatterV3", "scatter", {"ta", "rows", "x", "ta:1"}).attr("T", DT_FLOAT);
    b.constant("i", DT_INT32, {}, {1});
    b.op("TensorArrayReadV3", "Rd", {"ta", "i", "scatter"}).attr("dtype", DT_FLOAT);
    b.op("Identity", "out", {"Rd"}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
}

TEST(IoPlaces, ATensorArrayReadThatIsAnOutputIsCopiedIntoTheOutputArea) {
    constexpr int64_t kValueCopy = 66;
    for (const char* outputs : {"[Rd]", "[out]", "[out, Rd]"}) {
        SCOPED_TRACE(outputs);
        TempDir dir;
        write_array_read(dir);
        const auto c = compile_c_and_container(
            dir, std::string("MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS: {x: [2, 4]}\nOUTPUT_OPS: ") + outputs + "\n");
        ASSERT_TRUE(c);
        const V100Image image = v100_image(*c);
        EXPECT_EQ(check_v100_image(image), std::vector<std::string>{});
        // One copy of the element, by the MCU, into the output area, where every output reads it.
        const auto records = nb::decode_op_info(image.op_info);
        const auto copy = std::find_if(records.begin(), records.end(),
                                       [](const nb::DecodedOpInfo& r) { return r.type_id == kValueCopy; });
        ASSERT_NE(copy, records.end());
        EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const auto& r) { return r.type_id == kValueCopy; }), 1);
        EXPECT_EQ(copy->cpu_type, nb::CPU_OUT_ADDR);
        EXPECT_EQ(copy->shape, (std::vector<int32_t>{4}));
        for (const auto& entry : c->info.at("output_ops")) {
            EXPECT_EQ(entry.at("shape"), nlohmann::json::array({4}));
            EXPECT_EQ(entry.at("data_addr"), copy->cpu_offs);
        }
        EXPECT_EQ(c->info.at("data_out_len"), 4 * 2);
        // Two names of one tensor are one union of the output structure.
        EXPECT_EQ(io_place_faults(dir, *c), std::vector<std::string>{});
    }
}

TEST(IoPlaces, V100RefusesBoundaryFormatsItCannotConvert) {
    const std::pair<const char*, const char*> cases[] = {
        {"FP32_IN_OPS: [x]", "[ERROR] FP32_IN_OPS is not supported by generation v100: every input arrives in the "
                             "hardware float format (FLOAT_SIZE 2), at line 7 of cfg.yaml\n"},
        {"FP16_OUT_OPS: [0]", "[ERROR] FP16_OUT_OPS is not supported by generation v100: every output is delivered in "
                              "the hardware float format (FLOAT_SIZE 2), at line 7 of cfg.yaml\n"},
    };
    for (const auto& [setting, message] : cases) {
        TempDir dir;
        write_split(dir);
        dir.write("cfg.yaml", std::string("MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS: {x: [2, 4]}\n"
                                          "OUTPUT_OPS: [y]\nOUTPUT_FILE: out.bin\nOUTPUT_TYPE: raw\n") +
                                  setting + "\n");
        const auto result = run_velkor("run -c cfg.yaml", dir.path());
        EXPECT_EQ(result.exit_code, 1) << setting;
        EXPECT_NE(result.output.find(message), std::string::npos) << result.output;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.bin"));
    }
}

}  // namespace
}  // namespace velkor::testing
