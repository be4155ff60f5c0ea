// The v100 road through `velkor run --generation v100`: fully-connected graphs compile to C
// source and to the container, whose images read back pass the structural check.
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/container.h"
#include "support/ramp.h"
#include "support/small_models.h"
#include "support/v100_image.h"
#include "velkor/common/fileio.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v100/nativebridge.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;
namespace nb = velkor::v100::nativebridge;

// x [1, 250] -> Identity -> MatMul by the constant w [250, 12] -> Identity "out".
void dense_model(GraphBuilder& b) {
    b.placeholder("x", DT_FLOAT, Shape{1, 250});
    float_op(b, "Identity", "x_id", {"x"});
    dense_layer(b, "fc", "x_id", "w", {250, 12}, ramp(250 * 12, 13, 1.0 / 64));
    float_op(b, "Identity", "out", {"fc"});
}

const char* const kDenseSettings = "GENERATION: v100\nINPUT_OPS:\n  x: [1, 250]\nOUTPUT_OPS: [out]\n";

const nb::DecodedCmd& only_command(const std::vector<nb::DecodedCmd>& cmds, std::string_view name) {
    const auto it = std::find_if(cmds.begin(), cmds.end(), [&](const auto& c) { return c.name == name; });
    EXPECT_NE(it, cmds.end()) << name;
    EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [&](const auto& c) { return c.name == name; }), 1) << name;
    return *it;
}

TEST(V100Road, DenseLayerCompilesWithAndWithoutFirmwareLoads) {
    for (const bool nre : {true, false}) {
        SCOPED_TRACE(nre ? "NRE" : "no NRE");
        TempDir dir;
        const auto c = run_model(dir, dense_model, std::string(kDenseSettings) + (nre ? "NRE: true\n" : "NRE: false\n"),
                                 Emit::CAndContainer)
                           .container;
        ASSERT_TRUE(c);
        EXPECT_EQ(check_v100_image(v100_image(*c)), std::vector<std::string>{});

        const auto cmds = nb::decode_commands(c->cmd);
        const nb::DecodedCmd& matmul = only_command(cmds, "matmul");
        // With the firmware revision the chain starts with the public load, then the product,
        // and ends there.
        std::vector<int64_t> chain{matmul.offset};
        if (nre) {
            const nb::DecodedCmd& load = only_command(cmds, "load_firmware");
            EXPECT_EQ(load.offset, 0);
            EXPECT_EQ(load.field("selector"), 0u);
            chain.insert(chain.begin(), 0);
        }
        EXPECT_EQ(v100_chain(c->cmd), chain);
        EXPECT_EQ(matmul.field("next_cmd_offs"), 0xFFFFFFFFu);
        EXPECT_EQ(cmds.size(), chain.size());

        // The weights travel in the command, in binary16, row-major; no data block holds them.
        EXPECT_EQ(matmul.field("weight_kind"), static_cast<uint32_t>(nb::NPU_ADDR));
        const nb::HardValues expected = nb::float32_to_floattype(ramp(3000, 13, 1.0 / 64), nb::Format::Fp16);
        ASSERT_GE(matmul.block.size() * 4, expected.bytes.size());
        EXPECT_EQ(std::memcmp(matmul.block.data(), expected.bytes.data(), expected.bytes.size()), 0);
        EXPECT_EQ(matmul.field("data_kind"), static_cast<uint32_t>(nb::CPU_IN_ADDR));
        EXPECT_EQ(matmul.field("out_kind"), static_cast<uint32_t>(nb::CPU_OUT_ADDR));
        EXPECT_EQ(c->weight.size(), 0u);

        // One record per op that runs: x, w, fc, out.
        const auto records = nb::decode_op_info(v100_image(*c).op_info);
        ASSERT_EQ(records.size(), 4u);
        EXPECT_EQ(records[2].npu_offs, matmul.offset);

        EXPECT_EQ(c->info.at("data_in_len"), 500);
        EXPECT_EQ(c->info.at("data_out_len"), 24);
        EXPECT_EQ(c->info.at("input_ops").size(), 1u);
        EXPECT_EQ(c->info.at("output_ops").at(0).at("op_name"), "out");
    }
}

// x [2, 3, 4] times the constant w [2, 4, 5], batch by batch: one command per batch, each with
// its own slice of x, of the weights and of the output.
TEST(V100Road, BatchedProductWritesOneCommandPerBatch) {
    TempDir dir;
    const auto batched = [](GraphBuilder& b) {
        b.placeholder("x", DT_FLOAT, Shape{2, 3, 4});
        constant_operand(b, "BatchMatMulV2", "bmm", "x", "w", {2, 4, 5}, ramp(40, 13, 0.25))
            .attr("adj_x", false)
            .attr("adj_y", false);
    };
    const auto c = run_model(dir, batched, "GENERATION: v100\nNRE: false\nINPUT_OPS:\n  x: [2, 3, 4]\nOUTPUT_OPS: [bmm]\n",
                             Emit::CAndContainer)
                       .container;
    ASSERT_TRUE(c);
    EXPECT_EQ(check_v100_image(v100_image(*c)), std::vector<std::string>{});
    const auto cmds = nb::decode_commands(c->cmd);
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(v100_chain(c->cmd), (std::vector<int64_t>{0, cmds[1].offset}));
    const nb::HardValues weights = nb::float32_to_floattype(ramp(40, 13, 0.25), nb::Format::Fp16);
    for (int64_t i = 0; i < 2; ++i) {
        const nb::DecodedCmd& cmd = cmds[static_cast<size_t>(i)];
        EXPECT_EQ(cmd.field("data_offs"), 24u * i);
        EXPECT_EQ(cmd.field("out_offs"), 30u * i);
        EXPECT_EQ(std::memcmp(cmd.block.data(), weights.slice(20 * i, 20).bytes.data(), 40), 0) << i;
    }
    EXPECT_EQ(c->info.at("output_ops").at(0).at("shape"), nlohmann::json::parse("[2, 3, 5]"));
}

// Hardware floats of 4 bytes: float32 weights in the command, float fields in the C source; an
// input given data at compile time is a constant, which the product embeds, and no input.
TEST(V100Road, FloatSizeFourAndAConstantInput) {
    TempDir dir;
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{1, 3});
    auto w = b.placeholder("w", DT_FLOAT, Shape{3, 2});
    b.op("MatMul", "fc", {x, w}).attr("T", DT_FLOAT);
    b.write((dir / "model.pb").string());
    std::string printed;
    const auto c = compile_c_and_container(dir,
                                           "MODEL_FILE: model.pb\nGENERATION: v100\nFLOAT_SIZE: 4\nCTYPES_FLOAT: float32\n"
                                           "INPUT_OPS:\n  x: [1, 3]\n  w: [3, 2]\nOUTPUT_OPS: [fc]\n"
                                           "INPUT_DATA:\n  w: [1, 2, 3, 4, 5, 6.5]\n",
                                           "cc", &printed);
    ASSERT_TRUE(c);
    EXPECT_EQ(check_v100_image(v100_image(*c, 4)), std::vector<std::string>{});
    const auto cmds = nb::decode_commands(c->cmd);
    const nb::DecodedCmd& matmul = only_command(cmds, "matmul");
    EXPECT_EQ(matmul.field("weight_kind"), static_cast<uint32_t>(nb::NPU_ADDR));
    const float expected[] = {1, 2, 3, 4, 5, 6.5};
    EXPECT_EQ(std::memcmp(matmul.block.data(), expected, sizeof expected), 0);
    EXPECT_EQ(c->info.at("data_in_len"), 12);
    EXPECT_EQ(c->info.at("data_out_len"), 8);
    ASSERT_EQ(c->info.at("input_ops").size(), 1u);
    EXPECT_EQ(c->info.at("input_ops").at(0).at("op_name"), "x");
    const std::string source = read_file_bytes((dir / "model.c").string());
    EXPECT_NE(source.find("float x[1][3];"), std::string::npos) << source;
    EXPECT_NE(source.find("float fc[1][2];"), std::string::npos) << source;
}

}  // namespace
}  // namespace velkor::testing
