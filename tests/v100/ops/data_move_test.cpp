// Data movement: Pad's rank table and its plane copies, Tile's copies and its view, the MCU ops
// ReverseV2 and Select, ListDiff's fold, the space/batch shapes, each with its refusals in
// order; commands decoded from a real image, folds against the reference kernels.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_ops.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;
using nativebridge::DecodedCmd;
using velkor::testing::error_of;
using ::testing::ElementsAreArray;

// Ops of the family made through the factory, reading fixture inputs: run-time data placed in
// the common area, or constants.
struct MoveGraph {
    MoveGraph() : ctx(fixture_settings()) {}

    TestOp* data(const Shape& shape, int64_t offs = 1000) {
        TestOp* op = placed_op(ctx, "Identity", "data" + std::to_string(++made));
        op->set_shape(shape);
        op->set_size(get_shape_num(shape) * 2);
        op->assign_exe_info(ExeInfo::Exe);
        op->set_cpu_type(CPU_COMMON_ADDR);
        op->addr_para().record(offs, -1, -1, op->size(), 0, 0);
        return op;
    }
    TestOp* constant(const std::vector<double>& values, const Shape& shape) {
        TestOp* op = placed_op(ctx, "Const", "const" + std::to_string(++made));
        op->set_float_value(values, shape);
        op->set_prepared(true);
        op->assign_exe_info(ExeInfo::Exe);
        return op;
    }
    OpsBase* op(const std::string& type, const std::vector<OpsBase*>& inputs) {
        OpsBase* made_op = ctx.adopt(OpsFactory::get_op_by_type(type)("op", {}, ctx));
        made_op->gen_op_id();
        made_op->assign_exe_info(ExeInfo::Exe);
        for (OpsBase* input : inputs) link(input, made_op);
        return made_op;
    }
    // The op's commands, written with `need_append`.
    std::vector<DecodedCmd> emit(OpsBase* op, bool need_append = false) { return write_and_decode(ctx, {op}, need_append); }

    CompileContext ctx;
    int made = 0;
};

TEST(PadOp, Construction) {
    MoveGraph g;
    OpsBase* pad = g.op("Pad", {});
    EXPECT_EQ(pad->type_id(), 67);
    EXPECT_EQ(pad->device(), Device::Npu);
    EXPECT_TRUE(pad->resident_mem());
    OpsBase* tile = g.op("Tile", {});
    EXPECT_EQ(tile->type_id(), 97);
    EXPECT_FALSE(tile->resident_mem());
    // Constant inputs do not fold a Pad.
    OpsBase* folded = g.op("Pad", {g.constant({1, 2}, {2}), g.constant({1, 1}, {1, 2})});
    ASSERT_TRUE(folded->gen_shape());
    folded->prepare_content();
    EXPECT_FALSE(folded->content_prepared());
}

// The planes each rank gives, the NCHW reading winning at rank 4 whenever it fits.
TEST(PadOp, RankTable) {
    const struct {
        Shape data;
        std::vector<double> pads;
        Shape out;
        int64_t top, bottom, left, right;
        Shape planes;  // [n, c, h, w]
    } cases[] = {
        {{5}, {2, 3}, {10}, 0, 0, 2, 3, {1, 1, 1, 5}},
        {{3, 4}, {1, 1, 2, 2}, {5, 8}, 1, 1, 2, 2, {1, 1, 3, 4}},
        {{2, 3, 4}, {0, 0, 1, 0, 0, 2}, {2, 4, 6}, 1, 0, 0, 2, {1, 2, 3, 4}},
        {{1, 8, 8, 3}, {0, 0, 1, 1, 2, 2, 0, 0}, {1, 10, 12, 3}, 1, 1, 6, 6, {1, 1, 8, 24}},
        {{1, 3, 8, 8}, {0, 0, 0, 0, 1, 2, 3, 4}, {1, 3, 11, 15}, 1, 2, 3, 4, {1, 3, 8, 8}},
        {{1, 8, 8, 3}, {0, 0, 0, 0, 2, 2, 0, 0}, {1, 8, 12, 3}, 2, 2, 0, 0, {1, 8, 8, 3}},
        {{3, 4}, {1.0, 1.9, 2.0, 2.0}, {5, 8}, 1, 1, 2, 2, {1, 1, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.data) + " " + ::testing::PrintToString(c.pads));
        MoveGraph g;
        TestOp* data = g.data(c.data);
        OpsBase* pad = g.op("Pad", {data, g.constant(c.pads, {static_cast<int64_t>(c.data.size()), 2})});
        ASSERT_TRUE(pad->gen_shape());
        EXPECT_EQ(*pad->shape(), c.out);
        EXPECT_EQ(pad->size(), get_shape_num(c.out) * 2);
        const std::vector<DecodedCmd> cmds = g.emit(pad);
        const int64_t planes = c.planes[0] * c.planes[1];
        ASSERT_EQ(static_cast<int64_t>(cmds.size()), planes);
        const int64_t h = c.planes[2], w = c.planes[3];
        const int64_t out_h = h + c.top + c.bottom, out_w = w + c.left + c.right;
        const AddrPara& own = pad->addr_para();
        for (int64_t p = 0; p < planes; ++p) {
            const DecodedCmd& cmd = cmds[static_cast<size_t>(p)];
            EXPECT_EQ(cmd.name, "matrix_copy");
            EXPECT_EQ(cmd.field("src_offs"), static_cast<uint32_t>(1000 + p * h * w * 2));
            EXPECT_EQ(cmd.field("src_rows"), static_cast<uint32_t>(h));
            EXPECT_EQ(cmd.field("src_cols"), static_cast<uint32_t>(w));
            EXPECT_EQ(cmd.field("dst_offs"), static_cast<uint32_t>(own.cpu_offs + p * out_h * out_w * 2));
            EXPECT_EQ(cmd.field("dst_rows"), static_cast<uint32_t>(out_h));
            EXPECT_EQ(cmd.field("dst_cols"), static_cast<uint32_t>(out_w));
            EXPECT_EQ(cmd.field("top"), static_cast<uint32_t>(c.top));
            EXPECT_EQ(cmd.field("left"), static_cast<uint32_t>(c.left));
            // Later planes follow the first.
            if (p + 1 < planes) {
                EXPECT_EQ(cmd.field("next_cmd_offs"), static_cast<uint32_t>(cmds[p + 1].offset));
            }
        }
        EXPECT_EQ(own.cpu_size, pad->size());
        EXPECT_EQ(own.common_offs, -1);
        EXPECT_EQ(own.npu_offs, cmds.front().offset);
        EXPECT_TRUE(pad->placed_resident());
    }
}

TEST(PadOp, RefusalsInOrder) {
    const struct {
        Shape data, pads_shape;
        std::vector<double> pads;
        bool pads_known;
        const char* message;
    } cases[] = {
        {{3, 4}, {2, 2}, {0, 0, 0, 0}, false, "[ERROR] op Pad input op1 must be prepared!"},
        {{3, 4}, {4, 3}, std::vector<double>(12, 0), true, "[ERROR] op Pad input op1 must be prepared!"},
        {{2, 3, 4}, {4, 2}, std::vector<double>(8, 0), true, "[ERROR] op Pad input_ops[1] error!"},
        {{1, 1, 1, 1, 1}, {5, 2}, std::vector<double>(10, 0), true,
         "[ERROR] op Pad input_ops[1].shape[0] is 5, but only supports 1-4D"},
        {{}, {0, 2}, {}, true, "[ERROR] op Pad input_ops[1].shape[0] is 0, but only supports 1-4D"},
        {{3, 4}, {2, 2}, {0, -1, 0, 0}, true, "[ERROR] op Pad paddings [0, -1, 0, 0] must not be negative"},
        {{2, 3, 4}, {3, 2}, {1, 0, 0, 0, 0, 0}, true, "[ERROR] op Pad 3D only support pad dim[1,2]"},
        {{1, 8, 8, 3}, {4, 2}, {1, 0, 0, 0, 0, 0, 0, 0}, true, "[ERROR] op Pad 4D only support NCHW and NHWC"},
        {{1, 8, 8, 3}, {4, 2}, {0, 0, 1, 0, 0, 0, 1, 0}, true, "[ERROR] op Pad 4D only support NCHW and NHWC"},
    };
    for (const auto& c : cases) {
        MoveGraph g;
        TestOp* pads = g.constant(c.pads, c.pads_shape);
        pads->set_prepared(c.pads_known);
        OpsBase* pad = g.op("Pad", {g.data(c.data), pads});
        EXPECT_EQ(error_of([&] { pad->gen_shape(); }), c.message);
        EXPECT_FALSE(pad->shape()) << "a refusal leaves the op unshaped";
    }
    MoveGraph g;
    OpsBase* pad = g.op("Pad", {g.data({3})});
    EXPECT_EQ(error_of([&] { pad->gen_shape(); }), "[ERROR] op Pad input_ops error!");
}

// Copies of one block per (batch, copy), back to back; the first command carries the caller's
// flag.
TEST(TileOp, CopiesFromTheImage) {
    const struct {
        Shape data;
        std::vector<double> multiples;
        Shape out;
        std::vector<std::pair<int64_t, int64_t>> copies;  // (source, destination) element positions
        int64_t count;
    } cases[] = {
        {{2, 3}, {1, 2}, {2, 6}, {{0, 0}, {0, 3}, {3, 6}, {3, 9}}, 3},
        {{4}, {3}, {12}, {{0, 0}, {0, 4}, {0, 8}}, 4},
        {{2, 1, 3}, {1, 4, 1}, {2, 4, 3}, {{0, 0}, {0, 3}, {0, 6}, {0, 9}, {3, 12}, {3, 15}, {3, 18}, {3, 21}}, 3},
        {{3}, {2.7}, {6}, {{0, 0}, {0, 3}}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.data));
        MoveGraph g;
        OpsBase* tile = g.op("Tile", {g.data(c.data), g.constant(c.multiples, {static_cast<int64_t>(c.multiples.size())})});
        ASSERT_TRUE(tile->gen_shape());
        EXPECT_EQ(*tile->shape(), c.out);
        EXPECT_EQ(tile->device(), Device::Npu);
        const std::vector<DecodedCmd> cmds = g.emit(tile);
        ASSERT_EQ(cmds.size(), c.copies.size());
        const AddrPara& own = tile->addr_para();
        for (size_t k = 0; k < cmds.size(); ++k) {
            EXPECT_EQ(cmds[k].name, "vector_copy");
            EXPECT_EQ(cmds[k].field("src_offs"), static_cast<uint32_t>(1000 + c.copies[k].first * 2));
            EXPECT_EQ(cmds[k].field("dst_offs"), static_cast<uint32_t>(own.cpu_offs + c.copies[k].second * 2));
            EXPECT_EQ(cmds[k].field("src_count"), static_cast<uint32_t>(c.count));
            EXPECT_EQ(cmds[k].field("dst_count"), static_cast<uint32_t>(c.count));
            if (k + 1 < cmds.size()) {
                EXPECT_EQ(cmds[k].field("next_cmd_offs"), static_cast<uint32_t>(cmds[k + 1].offset));
            }
        }
        EXPECT_EQ(own.npu_offs, cmds.front().offset);
        EXPECT_EQ(tile->tail_cmd_offset(), cmds.back().offset);
        EXPECT_EQ(own.cpu_size, tile->size());
    }
}

// Multiples of 1 on run-time data: the output is the input's block, kept alive for the Tile's
// readers.
TEST(TileOp, ViewOfItsInput) {
    MoveGraph g;
    TestOp* data = g.data({2, 3}, 640);
    OpsBase* tile = g.op("Tile", {data, g.constant({1, 1}, {2})});
    ASSERT_TRUE(tile->gen_shape());
    ASSERT_TRUE(tile->gen_shape());
    EXPECT_EQ(tile->device(), Device::Ignore);
    EXPECT_EQ(tile->type_id(), 97);
    EXPECT_EQ(*tile->shape(), (Shape{2, 3}));
    EXPECT_EQ(tile->ref_op(), data);
    EXPECT_EQ(data->ops_ref_self(), std::vector<OpsBase*>{tile}) << "registered once";
    EXPECT_TRUE(g.emit(tile).empty());
    const AddrPara& own = tile->addr_para();
    EXPECT_EQ(own.cpu_offs, 640);
    EXPECT_EQ(own.cpu_size, 12);
    EXPECT_EQ(own.cpu_type, CPU_COMMON_ADDR);
    EXPECT_EQ(own.npu_offs, -1);
    EXPECT_EQ(tile->tail_cmd_offset(), -1);
}

TEST(TileOp, RefusalsInOrderAndFolds) {
    const struct {
        bool data_known, multiples_known;
        Shape data, multiples_shape;
        std::vector<double> multiples;
        const char* message;
    } cases[] = {
        {true, false, {2}, {1}, {2}, "[ERROR] op the indices of Tile must be prepared!"},
        {false, true, {2, 2}, {2}, {2, 2}, "[ERROR] op Tile only supports one dim tiling"},
        {false, true, {2, 2}, {1, 2}, {1, 2}, "[ERROR] op shape of Tile input[1] error!"},
        {false, true, {2, 2}, {3}, {1, 2, 1}, "[ERROR] op shape of Tile input[1] error!"},
        {false, true, {2, 2}, {2}, {0, 1}, "[ERROR] op Tile multiple 0 of axis 0 must be at least 1"},
        {true, true, {2}, {1}, {0.5}, "[ERROR] op Tile multiple 0.5 of axis 0 must be at least 1"},
    };
    for (const auto& c : cases) {
        MoveGraph g;
        OpsBase* data = c.data_known ? static_cast<OpsBase*>(g.constant(std::vector<double>(get_shape_num(c.data), 1), c.data))
                                     : g.data(c.data);
        TestOp* multiples = g.constant(c.multiples, c.multiples_shape);
        multiples->set_prepared(c.multiples_known);
        OpsBase* tile = g.op("Tile", {data, multiples});
        EXPECT_EQ(error_of([&] { tile->gen_shape(); }), c.message);
    }
    MoveGraph g;
    EXPECT_EQ(error_of([&] { g.op("Tile", {g.data({2})})->gen_shape(); }), "[ERROR] op Tile input_ops error!");

    // A constant folds for any multiples, as the kernel tiles.
    OpsBase* folded = g.op("Tile", {g.constant({1, 2}, {1, 2}), g.constant({2, 2}, {2})});
    ASSERT_TRUE(folded->gen_shape());
    folded->prepare_content();
    ASSERT_TRUE(folded->content_prepared());
    EXPECT_EQ(*folded->shape(), (Shape{2, 4}));
    EXPECT_THAT(folded->value()->to_doubles(), ElementsAreArray({1, 2, 1, 2, 1, 2, 1, 2}));
}

TEST(ReverseV2Op, ShapeRefusalsAndFolds) {
    const struct {
        Shape axis_shape;
        std::vector<double> axis;
        std::vector<double> folded;
    } folds[] = {
        {{1}, {1}, {3, 2, 1, 6, 5, 4}},
        {{1}, {-1}, {3, 2, 1, 6, 5, 4}},
        {{}, {0}, {4, 5, 6, 1, 2, 3}},
        {{1}, {-2}, {4, 5, 6, 1, 2, 3}},
    };
    for (const auto& c : folds) {
        MoveGraph g;
        OpsBase* op = g.op("ReverseV2", {g.constant({1, 2, 3, 4, 5, 6}, {2, 3}), g.constant(c.axis, c.axis_shape)});
        ASSERT_TRUE(op->gen_shape());
        EXPECT_EQ(*op->shape(), (Shape{2, 3}));
        EXPECT_EQ(op->size(), 12);
        op->prepare_content();
        ASSERT_TRUE(op->content_prepared());
        EXPECT_THAT(op->value()->to_doubles(), ElementsAreArray(c.folded));
        EXPECT_EQ(op->size(), 12) << "the fold keeps the size";
    }
    const struct {
        bool axis_known;
        Shape axis_shape;
        std::vector<double> axis;
        const char* message;
    } refusals[] = {
        {false, {1}, {0}, "[ERROR] op the axis of ReverseV2 must be prepared!"},
        {true, {2}, {0, 1}, "[ERROR] op the shape num of ReverseV2 axis larger than 1 is not supported"},
        {true, {1}, {2}, "[ERROR] op ReverseV2 axis 2 is outside the rank 2 of its data"},
        {true, {1}, {-3}, "[ERROR] op ReverseV2 axis -3 is outside the rank 2 of its data"},
    };
    for (const auto& c : refusals) {
        MoveGraph g;
        TestOp* axis = g.constant(c.axis, c.axis_shape);
        axis->set_prepared(c.axis_known);
        OpsBase* op = g.op("ReverseV2", {g.data({2, 3}), axis});
        EXPECT_EQ(error_of([&] { op->gen_shape(); }), c.message);
    }
}

// ReverseV2 and Select run as one MCU command of their type, on a variable block.
TEST(McuDataMoveOps, OneCommandEach) {
    const struct {
        const char* type;
        uint32_t type_id;
    } cases[] = {{"ReverseV2", 101}, {"Select", 103}};
    for (const auto& c : cases) {
        MoveGraph g;
        const std::string type = c.type;
        std::vector<OpsBase*> inputs;
        if (type == "Select") inputs = {g.constant({1}, {1}), g.data({1, 4}), g.data({1, 4})};
        else inputs = {g.data({1, 4}), g.constant({-1}, {1})};
        OpsBase* op = g.op(type, inputs);
        ASSERT_TRUE(op->gen_shape());
        op->prepare_content();
        EXPECT_FALSE(op->content_prepared());
        const std::vector<DecodedCmd> cmds = g.emit(op);
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0].name, "mcu");
        EXPECT_EQ(cmds[0].field("type_id"), c.type_id);
        EXPECT_TRUE(op->need_fw());
        EXPECT_FALSE(op->placed_resident());
        EXPECT_EQ(op->addr_para().cpu_size, 8);
        EXPECT_EQ(op->addr_para().npu_offs, cmds[0].offset);
    }
}

TEST(SelectOp, ShapeAndRefusals) {
    MoveGraph g;
    OpsBase* scalar = g.op("Select", {g.constant({1}, {1}), g.data({}), g.data({})});
    ASSERT_TRUE(scalar->gen_shape());
    EXPECT_EQ(*scalar->shape(), Shape{});
    EXPECT_EQ(scalar->size(), 2);
    const struct {
        Shape cond, x, y;
        const char* message;
    } cases[] = {
        {{}, {1, 4}, {1, 4}, "[ERROR] op Select cond input only support shape [1] now !"},
        {{2}, {1, 4}, {1, 4}, "[ERROR] op Select cond input only support shape [1] now !"},
        {{1, 1}, {1, 4}, {1, 4}, "[ERROR] op Select cond input only support shape [1] now !"},
        {{1}, {1, 4}, {1, 3}, "[ERROR] op Select x of shape [1, 4] and y of shape [1, 3] differ"},
    };
    for (const auto& c : cases) {
        MoveGraph cg;
        OpsBase* op = cg.op("Select", {cg.data(c.cond), cg.data(c.x), cg.data(c.y)});
        EXPECT_EQ(error_of([&] { op->gen_shape(); }), c.message);
    }
    OpsBase* two = g.op("Select", {g.data({1}), g.data({1, 4})});
    EXPECT_EQ(error_of([&] { two->gen_shape(); }), "[ERROR] op Select input_ops error!");
}

TEST(ListDiffOp, FoldsKeepOrderAndDuplicates) {
    const struct {
        std::vector<double> x, y, kept;
    } cases[] = {
        {{1, 2, 3, 4, 5, 6}, {1, 3, 5}, {2, 4, 6}},
        {{5, 1, 5, 2}, {2}, {5, 1, 5}},
        {{5, 1, 5, 2}, {5}, {1, 2}},
        {{5, 1, 5, 2}, {}, {5, 1, 5, 2}},
        {{1, 2}, {2, 1, 7}, {}},
        {{2.7, -2.7}, {2}, {-2}},
    };
    for (const auto& c : cases) {
        MoveGraph g;
        OpsBase* op = g.op("ListDiff", {g.constant(c.x, {static_cast<int64_t>(c.x.size())}),
                                        g.constant(c.y, {static_cast<int64_t>(c.y.size())})});
        ASSERT_TRUE(op->gen_shape());
        EXPECT_FALSE(op->shape()) << "unshaped until folded";
        EXPECT_EQ(op->size(), 0);
        op->prepare_content();
        ASSERT_TRUE(op->content_prepared());
        EXPECT_THAT(op->value()->to_doubles(), ElementsAreArray(c.kept));
        EXPECT_EQ(*op->shape(), Shape{static_cast<int64_t>(c.kept.size())});
        // An empty result counts one element, as every empty shape does.
        EXPECT_EQ(op->size(), std::max<int64_t>(1, static_cast<int64_t>(c.kept.size())) * 2);
    }
    MoveGraph g;
    OpsBase* runtime = g.op("ListDiff", {g.constant({1, 2}, {2}), g.data({2})});
    ASSERT_TRUE(runtime->gen_shape());
    runtime->prepare_content();
    EXPECT_FALSE(runtime->content_prepared());
    EXPECT_EQ(error_of([&] { g.emit(runtime); }), "[ERROR] op ListDiff input must be prepared");
    OpsBase* three = g.op("ListDiff", {g.data({2}), g.data({2}), g.data({2})});
    EXPECT_EQ(error_of([&] { three->gen_shape(); }), "[ERROR] op ListDiff input_ops error!");
}

TEST(SpaceBatchOp, Shapes) {
    const struct {
        const char* type;
        Shape data, block_shape;
        std::vector<double> block;
        Shape pairs_shape;
        std::vector<double> pairs;
        Shape out;
    } cases[] = {
        {"SpaceToBatchND", {1, 8, 8, 3}, {2}, {2, 2}, {2, 2}, {0, 0, 0, 0}, {4, 4, 4, 3}},
        {"SpaceToBatchND", {1, 5, 5, 1}, {2}, {2, 2}, {2, 2}, {1, 0, 1, 0}, {4, 3, 3, 1}},
        {"SpaceToBatchND", {1, 10, 8}, {1}, {2}, {1, 2}, {0, 0}, {2, 5, 8}},
        {"SpaceToBatchND", {1, 5, 5, 2}, {0}, {}, {0, 2}, {}, {1, 5, 5, 2}},
        {"BatchToSpaceND", {4, 4, 4, 3}, {2}, {2, 2}, {2, 2}, {0, 0, 0, 0}, {1, 8, 8, 3}},
        {"BatchToSpaceND", {4, 4, 4, 3}, {2}, {2, 2}, {2, 2}, {1, 0, 0, 1}, {1, 7, 7, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + shape_text(c.data));
        MoveGraph g;
        OpsBase* op = g.op(c.type, {g.data(c.data), g.constant(c.block, c.block_shape), g.constant(c.pairs, c.pairs_shape)});
        ASSERT_TRUE(op->gen_shape());
        EXPECT_EQ(*op->shape(), c.out);
        EXPECT_EQ(op->size(), get_shape_num(c.out) * 2);
        op->prepare_content();
        EXPECT_FALSE(op->content_prepared());
        EXPECT_EQ(error_of([&] { g.emit(op); }), fmt::format("[ERROR] {} calculation is not supported.", c.type));
    }
    MoveGraph g;
    OpsBase* known = g.op("SpaceToBatchND", {g.constant(std::vector<double>(4, 0), {1, 2, 2, 1}),
                                             g.constant({2, 2}, {2}), g.constant({0, 0, 0, 0}, {2, 2})});
    ASSERT_TRUE(known->gen_shape());
    EXPECT_EQ(error_of([&] { known->prepare_content(); }), "[ERROR] SpaceToBatchND calculation is not supported.");
}

TEST(SpaceBatchOp, RefusalsInOrder) {
    const struct {
        const char* type;
        Shape data, block_shape;
        std::vector<double> block;
        Shape pairs_shape;
        std::vector<double> pairs;
        bool pairs_known;
        const char* message;
    } cases[] = {
        {"SpaceToBatchND", {1, 4, 4, 1}, {2}, {2, 2}, {2, 2}, {0, 0, 0, 0}, false,
         "[ERROR] op SpaceToBatchND block_shape op and paddings op must be prepared!"},
        {"BatchToSpaceND", {4, 2, 2, 1}, {2}, {2, 2}, {2, 2}, {0, 0, 0, 0}, false,
         "[ERROR] op BatchToSpaceND block_shape op and crops op must be prepared!"},
        {"SpaceToBatchND", {1, 4, 4, 1}, {2}, {2, 2}, {2, 1}, {0, 0}, true,
         "[ERROR] op SpaceToBatchND block_shape op or paddings op shape error!"},
        {"SpaceToBatchND", {1, 4, 4, 1}, {2}, {2, 2}, {3, 2}, std::vector<double>(6, 0), true,
         "[ERROR] op SpaceToBatchND block_shape op or paddings op shape error!"},
        {"BatchToSpaceND", {4, 2, 2, 1}, {2}, {2, 2}, {2}, {0, 0}, true,
         "[ERROR] op BatchToSpaceND block_shape op or crops op shape error!"},
        {"SpaceToBatchND", {1, 4}, {2}, {2, 2}, {2, 2}, {0, 0, 0, 0}, true,
         "[ERROR] op SpaceToBatchND: data of rank 2 has no 2 spatial dimensions"},
        {"SpaceToBatchND", {1, 4, 4, 1}, {2}, {0, 2}, {2, 2}, {0, 0, 0, 0}, true,
         "[ERROR] op SpaceToBatchND: block size 0 must be at least 1"},
        {"BatchToSpaceND", {4, 2, 2, 1}, {2}, {2, 2}, {2, 2}, {0, -1, 0, 0}, true,
         "[ERROR] op BatchToSpaceND: crops value -1 must not be negative"},
        {"SpaceToBatchND", {1, 5, 4, 1}, {2}, {2, 2}, {2, 2}, {0, 0, 0, 0}, true,
         "[ERROR] op SpaceToBatchND: padded size 5 of dimension 1 is not a multiple of block size 2"},
        {"BatchToSpaceND", {6, 2, 2, 1}, {2}, {2, 2}, {2, 2}, {0, 0, 0, 0}, true,
         "[ERROR] op BatchToSpaceND: batch 6 is not a multiple of the block product 4"},
    };
    for (const auto& c : cases) {
        MoveGraph g;
        TestOp* pairs = g.constant(c.pairs, c.pairs_shape);
        pairs->set_prepared(c.pairs_known);
        OpsBase* op = g.op(c.type, {g.data(c.data), g.constant(c.block, c.block_shape), pairs});
        EXPECT_EQ(error_of([&] { op->gen_shape(); }), c.message);
    }
    MoveGraph g;
    OpsBase* two = g.op("BatchToSpaceND", {g.data({4, 2, 2, 1}), g.constant({2, 2}, {2})});
    EXPECT_EQ(error_of([&] { two->gen_shape(); }), "[ERROR] op BatchToSpaceND input_ops error!");
}

// Steps a "no_exe" input stops: shaped as done, nothing set, nothing folded.
TEST(DataMoveOps, InputThatNeverRuns) {
    for (const char* type : {"Pad", "Tile", "ReverseV2", "Select", "ListDiff", "SpaceToBatchND"}) {
        MoveGraph g;
        TestOp* dead = g.data({2});
        dead->assign_exe_info(ExeInfo::NoExe);
        OpsBase* op = g.op(type, {dead});
        EXPECT_TRUE(op->gen_shape()) << type;
        EXPECT_FALSE(op->shape()) << type;
        op->prepare_content();
        EXPECT_FALSE(op->content_prepared()) << type;
    }
}

}  // namespace
}  // namespace velkor::v100::ops
