// Graph inputs, constants, pass-through aliases, loop frames, the loop wait and the value copy:
// what each op holds after its steps, and what it writes into a real image, decoded back.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/error_of.h"
#include "support/v100_ops.h"
#include "velkor/common/config.h"
#include "velkor/tf/graph.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;
using nativebridge::decode_commands;
using nativebridge::decode_op_info;
using velkor::testing::error_of;

std::vector<int64_t> record_of(const AddrPara& a) {
    return {a.cpu_offs, a.common_offs, a.npu_offs, a.cpu_size, a.common_size, a.npu_size};
}

// The attributes of a Const node holding `tensor`.
AttrMap const_attrs(const tf::TensorProto& tensor) {
    AttrMap attrs;
    *attrs["value"].mutable_tensor() = tensor;
    return attrs;
}

tf::TensorProto typed_list(tf::DataType dtype, const Shape& shape, const std::function<void(tf::TensorProto&)>& fill) {
    tf::TensorProto t;
    t.set_dtype(dtype);
    *t.mutable_tensor_shape() = tf::shape_to_proto(shape);
    fill(t);
    return t;
}

tf::TensorProto packed(tf::DataType dtype, const Shape& shape, std::string bytes) {
    return typed_list(dtype, shape, [&](tf::TensorProto& t) { t.set_tensor_content(bytes); });
}

template <class T>
std::string bytes_of(const std::vector<T>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

TEST(ConstOp, DecodesThroughTheTensorCodec) {
    struct Case {
        const char* what;
        std::optional<tf::TensorProto> tensor;  // none: no "value" attribute
        Shape shape;                            // after gen_shape
        std::optional<std::vector<double>> values;
        const char* printed;  // part of what the op prints, "" for nothing
    };
    const Case cases[] = {
        {"scalar float", typed_list(tf::DT_FLOAT, {}, [](auto& t) { t.add_float_val(0.5); }), {}, {{0.5}}, ""},
        {"one value fills the shape", typed_list(tf::DT_FLOAT, {2, 3}, [](auto& t) { t.add_float_val(2.0); }), {2, 3},
         {{2, 2, 2, 2, 2, 2}}, ""},
        {"the last value repeats", typed_list(tf::DT_INT32, {4}, [](auto& t) { t.add_int_val(1), t.add_int_val(2); }), {4},
         {{1, 2, 2, 2}}, ""},
        {"more values than the shape holds",
         typed_list(tf::DT_FLOAT, {2}, [](auto& t) { t.add_float_val(1), t.add_float_val(2), t.add_float_val(3); }), {2},
         std::nullopt, "parse error: "},
        {"packed float", packed(tf::DT_FLOAT, {3}, bytes_of(std::vector<float>{1.5f, -2, 3})), {3}, {{1.5, -2, 3}}, ""},
        {"packed bool", packed(tf::DT_BOOL, {3}, std::string("\0\1\2", 3)), {3}, {{0, 1, 1}}, ""},
        {"packed int64", packed(tf::DT_INT64, {2}, bytes_of(std::vector<int64_t>{-5, 7})), {2}, {{-5, 7}}, ""},
        {"packed int32", packed(tf::DT_INT32, {4}, bytes_of(std::vector<int32_t>{1, 2, 3, 4})), {4}, {{1, 2, 3, 4}}, ""},
        {"packed bytes of no whole element", packed(tf::DT_FLOAT, {3}, std::string(10, '\0')), {3}, std::nullopt,
         "parse error: "},
        {"double", typed_list(tf::DT_DOUBLE, {1}, [](auto& t) { t.add_double_val(1); }), {1}, std::nullopt,
         "parse error: ValueError('[ERROR] c Const dtype is not supportted')"},
        {"string", typed_list(tf::DT_STRING, {2}, [](auto& t) { t.add_string_val("a"), t.add_string_val("b"); }), {2},
         std::nullopt, "[WARN] c Const dtype is string\n"},
        {"no value attribute", std::nullopt, {}, std::nullopt, "parse error: Error('[ERROR] c Const has no attribute \"value\"')"},
        {"a dimension of 0", typed_list(tf::DT_FLOAT, {0, 3}, [](auto&) {}), {0, 3}, {{}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CompileContext ctx;
        ::testing::internal::CaptureStdout();
        OpsConst* op = ctx.make<OpsConst>("c", c.tensor ? const_attrs(*c.tensor) : AttrMap{});
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(op->type_id(), 17);
        EXPECT_EQ(op->device(), Device::Ignore);
        EXPECT_TRUE(op->gen_shape());
        op->prepare_content();
        EXPECT_EQ(op->shape(), c.shape);
        // Every element of the shape counts the float size, whatever the element type.
        EXPECT_EQ(op->size(), get_shape_num(c.shape) * 2);
        if (*c.printed) {
            EXPECT_EQ(printed.rfind(c.printed, 0), 0u) << printed;
        } else {
            EXPECT_EQ(printed, "");
        }
        ASSERT_EQ(op->value().has_value(), c.values.has_value());
        // Without a value there is nothing to fold: consumers read it at run time.
        EXPECT_EQ(op->content_prepared(), c.values.has_value());
        if (c.values) {
            EXPECT_EQ(op->value()->to_doubles(), *c.values);
        }
    }
}

// What a constant prints shows its name as every line does, a failure's whole text too.
TEST(ConstOp, ItsLinesShowItsNameEscaped) {
    const struct {
        tf::TensorProto tensor;
        const char* printed;
    } cases[] = {
        {typed_list(tf::DT_STRING, {1}, [](auto& t) { t.add_string_val("a"); }), "[WARN] c\\u202E\\u001B[2J Const dtype is string\n"},
        {typed_list(tf::DT_DOUBLE, {1}, [](auto& t) { t.add_double_val(1); }),
         "parse error: ValueError('[ERROR] c\\u202E\\u001B[2J Const dtype is not supportted')\n"},
    };
    for (const auto& c : cases) {
        CompileContext ctx;
        ::testing::internal::CaptureStdout();
        ctx.make<OpsConst>("c\xe2\x80\xae\x1b[2J", const_attrs(c.tensor));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    }
}

TEST(ConstOp, AValuelessConstantOnlyGatesPrintAndAssert) {
    CompileContext ctx;
    ::testing::internal::CaptureStdout();
    auto* cond = ctx.make<OpsConst>("cond", const_attrs(typed_list(tf::DT_BOOL, {}, [](auto& t) { t.add_bool_val(true); })));
    auto* text = ctx.make<OpsConst>("text", const_attrs(typed_list(tf::DT_STRING, {}, [](auto& t) { t.add_string_val("x"); })));
    ::testing::internal::GetCapturedStdout();
    auto* check = ctx.make<OpsAssert>("check");
    auto* view = ctx.make<OpsIdentity>("view");
    auto* print = ctx.make<OpsPrint>("print");
    for (OpsBase* op : std::vector<OpsBase*>{cond, text, view, check, print}) op->gen_op_id();
    link(cond, check), link(text, check), link(text, view), link(cond, print), link(view, print);
    for (OpsBase* op : ctx.OPS_SEQUENCE.ops()) {
        op->set_exe_info();
        op->gen_shape();
        op->prepare_content();
        op->confirm_cpu_addr_type();
        op->analyze_cmd_level();
    }
    // Gating (through a view too): nothing is written.
    EXPECT_EQ(text->cmd_level(), CmdLevel::WriteOpCmd);
    text->write_op_cmd(true);
    EXPECT_TRUE(ctx.image.command_image().empty());
    EXPECT_TRUE(ctx.image.data_image().empty());
    EXPECT_EQ(record_of(text->addr_para()), (std::vector<int64_t>{-1, -1, -1, 0, 0, 0}));

    // Read as data: refused, naming both.
    TestOp* reader = placed_op(ctx, "MatMul", "fc");
    link(view, reader);
    EXPECT_EQ(error_of([&] { text->write_op_cmd(true); }),
              "[ERROR] text is a string Const, which fc (MatMul) reads as data; only Print and Assert can take a string");
}

TEST(PlaceholderOp, RunTimeInputOrConstant) {
    struct Case {
        const char* what;
        Shape shape;
        std::optional<std::vector<double>> data;
        int64_t float_size;
        int64_t size;
        bool nre;
    };
    const Case cases[] = {
        {"run-time NHWC input", {1, 4, 4, 3}, std::nullopt, 2, 96, true},
        {"run-time scalar", {}, std::nullopt, 2, 2, true},
        {"data, no NRE", {2, 3}, {{1, 2, 3, 4, 5, 6}}, 2, 12, false},
        {"data, NRE", {2, 3}, {{1, 2, 3, 4, 5, 6}}, 2, 12, true},
        {"data of float size 4", {3}, {{0.1, 1, -2}}, 4, 12, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Settings settings = fixture_settings(c.nre);
        settings.FLOAT_SIZE = c.float_size;
        settings.CTYPES_FLOAT = c.float_size == 4 ? "float32" : "uint16";
        CompileContext ctx(settings);
        auto* x = ctx.make<OpsPlaceholder>("x");
        x->gen_op_id();
        EXPECT_FALSE(x->gen_shape());
        EXPECT_TRUE(x->gen_shape(c.shape, c.data));
        x->prepare_content();
        x->set_exe_info();
        EXPECT_EQ(x->shape(), c.shape);
        EXPECT_EQ(x->size(), c.size);
        EXPECT_EQ(x->is_in_type(), !c.data);
        EXPECT_EQ(x->content_prepared(), c.data.has_value());
        x->analyze_cmd_level();
        EXPECT_EQ(x->cmd_level(), c.data ? CmdLevel::WriteOpData : CmdLevel::WriteOpCmd);
        if (c.data) {
            EXPECT_EQ(x->value()->to_doubles(), *c.data);
            // The hardware form in the compile's float format: float32 bits for a float size of 4.
            EXPECT_EQ(x->hard_value(), nativebridge::float32_to_floattype(*c.data, settings.float_format()));
        }
    }

    // Data of another element count than the shape is refused, naming the input as the
    // configuration reader names it, and where the compile's configuration gave it.
    CompileContext ctx;
    auto* x = ctx.make<OpsPlaceholder>("x");
    EXPECT_EQ(error_of([&] { x->gen_shape({2, 3}, std::vector<double>{1, 2, 3, 4}); }),
              "[ERROR] \"x\": INPUT_DATA holds 4 values, but its shape [2, 3] holds 6");
    testing::TempDir dir;
    const Config given = Config::load_file(dir.write("cfg.yaml", "INPUT_OPS: {x: [2, 3]}\nINPUT_DATA:\n  x: [1, 2, 3, 4]\n").string());
    CompileContext placed(Settings::from_config(given));
    auto* data = placed.make<OpsPlaceholder>("x");
    EXPECT_EQ(error_of([&] { data->gen_shape({2, 3}, &given.get_array_map("INPUT_DATA")[0].second); }),
              "[ERROR] \"x\": INPUT_DATA holds 4 values, but its shape [2, 3] holds 6, at line 3 of " + (dir / "cfg.yaml").string());
}

TEST(PlaceholderOp, WhereEachFormBooksItsBlock) {
    // A run-time input: its block in the input area.
    CompileContext ctx;
    ctx.addr.assign_size({.CPU_IN_SIZE = 0x100, .CPU_COMMON_OFFS = {}});
    auto* x = ctx.make<OpsPlaceholder>("x");
    x->gen_shape({32}, std::nullopt);
    x->set_io_type(IoType::In);
    x->confirm_cpu_addr_type();
    for (const bool append : {false, true}) {
        x->_calc_common_addr(append);
        EXPECT_EQ(record_of(x->addr_para())[0], 0x100 + (append ? 64 : 0));
    }
    EXPECT_EQ(record_of(x->addr_para()), (std::vector<int64_t>{0x140, -1, -1, 64, 0, 0}));
    EXPECT_EQ(ctx.addr.get_all_addr().CPU_IN_OFFS, 0x180);
    EXPECT_EQ(ctx.addr.get_all_addr().CPU_COMMON_OFFS, 0);

    // A constant whose consumers all folded it: a common block, no data, no CPU offset.
    const auto constant_with = [](CompileContext& c, bool folded) {
        c.addr.assign_size({.CPU_COMMON_SIZE = 0x40, .CPU_COMMON_OFFS = {}});
        auto* k = c.make<OpsPlaceholder>("k");
        k->gen_op_id();
        k->gen_shape({6}, std::vector<double>{1, 2, 3, 4, 5, 6});
        k->prepare_content();
        k->confirm_cpu_addr_type();
        TestOp* reader = placed_op(c, "Add", "add");
        reader->set_prepared(folded);
        link(k, reader);
        k->write_op_data();
        return k;
    };
    CompileContext folded;
    OpsPlaceholder* k = constant_with(folded, true);
    EXPECT_EQ(record_of(k->addr_para()), (std::vector<int64_t>{-1, 0x40, -1, 0, 12, 0}));
    EXPECT_TRUE(folded.image.data_image().empty());
    EXPECT_EQ(folded.addr.get_all_addr().CPU_COMMON_OFFS, 0x4C);

    // One that an op reads at run time: its data in the image, at an offset of its own.
    CompileContext read;
    k = constant_with(read, false);
    EXPECT_EQ(record_of(k->addr_para()), (std::vector<int64_t>{0x40, -1, -1, 12, 0, 0}));
    EXPECT_EQ(read.image.data_image().size(), 0x4Cu);
    EXPECT_EQ(read.image.data_image()[0x42], 0x00);
    EXPECT_EQ(read.image.data_image()[0x43], 0x40);  // 2.0 in binary16
}

TEST(AliasOps, PassOnTheirFirstInput) {
    CompileContext ctx;
    TestOp* k = placed_op(ctx, "Const", "k", Device::Ignore, 0);
    k->set_float_value({1, 2, 3}, Shape{3});
    k->set_prepared(true);
    k->assign_exe_info(ExeInfo::Exe);
    auto* a = ctx.make<OpsIdentity>("a");
    auto* b = ctx.make<OpsStopGradient>("b");
    a->gen_op_id(), b->gen_op_id();
    link(k, a), link(a, b);
    for (OpsBase* op : {static_cast<OpsBase*>(a), static_cast<OpsBase*>(b)}) {
        EXPECT_TRUE(op->gen_shape());
        op->prepare_content();
    }
    EXPECT_EQ(b->type(), "StopGradient");
    EXPECT_EQ(b->type_id(), 70);
    EXPECT_EQ(b->device(), Device::Skip);
    EXPECT_EQ(b->ref_op(), a);
    EXPECT_EQ(k->ops_ref_self(), std::vector<OpsBase*>{a});
    EXPECT_EQ(b->shape(), (Shape{3}));
    EXPECT_EQ(b->value()->to_doubles(), (std::vector<double>{1, 2, 3}));
    EXPECT_TRUE(b->content_prepared());
    // Asked again, an alias registers once.
    EXPECT_TRUE(a->gen_shape());
    EXPECT_EQ(k->ops_ref_self(), std::vector<OpsBase*>{a});

    // Addressed in list order, each copies the block of the op before it, whatever the flag.
    k->addr_para().set_cpu_type(CPU_COMMON_ADDR);
    k->addr_para().record(0x20, -1, -1, 6, 0, 0);
    a->write_op_data();
    b->_calc_common_addr(true);
    for (OpsBase* op : {static_cast<OpsBase*>(a), static_cast<OpsBase*>(b)}) {
        EXPECT_EQ(record_of(op->addr_para()), (std::vector<int64_t>{0x20, -1, -1, 6, 0, 0})) << op->name();
        EXPECT_EQ(op->addr_para().cpu_type, CPU_COMMON_ADDR) << op->name();
    }
    EXPECT_TRUE(ctx.image.command_image().empty());

    // A Print waits for every input's shape, passes on its first; an input that never runs
    // makes it skip.
    TestOp* p = placed_op(ctx, "Add", "p"), *q = placed_op(ctx, "Add", "q");
    auto* print = ctx.make<OpsPrint>("print");
    link(p, print), link(q, print), link(k, print);
    p->set_shape(Shape{2});
    EXPECT_FALSE(print->gen_shape());
    q->set_shape(Shape{7});
    EXPECT_TRUE(print->gen_shape());
    EXPECT_EQ(print->shape(), (Shape{2}));
    auto* skipped = ctx.make<OpsAssert>("skipped");
    link(p, skipped), link(q, skipped);
    q->assign_exe_info(ExeInfo::NoExe);
    EXPECT_TRUE(skipped->gen_shape());
    EXPECT_EQ(skipped->ref_op(), nullptr);
    EXPECT_FALSE(skipped->shape().has_value());
}

TEST(LoopFrames, AnExitTakesTheStateOfItsFramesEnter) {
    CompileContext ctx;
    auto* enter = ctx.make<OpsEnter>("while/Enter");
    auto* enter_1 = ctx.make<OpsEnter>("while/Enter_1");
    auto* inner = ctx.make<OpsEnter>("outer/inner/Enter");
    auto* exit = ctx.make<OpsExit>("while/Exit_2");
    EXPECT_EQ(exit->enter_op(), enter_1);
    EXPECT_EQ(ctx.make<OpsExit>("outer/inner/Exit")->enter_op(), inner);
    EXPECT_EQ(ctx.FRAMES.at("while"), enter_1);
    EXPECT_EQ(error_of([&] { ctx.make<OpsExit>("outer/Exit"); }),
              "[ERROR] outer/Exit Exit enter op and exit op are mismatch: no Enter of frame outer comes before it");
    EXPECT_EQ(error_of([&] { ctx.make<OpsExit>("Exit"); }),
              "[ERROR] Exit Exit enter op and exit op are mismatch: no Enter of frame Exit comes before it");
    // A frame belongs to one compile.
    CompileContext other;
    EXPECT_NE(error_of([&] { other.make<OpsExit>("while/Exit"); }), "(no error)");

    TestOp* fed = placed_op(ctx, "Add", "fed");
    fed->assign_exe_info(ExeInfo::WaitExe);
    link(fed, exit);
    EXPECT_FALSE(exit->set_exe_info());
    EXPECT_EQ(exit->exe_info(), ExeInfo::Unknown);
    for (const ExeInfo state : {ExeInfo::Exe, ExeInfo::NoExe, ExeInfo::WaitExe}) {
        enter_1->assign_exe_info(state);
        EXPECT_TRUE(exit->set_exe_info());
        EXPECT_EQ(exit->exe_info(), state);
    }
    EXPECT_EQ(enter->type_id(), 62);
    EXPECT_EQ(exit->type_id(), 63);
    EXPECT_EQ(ctx.make<OpsNextIteration>("while/NextIteration")->type_id(), 65);
    EXPECT_EQ(ctx.make<OpsLoopCond>("while/LoopCond")->type_id(), 64);
}

TEST(LoopWaitOp, ItsCommandWaitsOnItselfAndItsRecordHoldsTheExit) {
    CompileContext ctx;
    TestOp* data = placed_op(ctx, "Add", "data");
    TestOp* pred = placed_op(ctx, "Less", "pred");
    TestOp* sw = placed_op(ctx, "Switch", "sw", Device::Cpu, 2);
    link(data, sw), link(pred, sw);
    auto* wait = ctx.make<OpsLoopWait>("swLoopWait");
    wait->init({}, {sw}, sw, Position::Before);
    EXPECT_EQ(names_of(ctx.OPS_SEQUENCE.ops()), (std::vector<std::string>{"data", "pred", "swLoopWait", "sw"}));
    EXPECT_EQ(sw->input_ops().back(), wait);
    EXPECT_EQ(wait->exe_info(), ExeInfo::Exe);
    EXPECT_EQ(wait->shape(), Shape{});
    EXPECT_EQ(wait->size(), 0);
    EXPECT_EQ(wait->type_id(), 5011);

    // No command yet: nothing to point anywhere.
    wait->set_next_exec_addr(sw);
    EXPECT_EQ(wait->next_cmd_offset(), -1);
    EXPECT_FALSE(wait->exit_loop_offset());

    ctx.image.zudnn_mcu(20, {0, 0, &data->tail_cmd_offset()}, 0);  // something before it
    ctx.addr.assign_size({.NPU_SIZE = 16, .CPU_COMMON_OFFS = {}});
    wait->confirm_cpu_addr_type();
    wait->analyze_cmd_level();
    EXPECT_EQ(wait->cmd_level(), CmdLevel::WriteOpCmd);
    wait->write_op_cmd(true);
    wait->write_op_info();
    EXPECT_EQ(wait->priv_attr(), std::vector<uint32_t>{0});
    const int64_t own = wait->addr_para().npu_offs;
    EXPECT_EQ(own, 16);

    // Linked: the command continues at itself; the successor becomes the exit offset, the last
    // call deciding.
    sw->addr_para().record(-1, -1, 400, 0, 0, 0);
    wait->set_next_exec_addr(sw);
    EXPECT_EQ(wait->exit_loop_offset(), 400);
    wait->set_next_exec_addr(sw, 512);
    EXPECT_EQ(wait->exit_loop_offset(), 512);
    EXPECT_EQ(wait->next_cmd_offset(), own);
    EXPECT_EQ(decode_commands(ctx.image.command_image()).back().field("next_cmd_offs"), static_cast<uint32_t>(own));

    wait->fill_vacancy_data();
    EXPECT_EQ(wait->priv_attr(), std::vector<uint32_t>{512});
    EXPECT_EQ(wait->vacancy_data().op_attr_size, 4);
    EXPECT_EQ(wait->vacancy_data().op_attr[0], 512);
    EXPECT_EQ(wait->vacancy_data().op_attr[31], 0);
    EXPECT_EQ(wait->vacancy_data().op_attr_offset, wait->vacancy_info().op_attr_offset);
    EXPECT_EQ(decode_op_info(ctx.image.op_info_image()).back().attrs, std::vector<uint32_t>{512});

    // Nothing with commands after it: the chain ends when the wait does.
    wait->set_next_exec_addr(nullptr);
    EXPECT_EQ(wait->exit_loop_offset(), -1);
    wait->fill_vacancy_data();
    EXPECT_EQ(decode_op_info(ctx.image.op_info_image()).back().attrs, std::vector<uint32_t>{0xFFFFFFFF});

    // Patched before the chaining named its exit: our fault.
    auto* early = ctx.make<OpsLoopWait>("early");
    EXPECT_EQ(error_of([&] { early->fill_vacancy_data(); }),
              "[BUG] early: fill_vacancy_data before the chaining named its exit offset");
}

TEST(ValueCopyOp, CopiesAtCompileTimeOrByOneMcuCommand) {
    CompileContext ctx;
    TestOp* read = placed_op(ctx, "TensorArrayReadV3", "read", Device::Cpu);
    TestOp* user = placed_op(ctx, "MatMul", "user");
    link(read, user);
    read->assign_exe_info(ExeInfo::Exe);
    auto* copy = ctx.make<OpsValueCopy>("read(value_copy)");
    copy->init({read}, read->output_ops(), read, Position::After);
    EXPECT_EQ(names_of(ctx.OPS_SEQUENCE.ops()), (std::vector<std::string>{"read", "read(value_copy)", "user"}));
    EXPECT_EQ(user->input_ops(), std::vector<OpsBase*>{copy});
    EXPECT_FALSE(copy->shape().has_value());  // the read has no shape yet
    EXPECT_FALSE(copy->gen_shape());
    read->set_shape(Shape{4, 3});
    EXPECT_TRUE(copy->gen_shape());
    read->set_shape(Shape{9});
    EXPECT_EQ(copy->shape(), (Shape{4, 3}));
    EXPECT_EQ(copy->size(), 24);

    // Known at run time only: one MCU command of type 66 and a resident block of its own.
    copy->prepare_content();
    EXPECT_FALSE(copy->content_prepared());
    copy->confirm_cpu_addr_type();
    copy->write_op_cmd(true);
    EXPECT_TRUE(copy->need_fw());
    EXPECT_EQ(decode_commands(ctx.image.command_image()).at(0).field("type_id"), 66u);
    EXPECT_EQ(record_of(copy->addr_para()), (std::vector<int64_t>{0, -1, 0, 24, 0, copy->addr_para().npu_size}));
    EXPECT_EQ(ctx.addr.get_all_addr().CPU_COMMON_OFFS, 24);

    // Known at compile time: a copy of the value, no command.
    read->set_float_value({1.5, 2.5});
    read->set_prepared(true);
    auto* folded = ctx.make<OpsValueCopy>("folded");
    folded->init({read}, {}, read, Position::After);
    EXPECT_TRUE(folded->content_prepared());
    EXPECT_EQ(folded->value()->to_doubles(), (std::vector<double>{1.5, 2.5}));

    // An input that never runs: shaped as done, nothing set.
    read->assign_exe_info(ExeInfo::NoExe);
    auto* skipped = ctx.make<OpsValueCopy>("skipped");
    skipped->init({read}, {}, read, Position::After);
    EXPECT_EQ(skipped->exe_info(), ExeInfo::NoExe);
    EXPECT_FALSE(skipped->shape().has_value());
    EXPECT_FALSE(skipped->content_prepared());
}

}  // namespace
}  // namespace velkor::v100::ops
