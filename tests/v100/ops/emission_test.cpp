// What ops write into a real image, decoded back: padded copies, folded constants, MCU commands
// with their firmware loads, op-info records, chaining and the patching of record holes.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_ops.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;
using nativebridge::decode_commands;
using nativebridge::decode_op_info;
using nativebridge::DecodedCmd;
using nativebridge::FirmwareLoad;
using velkor::testing::error_of;

constexpr uint32_t END = 0xFFFFFFFF;

TEST(PaddedCopy, OnePlanePerBatchAndChannel) {
    CompileContext ctx;
    TestPadOp* op = new_op<TestPadOp>(ctx, "Conv2D", "conv");
    op->set_pads(1, 2, 0, 1);
    const AddrDict addr{CPU_COMMON_ADDR, 100, CPU_COMMON_ADDR, 400, 112};
    EXPECT_EQ(op->_padding_copy(addr, 0, {1, 2, 3, 4}, false), 80);
    EXPECT_EQ(op->tail_cmd_offset(), 40);

    const std::vector<DecodedCmd> cmds = decode_commands(ctx.image.command_image());
    ASSERT_EQ(cmds.size(), 2u);
    const struct {
        int64_t offset, src_offs, dst_offs;
        uint32_t next;
    } planes[] = {{0, 100, 400, 40}, {40, 124, 456, END}};
    for (size_t i = 0; i < 2; ++i) {
        const DecodedCmd& cmd = cmds[i];
        EXPECT_EQ(cmd.name, "matrix_copy");
        EXPECT_EQ(cmd.offset, planes[i].offset);
        EXPECT_EQ(cmd.field("next_cmd_offs"), planes[i].next);
        EXPECT_EQ(cmd.field("src_kind"), CPU_COMMON_ADDR);
        EXPECT_EQ(cmd.field("src_offs"), planes[i].src_offs);
        EXPECT_EQ(cmd.field("dst_offs"), planes[i].dst_offs);
        EXPECT_EQ(cmd.field("src_rows"), 3u);
        EXPECT_EQ(cmd.field("src_cols"), 4u);
        EXPECT_EQ(cmd.field("dst_rows"), 4u);
        EXPECT_EQ(cmd.field("dst_cols"), 7u);
        EXPECT_EQ(cmd.field("top"), 1u);
        EXPECT_EQ(cmd.field("left"), 2u);
    }

    // Appended, the first plane continues the op's command before it; no plane, no command.
    CompileContext ctx2;
    TestPadOp* op2 = new_op<TestPadOp>(ctx2, "Pad", "pad");
    ctx2.image.zudnn_mcu(67, {0, 0, &op2->tail_cmd_offset()}, 0);
    EXPECT_EQ(op2->_padding_copy(addr, 16, {1, 1, 3, 4, 9}, true), 40);
    EXPECT_EQ(decode_commands(ctx2.image.command_image())[0].field("next_cmd_offs"), 16u);
    EXPECT_EQ(op2->_padding_copy(addr, 56, {0, 2, 3, 4}, true), 0);
    EXPECT_EQ(op2->tail_cmd_offset(), 16);
    EXPECT_EQ(error_of([&] { op2->_padding_copy(addr, 56, {2, 3, 4}, false); }),
              "[BUG] pad: _padding_copy of the rank-3 shape [2, 3, 4]");
}

// A constant k = [1, 2, 3] (6 bytes) and the consumers a case gives it.
struct ConstGraph {
    CompileContext ctx;
    TestOp* k;
    TestOp* x;
    ConstGraph() {
        k = placed_op(ctx, "Const", "k");
        x = placed_op(ctx, "Placeholder", "x");
        k->set_float_value({1.0, 2.0, 3.0});
        k->set_cpu_type(CPU_COMMON_ADDR);
        k->set_resident(false);
    }
    TestOp* consumer(const std::string& type, const std::vector<OpsBase*>& inputs, const std::string& name = "m") {
        TestOp* op = placed_op(ctx, type, name);
        for (OpsBase* input : inputs) link(input, op);
        return op;
    }
    TestRefOp* view(const std::string& name) {
        TestRefOp* v = placed_op<TestRefOp>(ctx, "Reshape", name);
        link(k, v);
        v->reference_register(k);
        return v;
    }
};

TEST(PreparedConstant, WrittenUnlessEveryConsumerTakesItAsWeights) {
    const struct {
        std::string what;
        std::function<void(ConstGraph&)> build;
        bool written;
    } cases[] = {
        {"no consumer", [](ConstGraph&) {}, false},
        {"two MatMuls at input 1", [](ConstGraph& g) { g.consumer("MatMul", {g.x, g.k}), g.consumer("MatMul", {g.x, g.k}); }, false},
        {"a MatMul at input 1 and an Add", [](ConstGraph& g) { g.consumer("MatMul", {g.x, g.k}), g.consumer("Add", {g.x, g.k}); }, true},
        {"a MatMul at input 0", [](ConstGraph& g) { g.consumer("MatMul", {g.k, g.x}); }, true},
        {"a Conv2DAdd at input 2", [](ConstGraph& g) { g.consumer("Conv2DAdd", {g.x, g.x, g.k}); }, false},
        {"a Conv2DAdd at input 0", [](ConstGraph& g) { g.consumer("Conv2DAdd", {g.k, g.x, g.x}); }, true},
        {"one view into a Conv2D at input 1", [](ConstGraph& g) { g.consumer("Conv2D", {g.x, g.view("v")}); }, false},
        {"two views, each into a MatMul at input 1: compared with the last view",
         [](ConstGraph& g) {
             TestRefOp* v1 = g.view("v1");
             TestRefOp* v2 = g.view("v2");
             g.consumer("MatMul", {g.x, v1}), g.consumer("MatMul", {g.x, v2});
         },
         true},
        {"a view that is a model output",
         [](ConstGraph& g) {
             TestRefOp* v = g.view("v");
             v->set_io_type(IoType::Out);
             g.consumer("MatMul", {g.x, v});
         },
         true},
    };
    for (const auto& [what, build, written] : cases) {
        ConstGraph g;
        build(g);
        g.k->write_op_data();
        const AddrPara& a = g.k->addr_para();
        if (written) {
            EXPECT_EQ((std::vector<int64_t>{a.cpu_offs, a.common_offs, a.npu_offs, a.cpu_size, a.common_size, a.npu_size}),
                      (std::vector<int64_t>{0, -1, -1, 6, 0, 0}))
                << what;
            EXPECT_EQ(g.ctx.image.data_image(), (std::vector<uint8_t>{0x00, 0x3C, 0x00, 0x40, 0x00, 0x42})) << what;
            EXPECT_EQ(g.ctx.addr.get_all_addr().CPU_COMMON_OFFS, 6) << what;
            EXPECT_TRUE(g.k->resident_mem()) << what;
        } else {
            EXPECT_EQ((std::vector<int64_t>{a.cpu_offs, a.common_offs, a.npu_offs, a.cpu_size, a.common_size, a.npu_size}),
                      (std::vector<int64_t>{-1, -1, -1, 0, 0, 0}))
                << what;
            EXPECT_TRUE(g.ctx.image.data_image().empty()) << what;
            EXPECT_EQ(g.ctx.addr.get_all_addr().CPU_COMMON_OFFS, 0) << what;
        }
    }
}

TEST(PreparedConstant, RefusedBeforeAnythingChanges) {
    const struct {
        std::string what;
        std::function<void(ConstGraph&)> build;
        std::string message;
    } cases[] = {
        {"a constant that is itself a model output",
         [](ConstGraph& g) {
             g.k->set_io_type(IoType::Out);
             g.k->set_cpu_type(CPU_OUT_ADDR);
         },
         "[ERROR] k Prepared OP should not be output OP"},
        {"a size that is not its values",
         [](ConstGraph& g) {
             g.consumer("Add", {g.x, g.k});
             g.k->set_size(8);
         },
         "[BUG] k: _calc_prepared_addr writes 3 values of 2 bytes for a size of 8 bytes"},
        {"a weight reader without the input", [](ConstGraph& g) { g.consumer("Conv2DAdd", {g.k, g.x}, "c"); },
         "[BUG] c of type Conv2DAdd has no input 2 to read weights from"},
        {"a constant of no elements",
         [](ConstGraph& g) {
             g.consumer("Add", {g.x, g.k});
             g.k->set_value_tensor(tf::Tensor(tf::DT_FLOAT, {0}));
             g.k->set_size(0);
         },
         "[ERROR] k: a constant of no elements cannot be written"},
    };
    for (const auto& [what, build, message] : cases) {
        ConstGraph g;
        build(g);
        EXPECT_EQ(error_of([&] { g.k->write_op_data(); }), message) << what;
        EXPECT_FALSE(g.k->resident_mem()) << what;
        EXPECT_EQ(g.k->addr_para().cpu_offs, -1) << what;
        EXPECT_TRUE(g.ctx.image.data_image().empty()) << what;
        EXPECT_EQ(g.ctx.addr.get_all_addr().CPU_COMMON_OFFS, 0) << what;
    }

    // An op that never runs writes nothing.
    ConstGraph g;
    g.k->set_io_type(IoType::Out);
    g.k->set_cpu_type(CPU_OUT_ADDR);
    g.k->assign_exe_info(ExeInfo::NoExe);
    g.k->write_op_data();
    g.k->write_op_cmd(false);
    g.k->write_op_info();
    EXPECT_EQ(g.k->vacancy_info().op_offset, -1);
    EXPECT_TRUE(g.ctx.image.op_info_image().empty());
}

TEST(McuEmission, GenericAndAlias) {
    CompileContext ctx(fixture_settings(false));
    TestOp* less = placed_op(ctx, "Less", "less");
    less->set_cpu_type(CPU_COMMON_ADDR);
    less->set_size(12);
    less->_calc_mcu_addr(false);
    const AddrPara& a = less->addr_para();
    EXPECT_EQ((std::vector<int64_t>{a.cpu_offs, a.common_offs, a.npu_offs, a.cpu_size, a.common_size, a.npu_size}),
              (std::vector<int64_t>{0, -1, 0, 12, 0, 16}));
    EXPECT_TRUE(less->need_fw());
    EXPECT_EQ(less->tail_cmd_offset(), 0);
    EXPECT_EQ(ctx.addr.get_all_addr().CPU_COMMON_OFFS, 12);
    EXPECT_EQ(ctx.addr.get_all_addr().NPU_OFFS, 16);

    // The alias shares its target's blocks and books only its command; the append flag reaches
    // the builder.
    TestOp* target = placed_op(ctx, "TensorArrayV3", "ta");
    target->addr_para().record(4, 2, 99, 12, 6, 7);
    TestRefOp* alias = placed_op<TestRefOp>(ctx, "TensorArrayReadV3", "read");
    alias->reference_register(target);
    alias->set_cpu_type(CPU_COMMON_ADDR);
    alias->tail_cmd_offset() = 0;
    alias->_calc_mcu_addr(true);
    const AddrPara& r = alias->addr_para();
    EXPECT_EQ((std::vector<int64_t>{r.cpu_offs, r.common_offs, r.npu_offs, r.cpu_size, r.common_size, r.npu_size}),
              (std::vector<int64_t>{4, 2, 16, 12, 6, 16}));
    EXPECT_EQ(ctx.addr.get_all_addr().CPU_COMMON_OFFS, 12);
    EXPECT_EQ(ctx.addr.get_all_addr().NPU_OFFS, 32);

    TestRefOp* lone = placed_op<TestRefOp>(ctx, "TensorArrayReadV3", "lone");
    lone->set_cpu_type(CPU_COMMON_ADDR);
    lone->_calc_mcu_addr(false);
    EXPECT_EQ(lone->addr_para().cpu_offs, -1);
    EXPECT_EQ(lone->addr_para().npu_size, 16);

    const std::vector<DecodedCmd> cmds = decode_commands(ctx.image.command_image());
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0].field("type_id"), 49u);
    EXPECT_EQ(cmds[0].field("next_cmd_offs"), 16u);  // linked by the alias's append flag
    EXPECT_EQ(cmds[1].field("type_id"), 56u);
    for (const DecodedCmd& cmd : cmds) EXPECT_EQ(cmd.field("flag"), 0u);

    // An alias of an op not yet placed is our fault, and writes nothing.
    TestOp* unplaced = placed_op(ctx, "TensorArrayV3", "unplaced");
    TestRefOp* early = placed_op<TestRefOp>(ctx, "TensorArrayReadV3", "early");
    early->reference_register(unplaced);
    early->set_cpu_type(CPU_COMMON_ADDR);
    EXPECT_EQ(error_of([&] { early->_calc_mcu_addr(false); }),
              "[BUG] early: _calc_mcu_addr shares the blocks of unplaced, which has no address record yet");
    EXPECT_FALSE(early->need_fw());
    EXPECT_EQ(ctx.addr.get_all_addr().NPU_OFFS, 48);
}

TEST(McuEmission, PrivateFirmwareFollowsTheCommands) {
    for (bool nre : {true, false}) {
        CompileContext ctx(fixture_settings(nre));
        TestOp* transpose = placed_op(ctx, "Transpose", "t");
        transpose->mcu = true;
        transpose->set_cpu_type(CPU_COMMON_ADDR);
        transpose->set_size(8);
        transpose->write_op_cmd(false);
        if (nre) {
            EXPECT_EQ(ctx.image.firmware_list(), (std::vector<FirmwareLoad>{{16, 10016}, {28, 0}}));
            EXPECT_EQ(ctx.firmware.get_priv_firmware_npu_offs(transpose->uid()),
                      (sidecore::PrivateFirmwareInfo{16, 16, 28, 28}));
            EXPECT_EQ(ctx.addr.get_all_addr().NPU_OFFS, 40);
        } else {
            EXPECT_TRUE(ctx.image.firmware_list().empty());
            EXPECT_EQ(ctx.addr.get_all_addr().NPU_OFFS, 16);
        }
    }
}

// a and b feed op; op is written before b, so its slot for b is a hole until patched.
struct RecordGraph {
    CompileContext ctx;
    TestOp *a, *b, *op;
    RecordGraph() {
        a = placed_op(ctx, "Placeholder", "a");
        b = placed_op(ctx, "Less", "b");
        op = placed_op(ctx, "Add", "op", Device::Npu, 2);
        link(a, op), link(b, op);
        for (TestOp* o : {a, b, op}) o->set_cpu_type(CPU_COMMON_ADDR);
        a->set_shape(Shape{1, 3});
        b->set_shape(Shape{});
        op->set_shape(Shape{2, 3});
        op->set_priv_attr({1, 32, 255});
        op->addr_para().record(64, -1, 16, 12, 0, 16);
    }
};

TEST(OpInfoRecord, WrittenThenPatched) {
    RecordGraph g;
    g.a->write_op_info();
    g.op->write_op_info();
    g.b->write_op_info();
    EXPECT_EQ(g.op->vacancy_info().op_input_ops_index[0], 0);
    EXPECT_EQ(g.op->vacancy_info().op_input_ops_index[1], 1);
    g.op->fill_vacancy_data();
    EXPECT_EQ(g.op->vacancy_data().op_input_ops_num, 2);

    const auto records = decode_op_info(g.ctx.image.op_info_image());
    ASSERT_EQ(records.size(), 3u);
    const nativebridge::DecodedOpInfo& r = records[1];
    EXPECT_EQ(r.index, 2);
    EXPECT_EQ(r.type_id, 20);
    EXPECT_EQ(r.cpu_type, CPU_COMMON_ADDR);
    EXPECT_EQ(r.cpu_offs, 64);
    EXPECT_EQ(r.npu_offs, 16);
    EXPECT_EQ(r.input_ids, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(r.input_offsets, (std::vector<uint32_t>{0, static_cast<uint32_t>(records[2].offset)}));
    EXPECT_EQ(r.shape, (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(r.attrs, (std::vector<uint32_t>{1, 32, 255}));
    EXPECT_TRUE(records[0].attrs.empty() && records[0].input_ids.empty());
    EXPECT_EQ(records[2].shape, std::vector<int32_t>{});
    EXPECT_EQ(records[0].cpu_offs, -1);
}

TEST(OpInfoRecord, PatchesOnlyTheSlotsTheRecordHas) {
    // Both inputs are holes, but the op takes one input: only slot 0 is patched.
    RecordGraph g;
    g.op->set_input_num(1);
    g.op->write_op_info();
    g.a->write_op_info();
    g.b->write_op_info();
    g.op->fill_vacancy_data();
    auto records = decode_op_info(g.ctx.image.op_info_image());
    EXPECT_EQ(records[0].input_offsets, (std::vector<uint32_t>{static_cast<uint32_t>(records[1].offset), END}));

    // Without inputs nothing is patched; an input without a record leaves its hole.
    RecordGraph h;
    h.op->set_input_num(0);
    h.op->write_op_info();
    h.op->fill_vacancy_data();
    EXPECT_EQ(h.op->vacancy_data().op_input_ops_num, 0);
    h.op->set_input_num(2);
    h.a->write_op_info();
    h.op->fill_vacancy_data();
    records = decode_op_info(h.ctx.image.op_info_image());
    EXPECT_EQ(records[0].input_offsets, (std::vector<uint32_t>{static_cast<uint32_t>(records[1].offset), END}));

    RecordGraph e;
    e.op->set_shape(std::nullopt);
    EXPECT_EQ(error_of([&] { e.op->write_op_info(); }), "[BUG] op: _write_op_info of an op without a shape");
    e.op->set_input_ops(std::vector<OpsBase*>(33, e.a));
    EXPECT_EQ(error_of([&] { e.op->write_op_info(); }), "[ERROR] op has 33 inputs, at most 32");
    TestOp* untyped = placed_op(e.ctx, "NoSuchType", "untyped");
    untyped->set_shape(Shape{1});
    untyped->set_cpu_type(CPU_COMMON_ADDR);
    EXPECT_EQ(error_of([&] { untyped->write_op_info(); }),
              "[BUG] untyped: _write_op_info needs the op-type id of NoSuchType, which the table lacks");
    EXPECT_TRUE(e.ctx.image.op_info_image().empty());
}

TEST(Chaining, LastCommandContinuesWhereItIsTold) {
    CompileContext ctx(fixture_settings(false));
    std::vector<TestOp*> ops;
    for (const char* name : {"p", "q"}) {
        TestOp* op = placed_op(ctx, "Less", name);
        op->mcu = true;
        op->set_cpu_type(CPU_COMMON_ADDR);
        op->write_op_cmd(false);
        ops.push_back(op);
    }
    TestOp *p = ops[0], *q = ops[1];
    const auto next_of_p = [&] { return decode_commands(ctx.image.command_image())[0].field("next_cmd_offs"); };
    const struct {
        OpsBase* next_op;
        std::optional<int64_t> next_addr;
        int64_t target;
    } cases[] = {{q, std::nullopt, 16}, {nullptr, std::nullopt, -1}, {q, 0, 0}, {nullptr, 16, 16}};
    for (const auto& [next_op, next_addr, target] : cases) {
        p->set_next_exec_addr(next_op, next_addr);
        EXPECT_EQ(p->next_cmd_offset(), target);
        EXPECT_EQ(next_of_p(), static_cast<uint32_t>(target));
    }

    TestOp* silent = placed_op(ctx, "Identity", "silent");
    silent->set_next_exec_addr(q);
    EXPECT_EQ(silent->next_cmd_offset(), -1);
}

}  // namespace
}  // namespace velkor::v100::ops
