// Reductions and pools from the command line: graphs written with the graph builder, compiled
// by the velkor program, commands read back from the container.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/container.h"
#include "support/small_models.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/data_cmd.h"
#include "velkor/v180/bitloom/pool_cmd.h"
#include "velkor/v180/bitloom/reduce_cmd.h"
#include "velkor/v180/ops.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;
using v180::bitloom::CmdAssist;
using v180::bitloom::FieldTable;

constexpr const char* kSettings = "MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nDATA_COMPRESS_ENABLE: true\n"
                                  "INPUT_OPS:\n  input: [1, 8, 8, 16]\n";

// Compiles model.pb with `outputs` to C source (compiled with cc) and to a container; returns
// the container's commands in full form.
std::vector<std::vector<uint32_t>> compile(const TempDir& dir, const std::string& outputs) {
    const auto container = compile_c_and_container(dir, std::string(kSettings) + "OUTPUT_OPS: " + outputs + "\n");
    if (!container) return {};
    return full_form_cmds(*container);
}

uint32_t field(const FieldTable& table, const std::vector<uint32_t>& cmd, const char* name) {
    return CmdAssist::get_cmd_domain(table, name, cmd);
}

// The op-unit commands of processing type `proc_type`, in chain order.
std::vector<std::vector<uint32_t>> of_proc_type(const std::vector<std::vector<uint32_t>>& cmds, uint32_t proc_type) {
    std::vector<std::vector<uint32_t>> found;
    for (const auto& cmd : cmds)
        if (cmd.size() == 17 && (cmd[0] & 0xFF) == 1 && (cmd[6] & 0xF) == proc_type) found.push_back(cmd);
    return found;
}

void write_scales(const TempDir& dir, const std::vector<std::string>& names) {
    std::vector<v180::numkit::ScaleRecord> records;
    for (const auto& name : names) records.push_back({name, static_cast<int64_t>(records.size()), 1.0 / 32, 4.0, v180::numkit::Format::Int8});
    v180::ops::write_scale_file((dir / "scales.json").string(), records);
}

// A mean over height and width (one merged axis, one width reduction) and a sum over height and
// channels (two passes through the scratch block).
TEST(ReducePool, MeanOverHeightAndWidthAndATwoPassSum) {
    TempDir dir;
    GraphBuilder b;
    auto input = b.placeholder("input", DT_FLOAT, Shape{1, 8, 8, 16});
    auto hw = b.constant("hw", DT_INT32, Shape{2}, std::vector<double>{1, 2});
    auto hc = b.constant("hc", DT_INT32, Shape{2}, std::vector<double>{-1, 1});
    b.op("Mean", "mean", {input, hw}).attr("T", DT_FLOAT).attr("Tidx", DT_INT32).attr("keep_dims", true);
    b.op("Sum", "sum", {input, hc}).attr("T", DT_FLOAT).attr("Tidx", DT_INT32).attr("keep_dims", false);
    b.write((dir / "model.pb").string());
    // The axis constants stay in the graph as constants of their consumer and are stored too.
    write_scales(dir, {"input", "hw", "hc", "mean", "sum"});

    const auto cmds = compile(dir, "[mean, sum]");
    using v180::bitloom::REDUCE_CMD_LIST;
    const auto reduce = of_proc_type(cmds, 3);
    // The mean: [1, 64, 16] over its 64 positions, one slice of 16 channels, divided by 64.
    // The sum: 16 channels at 64 positions into the scratch block, then 8 rows of 8.
    ASSERT_EQ(reduce.size(), 3u);
    EXPECT_EQ(field(REDUCE_CMD_LIST, reduce[0], "reduce_axis"), 1u);
    EXPECT_EQ(field(REDUCE_CMD_LIST, reduce[0], "width"), 64u);
    EXPECT_EQ(field(REDUCE_CMD_LIST, reduce[0], "channel"), 16u);
    EXPECT_EQ(field(REDUCE_CMD_LIST, reduce[0], "para"), 0x5400u);  // 64.0
    EXPECT_EQ(field(REDUCE_CMD_LIST, reduce[0], "in_format"), 1u);
    EXPECT_EQ(field(REDUCE_CMD_LIST, reduce[0], "out_format"), 1u);
    EXPECT_EQ(reduce[0][13], 0x42000000u);  // 32: the output's step is 1/32
    EXPECT_EQ(reduce[0][14], 0x3D000000u);  // 1/32, the input's step

    EXPECT_EQ(field(REDUCE_CMD_LIST, reduce[1], "reduce_axis"), 0u);
    EXPECT_EQ(field(REDUCE_CMD_LIST, reduce[1], "width"), 64u);
    EXPECT_EQ(field(REDUCE_CMD_LIST, reduce[1], "channel"), 16u);
    EXPECT_EQ(field(REDUCE_CMD_LIST, reduce[1], "out_format"), 0u);  // binary16 into scratch
    EXPECT_EQ(reduce[1][13], 0x3F800000u);
    EXPECT_EQ(field(REDUCE_CMD_LIST, reduce[2], "reduce_axis"), 1u);
    EXPECT_EQ(field(REDUCE_CMD_LIST, reduce[2], "data_addr"), field(REDUCE_CMD_LIST, reduce[1], "out_addr"));
    EXPECT_EQ(field(REDUCE_CMD_LIST, reduce[2], "in_format"), 0u);
    EXPECT_EQ(field(REDUCE_CMD_LIST, reduce[2], "out_format"), 1u);
    EXPECT_EQ(field(REDUCE_CMD_LIST, reduce[2], "para"), 0x3C00u);
    EXPECT_EQ(field(REDUCE_CMD_LIST, reduce[1], "out_addr") >> 28, 1u) << "the scratch block lies in DATA";
}

// Calibration measures the reduction's output with the reference evaluator and records its
// axis constant with the other constants; the compile then takes the file as it stands.
TEST(ReducePool, CalibratedMeanCompiles) {
    TempDir dir;
    GraphBuilder b;
    auto input = b.placeholder("input", DT_FLOAT, Shape{1, 8, 8, 16});
    auto hw = b.constant("hw", DT_INT32, Shape{2}, std::vector<double>{1, 2});
    b.op("Mean", "mean", {input, hw}).attr("T", DT_FLOAT).attr("Tidx", DT_INT32).attr("keep_dims", false);
    b.write((dir / "model.pb").string());
    dir.write("feats.csv", lcg_features(4, 8 * 8 * 16, 3));
    dir.write("cfg.yaml", std::string(kSettings) + "OUTPUT_OPS: [mean]\nIN_FEATS_FILE: feats.csv\nOUTPUT_FILE: model.c\n");
    const auto quant = run_velkor("quant -c cfg.yaml", dir.path());
    ASSERT_EQ(quant.exit_code, 0) << quant.output;
    const auto records = v180::ops::read_scale_file((dir / "scales.json").string());
    for (const char* name : {"hw", "mean"})
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.name == name; })) << name;
    const auto run = run_velkor("run -c cfg.yaml", dir.path());
    EXPECT_EQ(run.exit_code, 0) << run.output;
}

// MaxPool with SAME and with VALID padding, and AvgPool, each 2 x 2 over [1, 8, 8, 16].
TEST(ReducePool, MaxPoolSameAndValidAndAvgPool) {
    TempDir dir;
    GraphBuilder b;
    auto input = b.placeholder("input", DT_FLOAT, Shape{1, 8, 8, 16});
    for (const auto& [type, name, padding] : {std::tuple{"MaxPool", "max_same", "SAME"},
                                              std::tuple{"MaxPool", "max_valid", "VALID"},
                                              std::tuple{"AvgPool", "avg", "VALID"}})
        pool_op(b, type, name, input, {1, 2, 2, 1}, {1, 2, 2, 1}, padding, "NHWC");
    b.write((dir / "model.pb").string());
    write_scales(dir, {"input", "max_same", "max_valid", "avg"});

    const auto cmds = compile(dir, "[max_same, max_valid, avg]");
    const auto pools = of_proc_type(cmds, 1);
    ASSERT_EQ(pools.size(), 3u);
    using v180::bitloom::POOL_CMD_LIST;
    const uint32_t modes[] = {0, 0, 1};
    const uint32_t paras[] = {0, 0, 0x4400};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(field(POOL_CMD_LIST, pools[i], "pool_mode"), modes[i]);
        EXPECT_EQ(field(POOL_CMD_LIST, pools[i], "pool_height"), 2u);
        EXPECT_EQ(field(POOL_CMD_LIST, pools[i], "pool_width"), 2u);
        EXPECT_EQ(field(POOL_CMD_LIST, pools[i], "para"), paras[i]);
        EXPECT_EQ(field(POOL_CMD_LIST, pools[i], "height"), 8u);
        EXPECT_EQ(field(POOL_CMD_LIST, pools[i], "width"), 8u);
        EXPECT_EQ(field(POOL_CMD_LIST, pools[i], "channel"), 16u);
        EXPECT_EQ(field(POOL_CMD_LIST, pools[i], "out_wc_stride"), 16u * 4);
    }
}

// A 1 x 1 max pool passes its input on as one copy.
TEST(ReducePool, OneByOneMaxPoolIsACopy) {
    TempDir dir;
    GraphBuilder b;
    auto input = b.placeholder("input", DT_FLOAT, Shape{1, 8, 8, 16});
    pool_op(b, "MaxPool", "pool", input, {1, 1, 1, 1}, {1, 1, 1, 1}, "VALID", "NHWC");
    b.write((dir / "model.pb").string());
    write_scales(dir, {"input", "pool"});
    const auto cmds = compile(dir, "[pool]");
    // Input conversion, the pool's copy, output conversion.
    const auto copies = of_proc_type(cmds, 2);
    ASSERT_GE(copies.size(), 1u);
    using v180::bitloom::COPY_CMD_LIST;
    bool found = false;
    for (const auto& cmd : copies)
        found = found || (field(COPY_CMD_LIST, cmd, "in_format") == 1 && field(COPY_CMD_LIST, cmd, "out_format") == 1 &&
                          field(COPY_CMD_LIST, cmd, "channel") == 16);
    EXPECT_TRUE(found) << "an int8 copy of 16 channels";
}

// DS_CNN_S ends in an average pool of its whole [25, 5] map: window [1, 25, 5, 1], strides
// [1, 2, 2, 1], VALID.
TEST(ReducePool, DsCnnAveragePoolIsRefusedWithItsLimit) {
    TempDir dir;
    GraphBuilder b;
    auto input = b.placeholder("input", DT_FLOAT, Shape{1, 25, 5, 64});
    pool_op(b, "AvgPool", "MobileNet/avg_pool/AvgPool", input, {1, 25, 5, 1}, {1, 2, 2, 1}, "VALID", "NHWC");
    b.write((dir / "model.pb").string());
    write_scales(dir, {"input", "MobileNet/avg_pool/AvgPool"});
    dir.write("cfg.yaml", "MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nINPUT_OPS:\n  input: [1, 25, 5, 64]\n"
                          "OUTPUT_OPS: [MobileNet/avg_pool/AvgPool]\nOUTPUT_FILE: out.c\n");
    const auto result = run_velkor("run -c cfg.yaml", dir.path());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.output.find("[ERROR] MobileNet/avg_pool/AvgPool ksize is not equal to strides"), std::string::npos)
        << result.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.c"));

    // The same op cut out of the model itself.
    const auto models = models_dir();
    if (models.empty()) GTEST_SKIP() << "no models folder";
    dir.write("model.yaml", "MODEL_FILE: " + model_path("DS_CNN_S.pb").string() +
                                "\nINPUT_OPS: {MobileNet/conv_ds_4/pw_batch_norm/Relu: [1, 25, 5, 64]}\n"
                                "OUTPUT_OPS: [MobileNet/avg_pool/AvgPool]\nOUTPUT_FILE: out.c\n");
    const auto cut = run_velkor("run -c model.yaml", dir.path());
    EXPECT_EQ(cut.exit_code, 1);
    EXPECT_NE(cut.output.find("[ERROR] MobileNet/avg_pool/AvgPool ksize is not equal to strides"), std::string::npos)
        << cut.output;
}

}  // namespace
}  // namespace velkor::testing
