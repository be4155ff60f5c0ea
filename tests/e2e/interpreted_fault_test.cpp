// Graphs that compiled to commands computing something else than the model, or stopped with an
// internal error, found by running compiles in the test interpreter: each now computes what the
// model computes (checked the same way) or is refused with an "[ERROR] " naming the op.
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/npu_check.h"
#include "support/small_models.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v180/ops.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;
using v180::numkit::Format;

// `graph` written to `dir`/model.pb with the reference scale records of `feeds` in `format`, and
// the settings that compile it from `feeds` to "out".
std::string fault_model(const TempDir& dir, const GraphBuilder& graph, const std::vector<Feed>& feeds, Format format) {
    graph.write((dir / "model.pb").string());
    v180::ops::write_scale_file((dir / "scales.json").string(), reference_scales(graph.graph(), {feeds}, {"out"}, format));
    std::string settings = "MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nOUTPUT_OPS: [out]\nDATA_COMPRESS_ENABLE: " +
                           std::string(format == Format::Int8 ? "true" : "false") + "\nINPUT_OPS:\n";
    for (const Feed& f : feeds) settings += fmt::format("  {}: [{}]\n", f.name, fmt::join(f.shape, ", "));
    return settings;
}

TEST(InterpretedFaults, ASquareWeightReadTransposedByOneMatMulIsNotSharedWithTheOther) {
    // Both products read one [8, 8] constant, one of them transposed: its image was laid out once,
    // as stored, and the transposed product read it so.
    TempDir dir;
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{2, 8});
    b.constant("w", DT_FLOAT, {8, 8}, sample_values(64, 5, -1, 1));
    float_op(b, "MatMul", "a", {"x", "w"});
    float_op(b, "MatMul", "b", {"x", "w"}).attr("transpose_b", true);
    float_op(b, "Add", "out", {"a", "b"});
    const std::vector<Feed> feeds = {{"x", {2, 8}, half_rounded(sample_values(16, 6))}};
    expect_refused(dir, fault_model(dir, b, feeds, Format::Int16),
                   "[ERROR] b (MatMul): its weight w is laid out already by a (MatMul) as it is stored; "
                   "fully-connected ops share a weight only when they lay it out alike");
}

// Runs `settings` in `dir` on `feeds` and expects "out" within `steps` output steps of the model
// on the inputs as the commands read them (`format` codes of their records' steps). Returns what
// the compile printed.
std::string expect_computes_model(const TempDir& dir, const GraphBuilder& graph, const std::string& settings,
                                  const std::vector<Feed>& feeds, Format format, double steps) {
    dir.write("printed.yaml", settings + "OUTPUT_FILE: printed.c\n");
    const std::string printed = run_velkor("run -c printed.yaml", dir.path()).output;
    const std::optional<Run> run = compile_and_run(dir, settings, feeds);
    if (!run) return printed;
    const std::vector<Feed> as_read = as_converted(feeds, v180::ops::read_scale_file((dir / "scales.json").string()));
    const std::vector<double> want = reference_outputs(graph.graph(), as_read, {"out"})[0];
    const auto& row = v180::numkit::format_row(format);
    const Gap gap = largest_gap(run->outputs[0], want);
    EXPECT_LE(gap.largest, steps * largest_magnitude(want) / static_cast<double>(row.max))
        << "element " << gap.at << ": " << run->outputs[0][gap.at] << " where the model gives " << want[gap.at];
    return printed;
}

// A graph that compiled to commands computing something else than the model: its inputs (made
// placeholders, in order), the rest of it, the records' format and how many output steps "out"
// may be off; a change to the reference scale records, and a line the compile prints.
struct ComputeCase {
    const char* what;
    std::vector<Feed> feeds;
    ModelBuilder build;
    Format format;
    double steps;
    std::function<void(v180::numkit::ScaleRecord&)> rescale = nullptr;
    const char* printed = nullptr;
};

// The values of the feeds the cases compute on: half-rounded samples of `seed`.
std::vector<double> samples(const Shape& shape, uint64_t seed) {
    return half_rounded(sample_values(v180::numkit::get_shape_num(shape), seed));
}

TEST(InterpretedFaults, EachGraphComputesWhatTheModelComputes) {
    const ComputeCase cases[] = {
        // w is the product's weight, laid out in blocks of 16 columns, and the addend of the sum,
        // which read the blocks in place of the matrix.
        {"a weight also read as it is by another op is read from a plain copy",
         {{"x", {2, 2}, samples({2, 2}, 8)}},
         [](GraphBuilder& b) {
             b.constant("w", DT_FLOAT, {2, 40}, sample_values(80, 7, -1, 1));
             float_op(b, "MatMul", "mm", {"x", "w"});
             float_op(b, "Add", "out", {"mm", "w"});
         },
         Format::Int16, 3, nullptr, "[INFO] mm lays w out as weights; out reads it as it is, from a copy named w/plain"},
        // An int16 column times int8 data into int8: the row of ones that expands the column holds
        // int16 codes, which were range-checked, and sized, as int8 ones.
        {"an operand expanded in its own format is stored in it",
         {{"x", {1, 2, 4, 8}, samples({1, 2, 4, 8}, 9)}},
         [](GraphBuilder& b) { constant_operand(b, "Mul", "out", "x", "c", {2, 1, 1}, {0.75, -1.5}); },
         Format::Int8, 2,
         [](v180::numkit::ScaleRecord& r) {
             if (r.name == "c") r = {"c", r.id, 1.5 / 32767, 1.5, Format::Int16};
         }},
        // Half-precision data in the middle of an int16 model: the transpose stopped with "[BUG]
        // data_format fp16 not supported", naming no op. (The v150 road's own half-precision data
        // take the same path; its family comparison covers them.)
        {"a transpose moves half-precision data",
         {{"x", {1, 4, 6, 8}, samples({1, 4, 6, 8}, 10)}},
         [](GraphBuilder& b) {
             float_op(b, "Relu", "r", {"x"});
             float_op(b, "Transpose", "t", {"r", b.constant("perm", DT_INT32, {4}, {0, 3, 1, 2})}).attr("Tperm", DT_INT32);
             float_op(b, "Relu", "out", {"t"});
         },
         Format::Int16, 2,
         [](v180::numkit::ScaleRecord& r) {
             if (r.name == "r" || r.name == "t") r = {r.name, r.id, 1.0, r.max, Format::Fp16};
         }},
        // Blocks of 65,536 elements and more: their pitch overflowed the copy command's 16-bit field.
        {"concat on axis 0",
         {{"x", {1, 32, 32, 64}, samples({1, 32, 32, 64}, 14)}, {"y", {1, 32, 32, 64}, samples({1, 32, 32, 64}, 15)}},
         [](GraphBuilder& b) {
             float_op(b, "ConcatV2", "out", {"x", "y", b.constant("axis", DT_INT32, {}, {0})}).attr("N", 2);
         },
         Format::Int16, 1},
        {"concat on axis 1",
         {{"x", {1, 32, 32, 64}, samples({1, 32, 32, 64}, 14)}, {"y", {1, 32, 32, 64}, samples({1, 32, 32, 64}, 15)}},
         [](GraphBuilder& b) {
             float_op(b, "ConcatV2", "out", {"x", "y", b.constant("axis", DT_INT32, {}, {1})}).attr("N", 2);
         },
         Format::Int16, 1},
        {"slice on axis 1",
         {{"x", {2, 32, 32, 64}, samples({2, 32, 32, 64}, 14)}},
         [](GraphBuilder& b) {
             float_op(b, "Slice", "out", {"x", b.constant("begin", DT_INT32, {4}, {0, 8, 0, 0}),
                                          b.constant("size", DT_INT32, {4}, {2, 17, 32, 64})})
                 .attr("Index", DT_INT32);
         },
         Format::Int16, 1},
    };
    for (const ComputeCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        GraphBuilder b;
        for (const Feed& f : c.feeds) b.placeholder(f.name, DT_FLOAT, f.shape);
        c.build(b);
        const std::string settings = fault_model(dir, b, c.feeds, c.format);
        if (c.rescale) {
            auto records = v180::ops::read_scale_file((dir / "scales.json").string());
            for (auto& r : records) c.rescale(r);
            v180::ops::write_scale_file((dir / "scales.json").string(), records);
        }
        const std::string printed = expect_computes_model(dir, b, settings, c.feeds, c.format, c.steps);
        if (c.printed) {
            EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
        }
    }
}

TEST(InterpretedFaults, ABatchNormInTrainingModeIsRefusedOnEveryRoad) {
    // In training mode a batch norm normalises with each batch's own statistics; it was folded
    // with the stored ones, computing what the model does not.
    for (const bool explicit_flag : {true, false}) {
        TempDir dir;
        GraphBuilder b;
        b.placeholder("x", DT_FLOAT, Shape{1, 4, 4, 8});
        auto bn = float_op(b, "FusedBatchNorm", "out",
                           {"x", b.constant("gamma", DT_FLOAT, {8}, {1.0}), b.constant("beta", DT_FLOAT, {8}, {0.0}),
                            b.constant("mean", DT_FLOAT, {8}, {0.5}), b.constant("var", DT_FLOAT, {8}, {2.0})})
                      .attr("epsilon", 0.001);
        if (explicit_flag) bn.attr("is_training", true);
        const std::vector<Feed> feeds = {{"x", {1, 4, 4, 8}, half_rounded(sample_values(128, 12))}};
        const std::string settings = fault_model(dir, b, feeds, Format::Int8);
        dir.write("feats.csv", lcg_features(2, 128, 13));
        const std::string expected =
            fmt::format("[ERROR] out (FusedBatchNorm) is in training mode (is_training {}): it would normalise with the "
                        "statistics of each batch, not the stored mean and variance; only an inference graph "
                        "(is_training false) compiles",
                        explicit_flag ? "true" : "missing, which means true");
        for (const char* road : {"run", "run --generation v150", "quant", "quant --generation v150",
                                 "quant --generation v120"}) {
            SCOPED_TRACE(std::string(road) + (explicit_flag ? ", is_training true" : ", no is_training"));
            dir.write("road.yaml", settings + "IN_FEATS_FILE: feats.csv\nOUTPUT_FILE: road.c\n");
            const CliResult result = run_velkor(std::string(road) + " -c road.yaml", dir.path());
            EXPECT_EQ(result.exit_code, 1) << result.output;
            EXPECT_NE(result.output.find(expected), std::string::npos) << result.output;
        }
    }
}

}  // namespace
}  // namespace velkor::testing
