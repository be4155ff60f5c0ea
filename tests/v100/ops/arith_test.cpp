// Element-wise arithmetic: the device each pair of shapes runs on and the refusals, the layout
// walk and the bounds of arithmetic by convolution, folds against the reference kernels, the
// commands of the three roads decoded from a real image, the expansion into helper ops and its
// give-up, and the add-into-convolution test.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_ops.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;
using nativebridge::decode_commands;
using nativebridge::DecodedCmd;
using velkor::testing::error_of;

AttrMap with_data_format(const char* format) {
    AttrMap attrs;
    if (format) attrs["data_format"].set_s(format);
    return attrs;
}

// An arithmetic op of class `T` over fixture inputs of the given shapes, all placed in the
// common area at 1000, 2000, ...
template <class T>
struct ArithGraph {
    explicit ArithGraph(std::vector<Shape> shapes, AttrMap attrs = {}) : ctx(fixture_settings()) {
        for (size_t i = 0; i < shapes.size(); ++i) {
            TestOp* input = placed_op(ctx, "Identity", "in" + std::to_string(i));
            input->set_shape(shapes[i]);
            input->set_size(get_shape_num(shapes[i]) * 2);
            input->assign_exe_info(ExeInfo::Exe);
            input->set_cpu_type(CPU_COMMON_ADDR);
            input->addr_para().record(1000 * static_cast<int64_t>(i + 1), -1, -1, input->size(), 0, 0);
            inputs.push_back(input);
        }
        op = ctx.make<T>("op", std::move(attrs));
        op->gen_op_id();
        for (TestOp* input : inputs) link(input, op);
    }
    std::vector<DecodedCmd> emit(bool need_append = true) { return write_and_decode(ctx, {op}, need_append); }

    CompileContext ctx;
    std::vector<TestOp*> inputs;
    T* op;
};

// An Add whose device and shape a test forces, for the refusals of the emitter.
struct ForcedAdd : OpsAdd {
    using OpsAdd::OpsAdd;
    void force(Device device, Shape shape) {
        device_ = device;
        shape_ = shape;
        size_ = get_shape_num(shape) * 2;
    }
};

TEST(ArithOp, DeviceChoiceAndRefusals) {
    struct Case {
        const char* name;
        const char* type;
        Shape a, b;
        const char* data_format;  // BiasAdd only; nullptr: no attribute
        Shape shape;
        Device device;
        std::string error;
    };
    const Case cases[] = {
        {"equal shapes", "Add", {2, 3}, {2, 3}, nullptr, {2, 3}, Device::Npu, ""},
        {"vector along rows", "Add", {2, 3}, {3}, nullptr, {2, 3}, Device::Npu, ""},
        {"rows along a vector", "Sub", {3}, {2, 3}, nullptr, {2, 3}, Device::Npu, ""},
        {"padding alone", "Mul", {1, 3}, {3}, nullptr, {1, 3}, Device::Npu, ""},
        {"rank 3 broadcast", "Add", {4, 2, 3}, {3}, nullptr, {4, 2, 3}, Device::CpuNpu, ""},
        {"both broadcast", "Add", {2, 1}, {1, 3}, nullptr, {2, 3}, Device::CpuNpu, ""},
        {"channel constant NCHW", "Mul", {1, 16, 8, 8}, {1, 16, 1, 1}, nullptr, {1, 16, 8, 8}, Device::CpuNpuCpu, ""},
        {"scalar operand", "Add", {}, {5}, nullptr, {5}, Device::CpuNpu, ""},
        {"BiasAdd NHWC rows", "BiasAdd", {2, 16}, {16}, "NHWC", {2, 16}, Device::Npu, ""},
        {"BiasAdd without data_format", "BiasAdd", {2, 16}, {16}, nullptr, {2, 16}, Device::Npu, ""},
        {"BiasAdd NHWC image", "BiasAdd", {1, 8, 8, 16}, {16}, "NHWC", {1, 8, 8, 16}, Device::CpuNpu, ""},
        {"BiasAdd NCHW image", "BiasAdd", {1, 16, 8, 8}, {16}, "NCHW", {1, 16, 8, 8}, Device::CpuNpuCpu, ""},
        {"BiasAdd NCHW no broadcast", "BiasAdd", {1, 16, 1, 1}, {16}, "NCHW", {1, 16, 1, 1}, Device::Npu, ""},
        {"bias of rank 2", "BiasAdd", {1, 16}, {1, 16}, "NHWC", {}, Device::Npu, "[ERROR] op BiasAdd dim must be 1"},
        {"bias of another length", "BiasAdd", {2, 16}, {8}, "NHWC", {}, Device::Npu,
         "[ERROR] op BiasAdd input shape error: bias [8] against NHWC data [2, 16]"},
        {"NCHW bias over rank 2", "BiasAdd", {2, 16}, {16}, "NCHW", {}, Device::Npu,
         "[ERROR] op BiasAdd input shape error: bias [16] against NCHW data [2, 16]"},
        {"no broadcast", "Add", {2, 3}, {2}, nullptr, {}, Device::Npu, "[ERROR] op Add broadcasting error: [2, 3] and [2]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompileContext ctx(fixture_settings());
        OpsBase* op = ctx.adopt(OpsFactory::get_op_by_type(c.type)("op", with_data_format(c.data_format), ctx));
        op->gen_op_id();
        for (const Shape& shape : {c.a, c.b}) {
            TestOp* input = placed_op(ctx, "Identity", "in");
            input->set_shape(shape);
            input->assign_exe_info(ExeInfo::Exe);
            link(input, op);
        }
        if (!c.error.empty()) {
            EXPECT_EQ(error_of([&] { op->gen_shape(); }), c.error);
            continue;
        }
        ASSERT_TRUE(op->gen_shape());
        EXPECT_EQ(op->shape(), c.shape);
        EXPECT_EQ(op->size(), get_shape_num(c.shape) * 2);
        EXPECT_EQ(device_name(op->device()), device_name(c.device));
        EXPECT_EQ(op->need_expand(), c.device == Device::CpuNpuCpu);
    }

    // A third input, also of a BiasAdd; an input without a shape waits; one that never runs
    // settles nothing.
    ArithGraph<OpsBiasAdd> three({{2, 16}, {16}, {16}});
    EXPECT_EQ(error_of([&] { three.op->gen_shape(); }), "[ERROR] op Add, Sub or Mul input_ops error!");
    ArithGraph<OpsAdd> waiting({{2, 3}, {3}});
    waiting.inputs[1]->set_shape(std::nullopt);
    EXPECT_FALSE(waiting.op->gen_shape());
    waiting.inputs[0]->assign_exe_info(ExeInfo::NoExe);
    EXPECT_TRUE(waiting.op->gen_shape());
    EXPECT_FALSE(waiting.op->shape());
}

TEST(ArithOp, ParameterListWalk) {
    const struct {
        Shape data, expand;
        std::vector<int64_t> list;
    } cases[] = {
        {{1, 16, 8, 8}, {1, 16, 1, 1}, {64, 1, 16, 1}},
        {{1, 8, 8, 16}, {1, 1, 1, 16}, {1, 64, 16, 1}},
        {{}, {}, {1, 1, 1, 1}},
        {{2, 3, 4}, {1, 3, 1}, {4, 2, 3, 1}},
        {{2, 3, 4}, {2, 1, 4}, {1, 3, 4, 2}},
        {{2, 3}, {2, 3}, {1, 1, 6, 1}},
        {{1, 4, 1}, {1, 4, 1}, {1, 1, 4, 1}},
        {{2, 3, 4, 5}, {1, 3, 1, 5}, {}},
        {{2, 3, 4}, {4}, {1, 1, 4, 1}},
        {{3, 5, 4, 10}, {3, 1, 4, 1}, {10, 5, 4, 3}},
        {{2, 64, 32, 32}, {1, 64, 1, 1}, {1024, 2, 64, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OpsArith::_get_para_list(c.data, c.expand), c.list) << shape_text(c.data) << shape_text(c.expand);

    // The operand with more elements is the data one, input 0 on a tie; a one-element operand
    // gives the whole count; an NCHW bias moves to the channel.
    ArithGraph<OpsAdd> tie({{2, 3}, {2, 3}});
    ASSERT_TRUE(tie.op->gen_shape());
    ConvParaList para = OpsArith::_get_conv_para_list(*tie.op);
    EXPECT_EQ(para.data_op, tie.inputs[0]);
    EXPECT_EQ(para.expand_op, tie.inputs[1]);
    ArithGraph<OpsMul> scalar({{1}, {3, 4}});
    ASSERT_TRUE(scalar.op->gen_shape());
    para = OpsArith::_get_conv_para_list(*scalar.op);
    EXPECT_EQ(para.data_op, scalar.inputs[1]);
    EXPECT_EQ(para.para_list, (std::vector<int64_t>{12, 1, 1, 1}));
    ArithGraph<OpsBiasAdd> bias({{2, 64, 32, 32}, {64}}, with_data_format("NCHW"));
    ASSERT_TRUE(bias.op->gen_shape());
    EXPECT_EQ(OpsArith::_get_conv_para_list(*bias.op).para_list, (std::vector<int64_t>{1024, 2, 64, 1}));
    EXPECT_EQ(bias.op->device(), Device::CpuNpuCpu);
}

// Data [arith, col] against [arith, 1] gives the list [col, 1, arith, 1].
TEST(ArithOp, ConvolutionRoadBounds) {
    const struct {
        int64_t col, arith;
        bool by_conv;
    } cases[] = {{8, 1, false}, {9, 19, true}, {9, 20, false}, {30, 20, false}, {31, 20, true}, {31, 500, true}};
    for (const auto& c : cases) {
        ArithGraph<OpsSub> g({{c.arith, c.col}, {c.arith, 1}});
        ASSERT_TRUE(g.op->gen_shape());
        EXPECT_EQ(OpsArith::_optimize_by_conv(*g.op), c.by_conv) << c.col << ", " << c.arith;
        EXPECT_EQ(g.op->device(), c.by_conv ? Device::CpuNpuCpu : Device::CpuNpu) << c.col << ", " << c.arith;
    }
    // Each operand larger along some axis: refused before any list.
    ArithGraph<OpsAdd> both({{1, 50}, {40, 1}});
    ASSERT_TRUE(both.op->gen_shape());
    EXPECT_FALSE(OpsArith::_optimize_by_conv(*both.op));
}

TEST(ArithOp, FoldsThroughTheKernels) {
    ArithGraph<OpsSub> sub({{2, 3}, {3}});
    sub.inputs[0]->set_float_value({1, 2, 3, 4, 5, 6}, Shape{2, 3});
    sub.inputs[1]->set_float_value({1, 1, 1}, Shape{3});
    sub.op->prepare_content();
    EXPECT_FALSE(sub.op->content_prepared());  // inputs not prepared yet
    for (TestOp* input : sub.inputs) input->set_prepared(true);
    ASSERT_TRUE(sub.op->gen_shape());
    sub.op->prepare_content();
    ASSERT_TRUE(sub.op->content_prepared());
    EXPECT_EQ(sub.op->value()->dtype(), tf::DT_DOUBLE);
    EXPECT_EQ(sub.op->value()->to_doubles(), (std::vector<double>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(sub.op->shape(), (Shape{2, 3}));

    ArithGraph<OpsBiasAdd> bias({{1, 2, 1, 2}, {2}}, with_data_format("NCHW"));
    bias.inputs[0]->set_float_value({1, 2, 3, 4}, Shape{1, 2, 1, 2});
    bias.inputs[1]->set_float_value({10, 20}, Shape{2});
    for (TestOp* input : bias.inputs) input->set_prepared(true);
    ASSERT_TRUE(bias.op->gen_shape());
    bias.op->prepare_content();
    EXPECT_EQ(bias.op->value()->to_doubles(), (std::vector<double>{11, 12, 23, 24}));

    // Integers multiply in 64 bits, beyond the 32 of their inputs.
    ArithGraph<OpsMul> ints({{2}, {2}});
    ints.inputs[0]->set_value_tensor(tf::Tensor::from_doubles(tf::DT_INT32, {2}, {65536, -3}));
    ints.inputs[1]->set_value_tensor(tf::Tensor::from_doubles(tf::DT_INT32, {2}, {65536, 7}));
    for (TestOp* input : ints.inputs) input->set_prepared(true);
    ASSERT_TRUE(ints.op->gen_shape());
    ints.op->prepare_content();
    EXPECT_EQ(ints.op->value()->dtype(), tf::DT_INT64);
    EXPECT_EQ(ints.op->value()->to_doubles(), (std::vector<double>{4294967296.0, -21}));
}

TEST(ArithOp, BroadcastRoadCommands) {
    // [4, 1] + [1, 3]: both operands into the scratch, input 0's first.
    ArithGraph<OpsAdd> g({{4, 1}, {1, 3}});
    ASSERT_TRUE(g.op->gen_shape());
    ASSERT_EQ(g.op->device(), Device::CpuNpu);
    const auto cmds = g.emit(false);
    ASSERT_EQ(cmds.size(), 3u);
    const AddrPara& rec = g.op->addr_para();
    EXPECT_EQ(rec.common_size, 48);
    EXPECT_EQ(rec.cpu_size, 24);
    EXPECT_EQ(rec.cpu_offs, rec.common_offs + 48);
    EXPECT_EQ(cmds[0].name, "broadcast");
    EXPECT_EQ(cmds[0].field("src_offs"), 1000u);
    EXPECT_EQ(cmds[0].field("dst_offs"), static_cast<uint32_t>(rec.common_offs));
    EXPECT_EQ(cmds[1].field("src_offs"), 2000u);
    EXPECT_EQ(cmds[1].field("dst_offs"), static_cast<uint32_t>(rec.common_offs + 24));
    EXPECT_EQ(cmds[2].name, "add");
    EXPECT_EQ(cmds[2].field("a_kind"), static_cast<uint32_t>(CPU_COMMON_ADDR));
    EXPECT_EQ(cmds[2].field("a_offs"), static_cast<uint32_t>(rec.common_offs));
    EXPECT_EQ(cmds[2].field("b_offs"), static_cast<uint32_t>(rec.common_offs + 24));
    EXPECT_EQ(cmds[2].field("out_offs"), static_cast<uint32_t>(rec.cpu_offs));
    EXPECT_EQ(cmds[2].field("out_count"), 12u);
    // One chain from the first command, whatever the caller's flag.
    EXPECT_EQ(cmds[0].field("next_cmd_offs"), static_cast<uint32_t>(cmds[1].offset));
    EXPECT_EQ(cmds[1].field("next_cmd_offs"), static_cast<uint32_t>(cmds[2].offset));
    EXPECT_EQ(rec.npu_size, static_cast<int64_t>(g.ctx.image.command_image().size() * 4));

    // [2, 3] + [2, 1]: only input 1, at the scratch's start; input 0 from its producer.
    ArithGraph<OpsMul> one({{2, 3}, {2, 1}});
    ASSERT_TRUE(one.op->gen_shape());
    const auto one_cmds = one.emit();
    ASSERT_EQ(one_cmds.size(), 2u);
    EXPECT_EQ(one.op->addr_para().common_size, 12);
    EXPECT_EQ(one_cmds[0].field("dst_offs"), static_cast<uint32_t>(one.op->addr_para().common_offs));
    EXPECT_EQ(one_cmds[1].name, "mul");
    EXPECT_EQ(one_cmds[1].field("a_offs"), 1000u);

    // A scalar is broadcast from no dimensions; an NCHW bias from [C, 1, 1].
    ArithGraph<OpsAdd> scalar({{}, {5}});
    ASSERT_TRUE(scalar.op->gen_shape());
    const auto scalar_cmds = scalar.emit();
    ASSERT_EQ(scalar_cmds.size(), 2u);
    EXPECT_EQ(scalar_cmds[0].field("src_rank"), 0u);
    EXPECT_EQ(scalar_cmds[0].field("dst_rank"), 1u);
    // (The bias's data is a model input, so the convolution road is given up.)
    ArithGraph<OpsBiasAdd> bias({{1, 16, 8, 8}, {16}}, with_data_format("NCHW"));
    ASSERT_TRUE(bias.op->gen_shape());
    bias.inputs[0]->set_cpu_type(CPU_IN_ADDR);
    bias.op->remove_unused_ops();
    ASSERT_EQ(bias.op->device(), Device::CpuNpu);
    const auto bias_cmds = bias.emit();
    ASSERT_EQ(bias_cmds.size(), 2u);
    EXPECT_EQ(bias_cmds[0].field("src_offs"), 2000u);
    EXPECT_EQ(bias_cmds[0].field("src_rank"), 3u);
    ASSERT_GE(bias_cmds[0].extra.size(), 7u);
    EXPECT_EQ(std::vector<uint32_t>(bias_cmds[0].extra.begin(), bias_cmds[0].extra.begin() + 7),
              (std::vector<uint32_t>{16, 1, 1, 1, 16, 8, 8}));
    EXPECT_EQ(bias_cmds[1].field("a_kind"), static_cast<uint32_t>(CPU_IN_ADDR));
    EXPECT_EQ(bias_cmds[1].field("a_count"), 1024u);
    EXPECT_EQ(bias.op->addr_para().common_size, 2048);
}

TEST(ArithOp, RowRoadCommandsAndRefusals) {
    // [3] - [2, 3]: input 0 whole against each block of input 1, input 0 first.
    ArithGraph<OpsSub> g({{3}, {2, 3}});
    ASSERT_TRUE(g.op->gen_shape());
    const auto cmds = g.emit();
    ASSERT_EQ(cmds.size(), 2u);
    const int64_t out = g.op->addr_para().cpu_offs;
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(cmds[i].name, "sub");
        EXPECT_EQ(cmds[i].field("a_offs"), 1000u);
        EXPECT_EQ(cmds[i].field("b_offs"), 2000u + 6 * i);
        EXPECT_EQ(cmds[i].field("out_offs"), static_cast<uint32_t>(out + 6 * i));
        EXPECT_EQ(cmds[i].field("a_count"), 3u);
    }
    EXPECT_EQ(g.op->addr_para().common_offs, -1);
    EXPECT_EQ(g.op->addr_para().common_size, 0);

    // Counts that do not divide, and a device the op has no road on: refused before anything
    // is written.
    const struct {
        Device device;
        std::string error;
    } refused[] = {
        {Device::Npu, "[BUG] add Add, Sub, Mul or BiasAdd input size can't be optimized: 4 and 6 elements"},
        {Device::Cpu, "[BUG] add Add has no arithmetic road on the device cpu"},
    };
    for (const auto& r : refused) {
        CompileContext ctx(fixture_settings());
        ForcedAdd* op = ctx.make<ForcedAdd>("add");
        op->gen_op_id();
        for (const Shape& shape : {Shape{4}, Shape{6}}) {
            TestOp* input = placed_op(ctx, "Identity", "in");
            input->set_shape(shape);
            input->set_cpu_type(CPU_COMMON_ADDR);
            input->addr_para().record(0, -1, -1, 0, 0, 0);
            link(input, op);
        }
        op->force(r.device, {6});
        op->confirm_cpu_addr_type();
        EXPECT_EQ(error_of([&] { op->write_op_cmd(true); }), r.error);
        EXPECT_TRUE(ctx.image.command_image().empty());
        EXPECT_EQ(op->addr_para().npu_offs, -1);
    }
}

TEST(ArithOp, ConvolutionRoadCommands) {
    ArithGraph<OpsAdd> g({{3, 5, 4, 10}, {3, 1, 4, 1}});
    ASSERT_TRUE(g.op->gen_shape());
    ASSERT_EQ(g.op->device(), Device::CpuNpuCpu);
    const int64_t size = g.op->size();
    const auto cmds = g.emit(true);
    ASSERT_EQ(cmds.size(), 3u);
    const AddrPara& rec = g.op->addr_para();
    EXPECT_TRUE(g.op->resident_mem());
    EXPECT_EQ(g.op->size(), size + 128);  // grown by 64 elements before its block was placed
    EXPECT_EQ(rec.cpu_size, size + 128);
    EXPECT_EQ(rec.common_size, 240);      // 120 filter values
    EXPECT_EQ(rec.cpu_offs, rec.common_offs + 240);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(cmds[i].name, "arith_by_conv");
        EXPECT_EQ(cmds[i].field("data_offs"), 1000u + 400 * i);
        EXPECT_EQ(cmds[i].field("data_count"), 200u);
        EXPECT_EQ(cmds[i].field("scratch_offs"), static_cast<uint32_t>(rec.common_offs + 80 * i));
        EXPECT_EQ(cmds[i].field("scratch_count"), 40u);
        EXPECT_EQ(cmds[i].field("out_offs"), static_cast<uint32_t>(rec.cpu_offs + 400 * i));
        EXPECT_EQ(cmds[i].field("col"), 10u);
        EXPECT_EQ(cmds[i].field("row"), 5u);
        EXPECT_EQ(cmds[i].field("arith"), 4u);
    }
    EXPECT_EQ(cmds[0].field("next_cmd_offs"), static_cast<uint32_t>(cmds[1].offset));
    EXPECT_EQ(g.op->priv_attr(), (std::vector<uint32_t>{1, 0, 0, 12, static_cast<uint32_t>(rec.common_offs)}));
    // An expanded operand that is input 0 is flagged 0.
    ArithGraph<OpsMul> swapped({{3, 1, 4, 1}, {3, 5, 4, 10}});
    ASSERT_TRUE(swapped.op->gen_shape());
    swapped.emit();
    EXPECT_EQ(swapped.op->priv_attr().at(0), 0u);
}

// X (expanded) and Y (data) feed A, which feeds C1 and C2 and has an alias R.
struct ExpansionGraph {
    explicit ExpansionGraph(const char* type) : ctx(fixture_settings()) {
        y = placed_op(ctx, "Identity", "y");
        x = placed_op(ctx, "Identity", "x");
        a = ctx.adopt(OpsFactory::get_op_by_type(type)("a", {}, ctx));
        a->gen_op_id();
        c1 = placed_op(ctx, "Identity", "c1");
        c2 = placed_op(ctx, "Identity", "c2");
        y->set_shape(Shape{1, 16, 8, 8});
        x->set_shape(Shape{1, 16, 1, 1});
        for (TestOp* in : {y, x}) {
            in->assign_exe_info(ExeInfo::Exe);
            link(in, a);
        }
        a->assign_exe_info(ExeInfo::Exe);
        link(a, c1);
        link(a, c2);
        r = new_op<TestRefOp>(ctx, "Identity", "r");
        r->reference_register(a);
    }
    CompileContext ctx;
    TestOp *x, *y, *c1, *c2;
    TestRefOp* r;
    OpsBase* a;
};

TEST(ArithOp, ExpansionAndGiveUp) {
    const struct {
        const char* type;
        const char* helper;
    } kinds[] = {{"Add", "Add_Conv"}, {"Sub", "Sub_Conv"}, {"Mul", "Mul_Conv"}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.type);
        ExpansionGraph g(kind.type);
        ASSERT_TRUE(g.a->gen_shape());
        ASSERT_TRUE(g.a->need_expand());
        const std::vector<OpsBase*> made = g.a->zu_expand_ops();
        ASSERT_EQ(made.size(), 2u);
        OpsBase* h1 = made[0];
        OpsBase* h2 = made[1];
        EXPECT_EQ(h1->type(), kind.helper);
        EXPECT_EQ(h2->type(), "Arith_2");
        EXPECT_EQ(names_of(g.ctx.OPS_SEQUENCE.ops()), (std::vector<std::string>{"y", "x", "a", "a", "a", "c1", "c2"}));
        EXPECT_EQ(g.ctx.OPS_SEQUENCE.ops()[2], h1);
        EXPECT_EQ(g.ctx.OPS_SEQUENCE.ops()[4], h2);
        EXPECT_EQ(g.a->input_ops(), (std::vector<OpsBase*>{g.y, h1}));
        EXPECT_EQ(h1->input_ops(), std::vector<OpsBase*>{g.x});
        EXPECT_EQ(g.x->output_ops(), std::vector<OpsBase*>{h1});
        EXPECT_EQ(g.a->output_ops(), std::vector<OpsBase*>{h2});
        EXPECT_EQ(h2->output_ops(), (std::vector<OpsBase*>{g.c1, g.c2}));
        EXPECT_EQ(g.c1->input_ops(), std::vector<OpsBase*>{h2});
        EXPECT_EQ(h1->shape(), (Shape{1, 16, 1, 1}));
        EXPECT_EQ(h1->size(), 0);
        EXPECT_EQ(h2->size(), g.a->size());  // through the alias
        EXPECT_EQ(g.r->ref_op(), h2);
        EXPECT_EQ(g.a->ops_ref_self(), std::vector<OpsBase*>{h2});
        EXPECT_FALSE(g.a->need_expand());
        EXPECT_TRUE(g.a->zu_expand_ops().empty());  // no second pair

        // The road stays while the data operand lies in the common area.
        g.y->set_cpu_type(CPU_COMMON_ADDR);
        EXPECT_TRUE(g.a->remove_unused_ops().empty());
        EXPECT_EQ(g.a->device(), Device::CpuNpuCpu);
        // A model input gives it up: both helpers, the alias back on the arithmetic op.
        g.y->set_cpu_type(CPU_IN_ADDR);
        EXPECT_EQ(g.a->remove_unused_ops(), (std::vector<OpsBase*>{h1, h2}));
        EXPECT_EQ(g.a->device(), Device::CpuNpu);
        EXPECT_EQ(g.r->ref_op(), g.a);
        EXPECT_TRUE(h2->ops_ref_self().empty());
    }
    // Never expanded: the device falls back, no helper is handed out.
    ExpansionGraph folded("Add");
    ASSERT_TRUE(folded.a->gen_shape());
    folded.y->set_cpu_type(CPU_OUT_ADDR);
    EXPECT_TRUE(folded.a->remove_unused_ops().empty());
    EXPECT_EQ(folded.a->device(), Device::CpuNpu);
}

TEST(ArithOp, HelperLinksAndRecords) {
    ExpansionGraph g("Add");
    ASSERT_TRUE(g.a->gen_shape());
    const std::vector<OpsBase*> made = g.a->zu_expand_ops();
    for (OpsBase* op : {static_cast<OpsBase*>(g.x), static_cast<OpsBase*>(g.y)}) {
        op->confirm_cpu_addr_type();
        op->addr_para().record(100, -1, -1, 0, 0, 0);
    }
    write_and_decode(g.ctx, {made[0], g.a, made[1]});
    for (OpsBase* op : {made[0], g.a, made[1]}) op->set_next_exec_addr(g.c1, 4096);
    const auto cmds = decode_commands(g.ctx.image.command_image());
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0].field("type_id"), 5018u);
    EXPECT_EQ(cmds[0].field("flag"), 1u);
    // The before-helper is linked to itself, the others where they are told.
    EXPECT_EQ(cmds[0].field("next_cmd_offs"), static_cast<uint32_t>(cmds[0].offset));
    EXPECT_EQ(made[0]->next_cmd_offset(), cmds[0].offset);
    EXPECT_EQ(cmds[1].field("next_cmd_offs"), 4096u);
    EXPECT_EQ(cmds[2].field("type_id"), 5022u);
    EXPECT_EQ(cmds[2].field("flag"), 0u);
    const AddrPara& h2 = made[1]->addr_para();
    EXPECT_EQ(h2.cpu_offs, g.a->addr_para().cpu_offs);
    EXPECT_EQ(h2.common_offs, g.a->addr_para().common_offs);
    EXPECT_EQ(h2.cpu_size, g.a->addr_para().cpu_size);
    EXPECT_EQ(h2.npu_offs, cmds[2].offset);
    EXPECT_EQ(made[0]->addr_para().cpu_offs, -1);

    // Either helper with two inputs is our fault.
    TestOp* extra = placed_op(g.ctx, "Identity", "extra");
    extra->set_shape(Shape{1});
    extra->assign_exe_info(ExeInfo::Exe);
    for (OpsBase* helper : made) {
        link(extra, helper);
        EXPECT_EQ(error_of([&] { helper->gen_shape(); }), std::string("[BUG] ") +
                                                              (helper == made[0] ? "Arith_Conv" : "Arith_2") +
                                                              " input_ops error! a has 2 inputs");
    }
}

TEST(ArithOp, AddIntoConvolutionTest) {
    struct Case {
        const char* name;
        const char* conv_type;
        const char* data_format;
        Shape filter, other;
        bool prepared, conv_first, conv_shared;
        bool merged;
        bool conv_output = false;
    };
    // The data is [1, C, 8, 8] (NHWC: [1, 8, 8, C]), read at stride 1 without padding: a 3x3
    // kernel gives [1, K, 6, 6].
    const Case cases[] = {
        {"NCHW 3x3, constant [C,1,1]", "Conv2D", "NCHW", {3, 3, 4, 8}, {8, 1, 1}, true, true, false, true},
        {"operands swapped", "Conv2D", "NCHW", {3, 3, 4, 8}, {8, 1, 1}, true, false, false, true},
        {"depthwise", "DepthwiseConv2dNative", "NCHW", {3, 3, 4, 1}, {4, 1, 1}, true, true, false, true},
        {"NHWC", "Conv2D", "NHWC", {3, 3, 4, 8}, {8, 1, 1}, true, true, false, false},
        {"1x1 kernel", "Conv2D", "NCHW", {1, 1, 4, 8}, {8, 1, 1}, true, true, false, false},
        {"1x3 kernel", "Conv2D", "NCHW", {1, 3, 4, 8}, {8, 1, 1}, true, true, false, true},
        {"vector operand", "Conv2D", "NCHW", {3, 3, 4, 8}, {8}, true, true, false, false},
        {"[C,2,1]", "Conv2D", "NCHW", {3, 3, 4, 8}, {8, 2, 1}, true, true, false, false},
        {"[1,C,1,1]", "Conv2D", "NCHW", {3, 3, 4, 8}, {1, 8, 1, 1}, true, true, false, false},
        {"[C,1,1,K] within the output", "Conv2D", "NCHW", {3, 3, 4, 8}, {1, 1, 1, 6}, true, true, false, true},
        {"run-time operand", "Conv2D", "NCHW", {3, 3, 4, 8}, {8, 1, 1}, false, true, false, false},
        {"convolution read elsewhere too", "Conv2D", "NCHW", {3, 3, 4, 8}, {8, 1, 1}, true, true, true, false},
        {"convolution a model output", "Conv2D", "NCHW", {3, 3, 4, 8}, {8, 1, 1}, true, true, false, false, true},
        // Only an operand that the output's shape holds: a merged op writes the output alone.
        {"one value for every channel", "Conv2D", "NCHW", {3, 3, 4, 8}, {1, 1, 1}, true, true, false, true},
        {"[C,1,1] widening one channel", "Conv2D", "NCHW", {3, 3, 4, 1}, {3, 1, 1}, true, true, false, false},
        {"[C,1,1] of another channel count", "Conv2D", "NCHW", {3, 3, 4, 8}, {3, 1, 1}, true, true, false, false},
        {"[C,1,1,K] widening the batch", "Conv2D", "NCHW", {3, 3, 4, 8}, {2, 1, 1, 6}, true, true, false, false},
        {"[C,1,1,K] of another width", "Conv2D", "NCHW", {3, 3, 4, 8}, {1, 1, 1, 5}, true, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompileContext ctx(fixture_settings());
        AttrMap attrs = with_data_format(c.data_format);
        attrs["padding"].set_s("VALID");
        for (int i = 0; i < 4; ++i) attrs["strides"].mutable_list()->add_i(1);
        OpsBase* conv = ctx.adopt(OpsFactory::get_op_by_type(c.conv_type)("conv", attrs, ctx));
        TestOp* data = placed_op(ctx, "Identity", "data");
        data->set_shape(std::string(c.data_format) == "NHWC" ? Shape{1, 8, 8, c.filter[2]} : Shape{1, c.filter[2], 8, 8});
        TestOp* filter = placed_op(ctx, "Const", "filter");
        filter->set_shape(c.filter);
        link(data, conv);
        link(filter, conv);
        ASSERT_TRUE(conv->gen_shape());
        TestOp* other = placed_op(ctx, "Const", "other");
        other->set_shape(c.other);
        other->set_prepared(c.prepared);
        auto* add = ctx.make<OpsAdd>("add");
        link(c.conv_first ? conv : static_cast<OpsBase*>(other), add);
        link(c.conv_first ? static_cast<OpsBase*>(other) : conv, add);
        if (c.conv_shared) link(conv, placed_op(ctx, "Identity", "reader"));
        if (c.conv_output) conv->set_io_type(IoType::Out);
        EXPECT_EQ(add->can_be_merged(), c.merged);
    }
    CompileContext ctx(fixture_settings());
    auto* bias_add = ctx.make<OpsBiasAdd>("b", with_data_format("NCHW"));
    EXPECT_FALSE(bias_add->can_be_merged());
}

}  // namespace
}  // namespace velkor::v100::ops
