// Switch, its branch ops, Merge and the Merge copy ops: execution states, shapes, the loop wait,
// the copies, and what they write into a real image, decoded back.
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
using nativebridge::decode_op_info;
using velkor::testing::error_of;

// data -> Switch <- cond, with the branch ops of both ports, as the graph builder leaves them.
struct SwitchFixture {
    CompileContext ctx;
    TestOp* data = placed_op(ctx, "Add", "data");
    TestOp* cond = placed_op(ctx, "Less", "cond", Device::Cpu);
    OpsSwitch* sw = ctx.make<OpsSwitch>("sw");
    OpsSwitch_1* port0 = ctx.make<OpsSwitch_1>("sw");
    OpsSwitch_1* port1 = ctx.make<OpsSwitch_1>("sw:1");

    SwitchFixture() {
        data->set_shape(Shape{2, 3});
        data->assign_exe_info(ExeInfo::Exe);
        cond->set_shape(Shape{});
        cond->assign_exe_info(ExeInfo::Exe);
        sw->gen_op_id();
        port0->gen_op_id();
        port1->gen_op_id();
        link(data, sw), link(cond, sw), link(sw, port0), link(sw, port1);
    }
    void fold_condition(double value, bool boolean) {
        if (boolean) cond->set_value_tensor(tf::Tensor::from_doubles(tf::DT_BOOL, {1}, {value}));
        else cond->set_float_value({value}, Shape{});
        cond->set_prepared(true);
    }
    // The driver's settling of the three ops, in order.
    void settle() {
        for (OpsBase* op : std::vector<OpsBase*>{sw, port0, port1}) {
            ASSERT_TRUE(op->set_exe_info()) << op->name();
            ASSERT_TRUE(op->gen_shape()) << op->name();
            op->prepare_content();
        }
    }
};

TEST(SwitchOps, ACompileTimeConditionPicksOneBranch) {
    struct Case {
        double condition;
        bool boolean;  // [true] / [false] rather than a number
        ExeInfo port0, port1;
    };
    // Any number but 0 is true, so a 2 takes port 1 rather than leaving both branches dead.
    const Case cases[] = {
        {1, true, ExeInfo::NoExe, ExeInfo::Exe}, {0, true, ExeInfo::Exe, ExeInfo::NoExe},
        {1, false, ExeInfo::NoExe, ExeInfo::Exe}, {0, false, ExeInfo::Exe, ExeInfo::NoExe},
        {2, false, ExeInfo::NoExe, ExeInfo::Exe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.condition, c.boolean ? "bool" : "number"));
        SwitchFixture f;
        f.fold_condition(c.condition, c.boolean);
        f.settle();
        EXPECT_EQ(f.port0->exe_info(), c.port0);
        EXPECT_EQ(f.port1->exe_info(), c.port1);
        EXPECT_TRUE(std::any_cast<bool>(*f.sw->extra_attr("condition_prepared")));
        EXPECT_EQ(std::any_cast<bool>(*f.sw->extra_attr("condition_branch")), c.condition != 0);
        EXPECT_FALSE(f.sw->need_expand());
        EXPECT_FALSE(f.sw->content_prepared());  // the data is known only at run time
        EXPECT_EQ(f.sw->shape(), (Shape{2, 3}));
        EXPECT_EQ(f.port1->shape(), (Shape{2, 3}));
        EXPECT_EQ(std::any_cast<int64_t>(*f.port1->extra_attr("aux")), 1);

        // No command: the Switch and the taken branch name the data's block.
        f.data->addr_para().record(64, -1, -1, 12, 0, 0);
        f.data->set_cpu_type(CPU_COMMON_ADDR);
        f.sw->analyze_cmd_level();
        EXPECT_EQ(f.sw->cmd_level(), CmdLevel::WriteOpDataAndCmd);
        for (OpsBase* op : std::vector<OpsBase*>{f.sw, f.port0, f.port1}) {
            op->write_op_data();
            op->write_op_cmd(true);
            EXPECT_EQ(op->tail_cmd_offset(), -1) << op->name();
        }
        const AddrPara& taken = c.condition != 0 ? f.port1->addr_para() : f.port0->addr_para();
        EXPECT_EQ(f.sw->addr_para().cpu_offs, 64);
        EXPECT_EQ(taken.cpu_offs, 64);
        EXPECT_EQ(taken.cpu_size, 12);
        EXPECT_EQ(taken.npu_offs, -1);
        EXPECT_EQ(taken.cpu_type, CPU_COMMON_ADDR);
        EXPECT_TRUE(f.ctx.image.command_image().empty());
    }
}

TEST(SwitchOps, ARunTimeConditionWaitsThenJumpsToItsBranchCommands) {
    SwitchFixture f;
    f.settle();
    EXPECT_EQ(f.port0->exe_info(), ExeInfo::WaitExe);
    EXPECT_EQ(f.port1->exe_info(), ExeInfo::WaitExe);
    EXPECT_TRUE(f.sw->need_expand());
    const std::vector<OpsBase*> made = f.sw->zu_expand_ops();
    ASSERT_EQ(made.size(), 1u);
    OpsBase* wait = made[0];
    EXPECT_EQ(wait->name(), "swLoopWait");
    EXPECT_EQ(names_of(f.ctx.OPS_SEQUENCE.ops()),
              (std::vector<std::string>{"data", "cond", "swLoopWait", "sw", "sw", "sw:1"}));
    EXPECT_EQ(f.sw->input_ops(), (std::vector<OpsBase*>{f.data, f.cond, wait}));
    EXPECT_FALSE(f.sw->need_expand());
    // The driver may shape it again with the wait among its inputs.
    EXPECT_TRUE(f.sw->gen_shape());

    // The data is a model input: the records that name its block name the input area.
    f.data->addr_para().record(64, -1, -1, 12, 0, 0);
    f.data->set_cpu_type(CPU_IN_ADDR);
    for (OpsBase* op : std::vector<OpsBase*>{wait, f.sw, f.port0, f.port1}) {
        op->confirm_cpu_addr_type();
        op->analyze_cmd_level();
        if (op->cmd_level() == CmdLevel::WriteOpDataAndCmd) op->write_op_data();
        op->write_op_cmd(true);
        op->write_op_info();
    }
    EXPECT_EQ(f.sw->priv_attr(), (std::vector<uint32_t>{0, 0}));
    for (OpsBase* op : std::vector<OpsBase*>{f.sw, f.port0, f.port1}) {
        EXPECT_EQ(op->addr_para().cpu_offs, 64) << op->name();
        EXPECT_EQ(op->addr_para().cpu_type, CPU_IN_ADDR) << op->name();
    }
    EXPECT_EQ(wait->addr_para().cpu_offs, -1);  // no block of its own
    const auto cmds = decode_commands(f.ctx.image.command_image());
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[1].field("type_id"), 60u);
    EXPECT_EQ(cmds[2].field("type_id"), 5010u);
    EXPECT_EQ(cmds[3].field("type_id"), 5010u);
    const int64_t npu0 = f.port0->addr_para().npu_offs, npu1 = f.port1->addr_para().npu_offs;
    EXPECT_EQ(npu0, cmds[2].offset);
    EXPECT_EQ(npu1, cmds[3].offset);

    f.sw->fill_vacancy_data();
    EXPECT_EQ(f.sw->priv_attr(), (std::vector<uint32_t>{static_cast<uint32_t>(npu0), static_cast<uint32_t>(npu1)}));
    EXPECT_EQ(f.sw->vacancy_data().op_attr_size, 8);
    EXPECT_EQ(f.sw->vacancy_data().op_attr[2], 0);
    EXPECT_EQ(f.sw->vacancy_data().op_attr_offset, f.sw->vacancy_info().op_attr_offset);
    const auto records = decode_op_info(f.ctx.image.op_info_image());
    EXPECT_EQ(records.at(1).attrs, (std::vector<uint32_t>{static_cast<uint32_t>(npu0), static_cast<uint32_t>(npu1)}));
}

TEST(SwitchOps, RefusalsNameTheSwitch) {
    SwitchFixture f;
    f.sw->input_ops().pop_back();
    EXPECT_EQ(error_of([&] { f.sw->gen_shape(); }), "[ERROR] sw Switch input_ops error!");

    // A run-time Switch whose branch wrote no command would jump to -1.
    SwitchFixture g;
    g.settle();
    EXPECT_EQ(error_of([&] { g.sw->fill_vacancy_data(); }), "[BUG] sw: branch op sw wrote no command to jump to");

    // An unshaped condition leaves the branches undecided; a port after ":" must be a number.
    SwitchFixture h;
    h.cond->set_shape(std::nullopt);
    EXPECT_FALSE(h.port0->set_exe_info());
    EXPECT_EQ(h.port0->exe_info(), ExeInfo::Unknown);
    EXPECT_EQ(error_of([&] { h.ctx.make<OpsSwitch_1>("sw:x"); }), "[ERROR] invalid literal for int() with base 10: 'x'");
}

// Two inputs of a Merge in the given states and shapes.
struct MergeFixture {
    CompileContext ctx;
    TestOp* a = placed_op(ctx, "Identity", "a");
    TestOp* b = placed_op(ctx, "Identity", "b");
    OpsMerge* merge = ctx.make<OpsMerge>("m");

    MergeFixture(ExeInfo ea, std::optional<Shape> sa, ExeInfo eb, std::optional<Shape> sb) {
        a->assign_exe_info(ea), a->set_shape(std::move(sa));
        b->assign_exe_info(eb), b->set_shape(std::move(sb));
        merge->gen_op_id();
        link(a, merge), link(b, merge);
    }
};

TEST(MergeOp, StatesOrderAndShapeFollowTheInputsThatRun) {
    using E = ExeInfo;
    struct Case {
        E a;
        std::optional<Shape> sa;
        E b;
        std::optional<Shape> sb;
        E merged;
        bool settled;
        std::vector<std::string> order;  // after set_exe_info
        int64_t need_exe;
        bool shaped;
        Shape shape;
    };
    const Case cases[] = {
        {E::NoExe, Shape{1, 8}, E::Exe, Shape{2, 4}, E::Exe, true, {"b", "a"}, 1, true, {2, 4}},
        {E::Unknown, std::nullopt, E::Exe, Shape{3}, E::Exe, true, {"a", "b"}, 2, true, {3}},
        {E::Unknown, Shape{3}, E::NoExe, Shape{3}, E::Unknown, false, {"a", "b"}, 0, false, {}},
        {E::WaitExe, Shape{3}, E::NoExe, Shape{3}, E::WaitExe, true, {"a", "b"}, 1, true, {3}},
        // A conditional decided at run time: both branches shaped alike give the shape.
        {E::WaitExe, Shape{2, 2}, E::WaitExe, Shape{2, 2}, E::WaitExe, true, {"a", "b"}, 2, true, {2, 2}},
        {E::WaitExe, Shape{2, 2}, E::WaitExe, std::nullopt, E::WaitExe, true, {"a", "b"}, 2, false, {}},
        {E::NoExe, std::nullopt, E::NoExe, std::nullopt, E::NoExe, true, {"a", "b"}, 0, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(exe_info_name(c.a)) + " " + std::string(exe_info_name(c.b)));
        MergeFixture f(c.a, c.sa, c.b, c.sb);
        EXPECT_EQ(f.merge->set_exe_info(), c.settled);
        EXPECT_EQ(f.merge->exe_info(), c.merged);
        EXPECT_EQ(names_of(f.merge->input_ops()), c.order);
        EXPECT_EQ(f.merge->need_exe_ops_num(), c.need_exe);
        EXPECT_EQ(f.merge->gen_shape(), c.shaped);
        if (c.shaped && c.merged != E::NoExe) {
            EXPECT_EQ(f.merge->shape(), c.shape);
            EXPECT_EQ(f.merge->size(), get_shape_num(c.shape) * 2);
        }
    }

    // A loop head takes the shape of the value entering the loop; the back edge is unshaped.
    CompileContext ctx;
    TestOp* enter = placed_op(ctx, "Enter", "while/Enter");
    TestOp* next = placed_op(ctx, "NextIteration", "while/NextIteration");
    enter->assign_exe_info(ExeInfo::Exe), enter->set_shape(Shape{4});
    auto* head = ctx.make<OpsMerge>("while/Merge");
    head->gen_op_id();
    link(enter, head), link(next, head);
    EXPECT_TRUE(head->set_exe_info());
    EXPECT_TRUE(head->gen_shape());
    EXPECT_EQ(head->shape(), Shape{4});
    EXPECT_EQ(head->need_exe_ops_num(), 2);

    MergeFixture differ(ExeInfo::WaitExe, Shape{2, 3}, ExeInfo::WaitExe, Shape{3, 2});
    differ.merge->set_exe_info();
    EXPECT_EQ(error_of([&] { differ.merge->gen_shape(); }), "[ERROR] m Merge input shapes differ: a has [2, 3] and b has [3, 2]");

    // Two inputs that always run: no branch to take the result from.
    MergeFixture both(ExeInfo::Exe, Shape{3}, ExeInfo::Exe, Shape{3});
    both.merge->set_exe_info();
    EXPECT_EQ(error_of([&] { both.merge->gen_shape(); }), "[ERROR] m Merge is not supported: its inputs a and b both always run");
}

TEST(MergeOp, CopyOpsFillOneBufferAndTheRecordListsOnlyInputsThatRun) {
    MergeFixture f(ExeInfo::NoExe, Shape{2, 3}, ExeInfo::Exe, Shape{2, 3});
    TestOp* user = placed_op(f.ctx, "Relu", "user");
    link(f.merge, user);
    ASSERT_TRUE(f.merge->set_exe_info());
    ASSERT_TRUE(f.merge->gen_shape());
    const std::vector<OpsBase*> copies = f.merge->zu_expand_ops();
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(names_of(copies), (std::vector<std::string>{"mCond", "mCond:1"}));
    // Each copy follows its source and takes its place among the Merge's inputs; the one of
    // the dead input is dead too.
    EXPECT_EQ(f.ctx.OPS_SEQUENCE.position(copies[0]), *f.ctx.OPS_SEQUENCE.position(f.b) + 1);
    EXPECT_EQ(f.ctx.OPS_SEQUENCE.position(copies[1]), *f.ctx.OPS_SEQUENCE.position(f.a) + 1);
    EXPECT_EQ(f.merge->input_ops(), copies);
    EXPECT_EQ(copies[0]->exe_info(), ExeInfo::Exe);
    EXPECT_EQ(copies[1]->exe_info(), ExeInfo::NoExe);
    EXPECT_EQ(copies[0]->type_id(), 5012);
    EXPECT_EQ(copies[0]->shape(), Shape{});
    EXPECT_FALSE(f.merge->need_expand());

    // The copy that runs first books the Merge's buffer with the Merge's own size.
    f.b->addr_para().record(100, -1, -1, 12, 0, 0);
    f.b->set_cpu_type(CPU_COMMON_ADDR);
    for (OpsBase* op : f.ctx.OPS_SEQUENCE.ops()) op->confirm_cpu_addr_type();
    copies[0]->write_op_cmd(false);
    copies[1]->write_op_cmd(true);  // dead: nothing
    f.merge->write_op_cmd(true);    // booked already: nothing more
    EXPECT_EQ(f.merge->addr_para().cpu_size, 12);
    const auto cmds = decode_commands(f.ctx.image.command_image());
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(f.merge->addr_para().cpu_offs, f.ctx.addr.get_all_addr().CPU_COMMON_OFFS - 12);

    // The record lists the copy that runs; the patch fills its slot only.
    copies[0]->write_op_info();
    f.merge->write_op_info();
    const auto records = decode_op_info(f.ctx.image.op_info_image());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].input_ids, (std::vector<int32_t>{static_cast<int32_t>(copies[0]->op_id())}));
    f.merge->fill_vacancy_data();
    EXPECT_EQ(f.merge->vacancy_data().op_input_ops_num, 2);
    EXPECT_EQ(f.merge->vacancy_data().op_input_ops_offset[1], -1);

    // A back edge of another element count than the loop head would overrun its buffer.
    CompileContext ctx;
    TestOp* enter = placed_op(ctx, "Enter", "enter");
    TestOp* next = placed_op(ctx, "NextIteration", "next");
    enter->assign_exe_info(ExeInfo::Exe), enter->set_shape(Shape{2, 3});
    next->assign_exe_info(ExeInfo::WaitExe), next->set_shape(Shape{4});
    auto* head = ctx.make<OpsMerge>("head");
    head->gen_op_id();
    link(enter, head), link(next, head);
    head->set_exe_info();
    head->gen_shape();
    const std::vector<OpsBase*> bad = head->zu_expand_ops();
    next->addr_para().record(0, -1, -1, 8, 0, 0);
    for (OpsBase* op : ctx.OPS_SEQUENCE.ops()) op->confirm_cpu_addr_type();
    EXPECT_EQ(error_of([&] { bad[1]->write_op_cmd(true); }),
              "[ERROR] headCond:1 copies 4 elements of next into the Merge head of 6 elements");
}

}  // namespace
}  // namespace velkor::v100::ops
