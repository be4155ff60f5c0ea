// Shape, slicing, concatenation, split and layout ops through `velkor run --generation v100`:
// graphs built with the graph builder compile to containers whose images pass the structural
// check, whose outputs have the reference evaluator's shapes and lie in the buffers of the ops
// that own their data.
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/container.h"
#include "support/v100_image.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v100/nativebridge.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;
namespace nb = velkor::v100::nativebridge;

std::vector<double> layout_ramp(int64_t count) {
    std::vector<double> values;
    for (int64_t i = 0; i < count; ++i) values.push_back(static_cast<double>(i % 11 - 5) / 8);
    return values;
}

NodeBuilder int_const(GraphBuilder& b, const std::string& name, const std::vector<double>& values) {
    return b.constant(name, DT_INT32, {static_cast<int64_t>(values.size())}, values);
}

// The shapes the reference evaluator gives `outputs` of the model, fed zeros of `inputs`.
std::vector<Shape> reference_shapes(const GraphBuilder& b, const std::map<std::string, Shape>& inputs,
                                    const std::vector<std::string>& outputs) {
    FeedList feeds;
    for (const auto& [name, shape] : inputs) feeds.emplace_back(name, Tensor(DT_FLOAT, shape));
    Evaluator evaluator(b.graph());
    std::vector<Shape> shapes;
    for (const Tensor& t : evaluator.run(feeds, outputs)) shapes.push_back(t.shape());
    return shapes;
}

// The output entries of the container, by name: shape and where the data lies.
struct OutputEntry {
    Shape shape;
    int64_t data_addr;
};
std::map<std::string, OutputEntry> output_entries(const Container& c) {
    std::map<std::string, OutputEntry> entries;
    for (const auto& entry : c.info.at("output_ops"))
        entries[entry.at("op_name").get<std::string>()] = {entry.at("shape").get<Shape>(), entry.at("data_addr").get<int64_t>()};
    return entries;
}

void expect_reference_shapes(const Container& c, const GraphBuilder& b, const std::map<std::string, Shape>& inputs,
                             const std::vector<std::string>& outputs) {
    const std::vector<Shape> expected = reference_shapes(b, inputs, outputs);
    const auto entries = output_entries(c);
    for (size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(entries.at(outputs[i]).shape, expected[i]) << outputs[i];
}

// x [2, 6, 4] -> Reshape [12, 4] -> StridedSlice [:, 1:] (begin and end masks on axis 0) ->
// ConcatV2 with a constant [12, 5] on axis 1 -> Transpose [1, 0] -> Split on axis 0 into two
// outputs.
TEST(V100Layout, ReshapeSliceConcatTransposeSplit) {
    TempDir dir;
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{2, 6, 4});
    auto r = b.op("Reshape", "r", {x, int_const(b, "r/shape", {12, 4})}).attr("T", DT_FLOAT);
    auto ss = b.op("StridedSlice", "ss", {r, int_const(b, "ss/b", {2, 1}), int_const(b, "ss/e", {0, 4}), int_const(b, "ss/s", {1, 1})})
                  .attr("T", DT_FLOAT)
                  .attr("Index", DT_INT32)
                  .attr("begin_mask", int64_t{1})
                  .attr("end_mask", int64_t{1})
                  .attr("ellipsis_mask", int64_t{0})
                  .attr("new_axis_mask", int64_t{0})
                  .attr("shrink_axis_mask", int64_t{0});
    auto c = b.constant("c", DT_FLOAT, {12, 5}, layout_ramp(60));
    auto cat = b.op("ConcatV2", "cat", {ss, c, b.constant("cat/axis", DT_INT32, {}, {1})}).attr("T", DT_FLOAT).attr("N", int64_t{2});
    auto t = b.op("Transpose", "t", {cat, int_const(b, "t/perm", {1, 0})}).attr("T", DT_FLOAT);
    auto split = b.op("Split", "split", {b.constant("split/dim", DT_INT32, {}, {0}), t})
                     .attr("T", DT_FLOAT)
                     .attr("num_split", int64_t{2});
    b.op("Identity", "top", {split}).attr("T", DT_FLOAT);
    b.op("Identity", "bottom", {split.output(1)}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());

    const auto container = compile_c_and_container(
        dir, "MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS:\n  x: [2, 6, 4]\nOUTPUT_OPS: [top, bottom]\n");
    ASSERT_TRUE(container);
    EXPECT_EQ(check_v100_image(v100_image(*container)), std::vector<std::string>{});
    expect_reference_shapes(*container, b, {{"x", {2, 6, 4}}}, {"top", "bottom"});

    const auto cmds = nb::decode_commands(container->cmd);
    const auto count = [&](std::string_view name) {
        return std::count_if(cmds.begin(), cmds.end(), [&](const nb::DecodedCmd& cmd) { return cmd.name == name; });
    };
    // The slice reads the input area through the Reshape; the concat copies two inputs; the
    // transpose runs on the MCU, and the split and its outputs are views of its buffer.
    EXPECT_EQ(count("slice"), 1);
    EXPECT_EQ(count("matrix_copy"), 2);
    EXPECT_EQ(count("mcu"), 1);
    const auto slice = std::find_if(cmds.begin(), cmds.end(), [](const nb::DecodedCmd& cmd) { return cmd.name == "slice"; });
    EXPECT_EQ(slice->field("input_kind"), static_cast<uint32_t>(nb::CPU_IN_ADDR));
    // The masked axis runs whole: data [12, 4], output [12, 3], begin [0, 1], end [12, 4], step [1, 1].
    EXPECT_EQ(slice->extra, (std::vector<uint32_t>{12, 4, 12, 3, 0, 1, 12, 4, 1, 1}));
    const auto mcu = std::find_if(cmds.begin(), cmds.end(), [](const nb::DecodedCmd& cmd) { return cmd.name == "mcu"; });
    EXPECT_EQ(mcu->field("type_id"), 10016u);

    // Both outputs lie in the transpose's output buffer, the second one part after the first.
    const auto records = nb::decode_op_info(v100_image(*container).op_info);
    const auto owner = std::find_if(records.begin(), records.end(), [&](const nb::DecodedOpInfo& rec) { return rec.npu_offs == mcu->offset; });
    ASSERT_NE(owner, records.end());
    EXPECT_EQ(owner->cpu_type, nb::CPU_OUT_ADDR);
    EXPECT_EQ(owner->attrs, (std::vector<uint32_t>{1, 1, 12, 8}));
    const auto entries = output_entries(*container);
    EXPECT_EQ(entries.at("top").data_addr, owner->cpu_offs);
    EXPECT_EQ(entries.at("bottom").data_addr, owner->cpu_offs + 4 * 12 * 2);
    EXPECT_EQ(container->info.at("data_out_len"), 192);
}

// A recurrent cell's data path: the time-major Transpose [1, 0, 2] of a [1, 25, 10] input is
// omitted and read in place; ConcatV2 on the last axis of [1, 10] and [1, 98]; the four gates of
// a Split of [1, 576] joined again in another order.
TEST(V100Layout, RecurrentCellDataPath) {
    TempDir dir;
    GraphBuilder b;
    auto seq = b.placeholder("seq", DT_FLOAT, Shape{1, 25, 10});
    auto t = b.op("Transpose", "time_major", {seq, int_const(b, "perm", {1, 0, 2})}).attr("T", DT_FLOAT);
    auto frames = b.op("Reshape", "frames", {t, int_const(b, "frames/shape", {25, 10})}).attr("T", DT_FLOAT);
    auto w = b.constant("w", DT_FLOAT, {10, 4}, layout_ramp(40));
    b.op("MatMul", "proj", {frames, w}).attr("T", DT_FLOAT).attr("transpose_a", false).attr("transpose_b", false);
    auto h = b.placeholder("h", DT_FLOAT, Shape{1, 10});
    auto xin = b.placeholder("xin", DT_FLOAT, Shape{1, 98});
    b.op("ConcatV2", "hx", {h, xin, b.constant("hx/axis", DT_INT32, {}, {-1})}).attr("T", DT_FLOAT).attr("N", int64_t{2});
    auto gates = b.placeholder("gates", DT_FLOAT, Shape{1, 576});
    auto split = b.op("Split", "split", {b.constant("split/dim", DT_INT32, {}, {1}), gates})
                     .attr("T", DT_FLOAT)
                     .attr("num_split", int64_t{4});
    b.op("ConcatV2", "reordered", {split.output(3), split, b.constant("re/axis", DT_INT32, {}, {1})})
        .attr("T", DT_FLOAT)
        .attr("N", int64_t{2});
    b.write((dir / "model.pb").string());

    const auto container = compile_c_and_container(
        dir, "MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS:\n  seq: [1, 25, 10]\n  h: [1, 10]\n  xin: [1, 98]\n"
             "  gates: [1, 576]\nOUTPUT_OPS: [proj, hx, reordered]\n");
    ASSERT_TRUE(container);
    EXPECT_EQ(check_v100_image(v100_image(*container)), std::vector<std::string>{});
    expect_reference_shapes(*container, b, {{"seq", {1, 25, 10}}, {"h", {1, 10}}, {"xin", {1, 98}}, {"gates", {1, 576}}},
                            {"proj", "hx", "reordered"});

    const auto cmds = nb::decode_commands(container->cmd);
    std::vector<const nb::DecodedCmd*> copies;
    for (const nb::DecodedCmd& cmd : cmds) {
        EXPECT_NE(cmd.name, "mcu") << "the omitted transpose, the concats and the split need no MCU";
        if (cmd.name == "matrix_copy") copies.push_back(&cmd);
    }
    // The product reads the sequence where the runtime wrote it.
    const auto matmul = std::find_if(cmds.begin(), cmds.end(), [](const nb::DecodedCmd& cmd) { return cmd.name == "matmul"; });
    ASSERT_NE(matmul, cmds.end());
    EXPECT_EQ(matmul->field("data_kind"), static_cast<uint32_t>(nb::CPU_IN_ADDR));
    EXPECT_EQ(matmul->field("data_rows"), 25u);
    // hx: [1, 10] at column 0 and [1, 98] at column 10 of one row of 108; reordered: gate 3,
    // read inside the gates input, then gate 0.
    ASSERT_EQ(copies.size(), 4u);
    const auto entries = output_entries(*container);
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> placed;  // src cols, left, dst cols
    for (const nb::DecodedCmd* copy : copies)
        placed.emplace_back(copy->field("src_cols"), copy->field("left"), copy->field("dst_cols"));
    EXPECT_EQ(placed, (std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{{10, 0, 108}, {98, 10, 108}, {144, 0, 288}, {144, 144, 288}}));
    EXPECT_EQ(copies[2]->field("src_kind"), static_cast<uint32_t>(nb::CPU_IN_ADDR));
    EXPECT_EQ(copies[2]->field("src_offs") - copies[3]->field("src_offs"), 3u * 144 * 2);
    EXPECT_EQ(copies[0]->field("dst_offs"), static_cast<uint32_t>(entries.at("hx").data_addr));
    EXPECT_EQ(copies[2]->field("dst_offs"), static_cast<uint32_t>(entries.at("reordered").data_addr));
}

// An omitted transpose keeps its input's block alive for its own readers: fc1's block is read
// through the transpose and a reshape by fc3, so fc2, written in between, must not take it.
TEST(V100Layout, AnOmittedTransposeKeepsItsInputsBlockForItsReaders) {
    TempDir dir;
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{1, 8});
    const auto matmul = [&](const std::string& name, const std::string& in, int64_t rows) {
        auto w = b.constant(name + "/w", DT_FLOAT, {rows, 6}, layout_ramp(rows * 6));
        return b.op("MatMul", name, {in, w}).attr("T", DT_FLOAT).attr("transpose_a", false).attr("transpose_b", false);
    };
    auto fc1 = matmul("fc1", x, 8);
    auto t = b.op("Transpose", "t", {fc1, int_const(b, "t/perm", {1, 0})}).attr("T", DT_FLOAT);
    auto r = b.op("Reshape", "r", {t, int_const(b, "r/shape", {1, 6})}).attr("T", DT_FLOAT);
    auto fc2 = matmul("fc2", x, 8);
    auto fc3 = matmul("fc3", r, 6);
    b.op("Add", "out", {fc2, fc3}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());

    const auto container =
        compile_c_and_container(dir, "MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS:\n  x: [1, 8]\nOUTPUT_OPS: [out]\n");
    ASSERT_TRUE(container);
    EXPECT_EQ(check_v100_image(v100_image(*container)), std::vector<std::string>{});
    std::vector<const nb::DecodedCmd*> products;
    const auto cmds = nb::decode_commands(container->cmd);
    for (const nb::DecodedCmd& cmd : cmds)
        if (cmd.name == "matmul") products.push_back(&cmd);
    ASSERT_EQ(products.size(), 3u);  // fc1, fc2, fc3: the transpose and the reshape write nothing
    EXPECT_EQ(products[2]->field("data_offs"), products[0]->field("out_offs"));
    EXPECT_NE(products[1]->field("out_offs"), products[0]->field("out_offs"));
}

// TensorFlow 1.x takes a scalar shape as a list of one extent; a shape of rank 2 is refused
// (BadInput).
TEST(V100Layout, AScalarShapeReshapesToOneExtent) {
    TempDir dir;
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{1, 8});
    auto r = b.op("Reshape", "r", {x, b.constant("r/shape", DT_INT32, {}, {8})}).attr("T", DT_FLOAT);
    b.op("Relu", "out", {r}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());

    const auto container =
        compile_c_and_container(dir, "MODEL_FILE: model.pb\nGENERATION: v100\nINPUT_OPS:\n  x: [1, 8]\nOUTPUT_OPS: [out]\n");
    ASSERT_TRUE(container);
    EXPECT_EQ(output_entries(*container).at("out").shape, (Shape{8}));
    expect_reference_shapes(*container, b, {{"x", {1, 8}}}, {"out"});
}

}  // namespace
}  // namespace velkor::testing
