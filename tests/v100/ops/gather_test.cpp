// Gather and GatherV2: the shape and device, the fold, and one vector copy per index, decoded.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_ops.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;
using nativebridge::decode_commands;
using velkor::testing::error_of;

Settings unit_settings(const std::string& unit) {
    Settings settings;
    settings.NPU_UNIT = unit;
    return settings;
}

// A gather of `type` over params and indices of the given shapes; values make an input a
// compile-time constant.
struct GatherFixture {
    CompileContext ctx;
    TestOp* params = placed_op(ctx, "Identity", "params");
    TestOp* indices = placed_op(ctx, "Const", "indices");
    TestOp* axis = placed_op(ctx, "Const", "axis");
    OpsGatherBase* gather = nullptr;

    GatherFixture(const std::string& type, const Shape& params_shape, const Shape& indices_shape,
                  std::optional<std::vector<double>> index_values, double axis_value = 0,
                  const std::string& unit = "")
        : ctx(unit_settings(unit)) {
        params->set_shape(params_shape);
        indices->set_shape(indices_shape);
        if (index_values) {
            indices->set_float_value(*index_values, indices_shape);
            indices->set_prepared(true);
        }
        axis->set_float_value({axis_value}, Shape{});
        axis->set_prepared(true);
        for (TestOp* op : {params, indices, axis}) op->assign_exe_info(ExeInfo::Exe);
        if (type == "Gather") gather = ctx.make<OpsGather>("g");
        else gather = ctx.make<OpsGatherV2>("g");
        gather->gen_op_id();
        link(params, gather), link(indices, gather);
        if (type == "GatherV2") link(axis, gather);
    }
};

TEST(GatherOps, ShapeAndDevice) {
    struct Case {
        Shape params, indices, shape;
        int64_t size_floats;
    };
    const Case cases[] = {
        {{10, 8}, {4}, {4, 8}, 32},   {{10, 4, 5}, {2, 3}, {2, 3, 4, 5}, 120}, {{10, 8}, {}, {8}, 8},
        {{10}, {4}, {4}, 4},          {{10}, {}, {}, 1},                       {{10, 8}, {0}, {0, 8}, 1},
    };
    for (const char* type : {"Gather", "GatherV2"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(type) + " " + shape_text(c.params) + " " + shape_text(c.indices));
            GatherFixture f(type, c.params, c.indices, std::vector<double>(tf::num_elements(c.indices), 0));
            ASSERT_TRUE(f.gather->gen_shape());
            EXPECT_EQ(f.gather->shape(), c.shape);
            EXPECT_EQ(f.gather->size(), c.size_floats * 2);
            EXPECT_EQ(f.gather->device(), Device::Npu);
        }
    }

    // Run-time indices need a unit that gathers on the MCU.
    GatherFixture npu32("Gather", {10, 8}, {4}, std::nullopt);
    EXPECT_EQ(error_of([&] { npu32.gather->gen_shape(); }),
              "[ERROR] g the indices of Gather must be prepared in NPU32 (NPU_UNIT is \"\")");
    GatherFixture npu64("Gather", {10, 8}, {4}, std::nullopt, 0, "NPU64");
    ASSERT_TRUE(npu64.gather->gen_shape());
    EXPECT_EQ(npu64.gather->device(), Device::Cpu);

    GatherFixture axis1("GatherV2", {10, 8}, {4}, std::nullopt, 1);
    EXPECT_EQ(error_of([&] { axis1.gather->gen_shape(); }), "[ERROR] g GatherV2 axis error, only support axis 0!");
    GatherFixture three("Gather", {10, 8}, {4}, std::vector<double>(4, 0));
    link(three.axis, three.gather);
    EXPECT_EQ(error_of([&] { three.gather->gen_shape(); }), "[ERROR] g Gather input_ops error!");
}

TEST(GatherOps, FoldsConstantParamsByTruncatedIndices) {
    for (const char* type : {"Gather", "GatherV2"}) {
        SCOPED_TRACE(type);
        GatherFixture f(type, {3, 2}, {3}, std::vector<double>{2, 0, 1.9});
        f.params->set_float_value({1, 2, 3, 4, 5, 6}, Shape{3, 2});
        f.params->set_prepared(true);
        ASSERT_TRUE(f.gather->gen_shape());
        f.gather->prepare_content();
        ASSERT_TRUE(f.gather->content_prepared());
        EXPECT_EQ(f.gather->value()->shape(), (Shape{3, 2}));
        EXPECT_EQ(f.gather->value()->to_doubles(), (std::vector<double>{5, 6, 1, 2, 3, 4}));
    }
    // Params known, indices not: no fold, and no error.
    GatherFixture f("Gather", {3, 2}, {1}, std::nullopt, 0, "NPU64");
    f.params->set_float_value({1, 2, 3, 4, 5, 6}, Shape{3, 2});
    f.params->set_prepared(true);
    ASSERT_TRUE(f.gather->gen_shape());
    f.gather->prepare_content();
    EXPECT_FALSE(f.gather->content_prepared());

    for (double index : {3.0, -1.0}) {
        GatherFixture out("Gather", {3, 2}, {1}, std::vector<double>{index});
        out.params->set_float_value({1, 2, 3, 4, 5, 6}, Shape{3, 2});
        out.params->set_prepared(true);
        ASSERT_TRUE(out.gather->gen_shape());
        EXPECT_EQ(error_of([&] { out.gather->prepare_content(); }),
                  fmt::format("[ERROR] g Gather index out of range: {} is not in [0, 3)", index));
        EXPECT_FALSE(out.gather->content_prepared());
    }
}

TEST(GatherOps, OneVectorCopyPerIndexOnTheNpu) {
    GatherFixture f("Gather", {5, 2, 3}, {3}, std::vector<double>{3, 0, 3});
    ASSERT_TRUE(f.gather->gen_shape());
    f.params->addr_para().record(256, -1, -1, 60, 0, 0);
    f.params->set_cpu_type(CPU_COMMON_ADDR);
    f.ctx.addr.assign_size({.CPU_COMMON_SIZE = 640, .CPU_COMMON_OFFS = 0});
    f.gather->set_resident_mem(true);
    f.gather->confirm_cpu_addr_type();
    f.gather->write_op_cmd(false);
    const auto cmds = decode_commands(f.ctx.image.command_image());
    ASSERT_EQ(cmds.size(), 3u);
    const int64_t sources[] = {292, 256, 292}, destinations[] = {640, 652, 664};
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(cmds[k].name, "vector_copy");
        EXPECT_EQ(cmds[k].field("src_offs"), static_cast<uint32_t>(sources[k]));
        EXPECT_EQ(cmds[k].field("dst_offs"), static_cast<uint32_t>(destinations[k]));
        EXPECT_EQ(cmds[k].field("src_count"), 6u);
    }
    // The copies form one chain: the first two continue at the next.
    EXPECT_EQ(cmds[0].field("next_cmd_offs"), static_cast<uint32_t>(cmds[1].offset));
    EXPECT_EQ(cmds[1].field("next_cmd_offs"), static_cast<uint32_t>(cmds[2].offset));
    const AddrPara& a = f.gather->addr_para();
    EXPECT_EQ(a.cpu_offs, 640);
    EXPECT_EQ(a.cpu_size, 36);
    EXPECT_EQ(a.common_offs, -1);
    EXPECT_EQ(a.npu_offs, cmds[0].offset);

    // An index past the params found only when the commands are written.
    GatherFixture out("Gather", {5, 2}, {1}, std::vector<double>{5});
    ASSERT_TRUE(out.gather->gen_shape());
    out.params->addr_para().record(0, -1, -1, 20, 0, 0);
    out.gather->confirm_cpu_addr_type();
    EXPECT_EQ(error_of([&] { out.gather->write_op_cmd(true); }), "[ERROR] g Gather index out of range: 5 is not in [0, 5)");
    EXPECT_TRUE(out.ctx.image.command_image().empty());

    // Run-time indices: one MCU command of type 40.
    GatherFixture mcu("Gather", {5, 2}, {4}, std::nullopt, 0, "NPU64");
    ASSERT_TRUE(mcu.gather->gen_shape());
    mcu.gather->confirm_cpu_addr_type();
    mcu.gather->write_op_cmd(true);
    const auto mcu_cmds = decode_commands(mcu.ctx.image.command_image());
    ASSERT_EQ(mcu_cmds.size(), 1u);
    EXPECT_EQ(mcu_cmds[0].field("type_id"), 40u);
}

}  // namespace
}  // namespace velkor::v100::ops
