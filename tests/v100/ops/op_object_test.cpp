// The op object: what a new op holds, its uid and type id from the compile, its links as stored
// lists, its value in the hardware float format, the op order, and the context's settings.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <unordered_set>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_ops.h"
#include "velkor/tf/graph.pb.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;
using velkor::testing::error_of;

class OpsIdentityFixture : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsIdentityFixture(std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}
};
const OpTraits OpsIdentityFixture::TRAITS{"Identity", 1, Device::Skip, ""};

TEST(OpObject, NewOpsDrawFromTheirCompile) {
    CompileContext ctx;
    tf::NodeDef node;
    (*node.mutable_attr())["T"].set_type(tf::DT_FLOAT);
    OpsIdentityFixture* first = ctx.make<OpsIdentityFixture>("a", AttrMap::shared(node.attr()));
    TestOp* second = new_op(ctx, "Transpose", "b");
    TestRefOp* third = new_op<TestRefOp>(ctx, "NoSuchType", "c");
    EXPECT_EQ(first->uid(), 0);
    EXPECT_EQ(second->uid(), 1);
    EXPECT_EQ(third->uid(), 2);
    EXPECT_EQ(ctx.UID, 3);
    // The attributes stay the node's own map.
    EXPECT_EQ(&first->attrs().map(), &node.attr());

    EXPECT_EQ(first->type(), "Identity");
    EXPECT_EQ(first->type_id(), 18);
    EXPECT_EQ(second->type_id(), 10016);
    EXPECT_EQ(third->type_id(), std::nullopt);
    EXPECT_EQ(first->device(), Device::Skip);
    EXPECT_EQ(first->input_num(), 1);

    // Nothing else is set yet.
    for (const OpsBase* op : std::vector<const OpsBase*>{first, second, third}) {
        EXPECT_EQ(op->exe_info(), ExeInfo::Unknown);
        EXPECT_EQ(op->cmd_level(), CmdLevel::None);
        EXPECT_EQ(op->size(), 0);
        EXPECT_EQ(op->shape(), std::nullopt);
        EXPECT_EQ(op->value(), std::nullopt);
        EXPECT_FALSE(op->content_prepared());
        EXPECT_EQ(op->io_type(), IoType::None);
        EXPECT_EQ(op->group_id(), -1);
        EXPECT_EQ(op->tail_cmd_offset(), -1);
        EXPECT_EQ(op->next_cmd_offset(), -1);
        EXPECT_EQ(op->patch_cmd_offset(), -1);
        EXPECT_EQ(op->patch_cmd_size(), -1);
        EXPECT_TRUE(op->resident_mem());
        EXPECT_FALSE(op->need_fw());
        EXPECT_FALSE(op->need_expand());
        EXPECT_EQ(op->gg_expand_factory(), nullptr);
        EXPECT_EQ(op->ref_op(), nullptr);
        EXPECT_TRUE(op->input_ops().empty() && op->output_ops().empty() && op->ops_ref_self().empty());
        EXPECT_TRUE(op->priv_attr().empty());
        EXPECT_EQ(op->addr_para().cpu_offs, -1);
        EXPECT_EQ(op->vacancy_info().op_offset, -1);
        EXPECT_FALSE(op->can_be_merged() || op->is_in_type());
    }

    // The getters hand out the stored lists, each op its own.
    second->ops_ref_self().push_back(third);
    second->input_ops().push_back(first);
    EXPECT_EQ(second->ops_ref_self(), std::vector<OpsBase*>{third});
    EXPECT_TRUE(first->ops_ref_self().empty() && third->input_ops().empty());
}

TEST(OpObject, TwoCompilesStartClean) {
    CompileContext one;
    for (const char* name : {"a", "b", "c"}) placed_op(one, "Identity", name);
    one.FRAMES["rnn/while"] = one.OPS_SEQUENCE.ops()[0];
    one.firmware.write_pub_firmware();
    one.mark_in_loop(one.OPS_SEQUENCE.ops()[1]);

    CompileContext two;
    TestOp* first = placed_op(two, "Identity", "x");
    EXPECT_EQ(first->uid(), 0);
    EXPECT_EQ(first->op_id(), 0);
    EXPECT_EQ(two.OPS_SEQUENCE.size(), 1u);
    EXPECT_TRUE(two.FRAMES.empty());
    EXPECT_EQ(two.firmware.get_pub_firmware_npu_offs(), std::nullopt);
    EXPECT_TRUE(two.image.command_image().empty() && two.image.firmware_list().empty());
    EXPECT_EQ(two.addr.get_addr("NPU_OFFS"), 0);
    EXPECT_EQ(one.OPS_SEQUENCE.size(), 3u);
    EXPECT_TRUE(one.firmware.get_pub_firmware_npu_offs().has_value());
}

TEST(OpObject, HardValueConvertedOnceAndDroppedWithTheValue) {
    CompileContext ctx;
    TestOp* op = new_op(ctx, "Const", "k");
    EXPECT_EQ(error_of([&] { op->hard_value(); }), "[BUG] k: hard_value of an op without a value");

    op->set_float_value({1.0, 2.0});
    const HardValues& first = op->hard_value();
    EXPECT_EQ(first.bytes, (std::vector<uint8_t>{0x00, 0x3C, 0x00, 0x40}));  // binary16 1.0, 2.0
    EXPECT_EQ(&op->hard_value(), &first);
    const std::vector<uint8_t> kept = first.bytes;
    EXPECT_EQ(op->hard_value().bytes, kept);

    HardValues stored{2, {0x11, 0x22}};
    op->set_hard_value(stored);
    EXPECT_EQ(op->hard_value(), stored);
    op->set_float_value({-2.0});
    EXPECT_EQ(op->hard_value().bytes, (std::vector<uint8_t>{0x00, 0xC0}));

    // Four-byte hardware floats are float32.
    Settings wide;
    wide.FLOAT_SIZE = 4;
    wide.CTYPES_FLOAT = "float32";
    CompileContext ctx4(wide);
    TestOp* op4 = new_op(ctx4, "Const", "k4");
    op4->set_float_value({1.0});
    EXPECT_EQ(op4->hard_value().bytes, (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3F}));
}

TEST(OpObject, FloatSizeAndElementTypeGoTogether) {
    const struct {
        int64_t float_size;
        std::string ctypes;
        std::string error;
    } cases[] = {
        {2, "uint16", ""},
        {4, "float32", ""},
        {2, "float32", "[ERROR] FLOAT_SIZE 2 needs CTYPES_FLOAT uint16, not float32"},
        {4, "uint16", "[ERROR] FLOAT_SIZE 4 needs CTYPES_FLOAT float32, not uint16"},
        {1, "uint16",
         "[ERROR] FLOAT_SIZE 1: generation v100 holds floats of 2 bytes (CTYPES_FLOAT uint16) or 4 (CTYPES_FLOAT float32)"},
    };
    for (const auto& [float_size, ctypes, message] : cases) {
        Settings settings;
        settings.FLOAT_SIZE = float_size;
        settings.CTYPES_FLOAT = ctypes;
        EXPECT_EQ(error_of([&] { CompileContext ctx(settings); }), message.empty() ? "(no error)" : message);
    }

    Config config;
    config.set("FLOAT_SIZE", "4");
    config.set("CTYPES_FLOAT", "float32");
    config.set("LEGACY_SPACE_METHOD", "true");
    const Settings read = Settings::from_config(config);
    EXPECT_EQ(read.FLOAT_SIZE, 4);
    EXPECT_EQ(read.CTYPES_FLOAT, "float32");
    EXPECT_TRUE(read.NRE);  // the default
    EXPECT_TRUE(read.LEGACY_SPACE_METHOD);
}

TEST(OpObject, SettingsReadEveryKeyIntoItsMember) {
    const auto members = [](const Settings& s) {
        return std::tuple(s.FLOAT_SIZE, s.CTYPES_FLOAT, s.NRE, s.LEGACY_SPACE_METHOD, s.ACT_FUNC_USE_NPU, s.NPU_UNIT,
                          s.CONV2D_COMPRESS_ENABLE, s.SPACE_OPTIMIZATION, s.MEAN_SHRINK_OPS);
    };
    using Members = decltype(members(Settings()));
    // The defaults are the configuration's own.
    EXPECT_EQ(members(Settings()), Members(2, "uint16", true, false, true, "", false, 0, {}));

    // Each key set off its default lands in its own member and no other.
    Config config;
    for (const auto& [key, value] : {std::pair{"FLOAT_SIZE", "4"}, {"CTYPES_FLOAT", "float32"}, {"NRE", "false"},
                                     {"LEGACY_SPACE_METHOD", "true"}, {"ACT_FUNC_USE_NPU", "false"},
                                     {"NPU_UNIT", "NPU64"}, {"CONV2D_COMPRESS_ENABLE", "true"},
                                     {"SPACE_OPTIMIZATION", "3"}, {"MEAN_SHRINK_OPS", "[r1, r2]"}})
        config.set(key, value);
    EXPECT_EQ(members(Settings::from_config(config)),
              Members(4, "float32", false, true, false, "NPU64", true, 3, {"r1", "r2"}));
}

TEST(OpObject, OpIdIsThePlaceInTheOrder) {
    CompileContext ctx;
    TestOp* a = placed_op(ctx, "Identity", "a");
    TestOp* b = placed_op(ctx, "Identity", "b");
    TestOp* c = new_op(ctx, "Identity", "c");
    EXPECT_EQ(error_of([&] { c->op_id(); }), "[BUG] c is not in the op order");

    c->gen_op_id(a, Position::Before);
    EXPECT_EQ(names_of(ctx.OPS_SEQUENCE.ops()), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(c->op_id(), 0);
    EXPECT_EQ(a->op_id(), 1);
    EXPECT_EQ(b->_index(), 2);

    // Placed twice, an op answers with its first place, also once ops move in front of it.
    b->gen_op_id(c, Position::Before);
    EXPECT_EQ(names_of(ctx.OPS_SEQUENCE.ops()), (std::vector<std::string>{"b", "c", "a", "b"}));
    EXPECT_EQ(b->op_id(), 0);
    a->gen_op_id(b, Position::After);
    EXPECT_EQ(names_of(ctx.OPS_SEQUENCE.ops()), (std::vector<std::string>{"b", "a", "c", "a", "b"}));
    EXPECT_EQ(a->op_id(), 1);
    EXPECT_EQ(c->op_id(), 2);

    // An op that leaves the order leaves every place it held.
    ctx.OPS_SEQUENCE.remove(b);
    EXPECT_EQ(names_of(ctx.OPS_SEQUENCE.ops()), (std::vector<std::string>{"a", "c", "a"}));
    EXPECT_EQ(a->op_id(), 0);
    EXPECT_EQ(c->op_id(), 1);
    EXPECT_EQ(ctx.OPS_SEQUENCE.position(b), std::nullopt);

    TestOp* d = placed_op(ctx, "Identity", "d");
    EXPECT_EQ(d->op_id(), 3);
    TestOp* lost = new_op(ctx, "Identity", "lost");
    EXPECT_EQ(error_of([&] { d->gen_op_id(lost, Position::After); }),
              "[BUG] gen_op_id: d is placed AFTER lost, which is not in the op order");
    EXPECT_EQ(ctx.OPS_SEQUENCE.size(), 4u);
}


TEST(OpObject, OrderAnswersAsASearchFromTheFront) {
    // Places, repeats and removals in a fixed pseudo-random mix, each lookup checked against a
    // search of the order from the front.
    CompileContext ctx;
    std::vector<TestOp*> ops;
    for (int i = 0; i < 12; ++i) ops.push_back(new_op(ctx, "Identity", "op" + std::to_string(i)));
    uint32_t seed = 12345;
    const auto next = [&](uint32_t bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % bound;
    };
    OpSequence& order = ctx.OPS_SEQUENCE;
    for (int step = 0; step < 400; ++step) {
        TestOp* op = ops[next(12)];
        if (next(5) == 0)
            order.remove(op);
        else if (next(6) == 0)
            order.remove(std::unordered_set<const OpsBase*>{op, ops[next(12)], ops[next(12)]});
        else
            order.insert(next(static_cast<uint32_t>(order.size()) + 1), op);
        TestOp* asked = ops[next(12)];
        const auto& list = order.ops();
        const auto found = std::find(list.begin(), list.end(), asked);
        const std::optional<size_t> expected =
            found == list.end() ? std::nullopt : std::optional<size_t>(static_cast<size_t>(found - list.begin()));
        ASSERT_EQ(order.position(asked), expected) << "step " << step;
    }
}

}  // namespace
}  // namespace velkor::v100::ops
