// Polynomial activations and the softmax chain: devices by configuration, folds against the
// reference kernels, the polynomial commands and their tables, the chain's expansion and its
// commands decoded from a real image.
#include <bit>
#include <cmath>
#include <limits>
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

Settings activation_settings(bool act_func_use_npu = true, bool nre = true) {
    Settings settings = fixture_settings(nre);
    settings.ACT_FUNC_USE_NPU = act_func_use_npu;
    return settings;
}

// An op of `type` made through the factory, reading one fixture input of `shape` placed in the
// common area at `offs`.
struct UnaryGraph {
    UnaryGraph(const std::string& type, Shape shape, Settings settings = activation_settings())
        : ctx(settings) {
        input = placed_op(ctx, "Identity", "in");
        input->set_shape(shape);
        input->set_size(get_shape_num(shape) * 2);
        input->assign_exe_info(ExeInfo::Exe);
        input->set_cpu_type(CPU_COMMON_ADDR);
        input->addr_para().record(1000, -1, -1, input->size(), 0, 0);
        op = add(type);
    }
    OpsBase* add(const std::string& type) {
        OpsBase* made = ctx.adopt(OpsFactory::get_op_by_type(type)(type == "Softmax" ? "sm" : "act", {}, ctx));
        made->gen_op_id();
        made->assign_exe_info(ExeInfo::Exe);
        link(input, made);
        return made;
    }
    CompileContext ctx;
    TestOp* input;
    OpsBase* op;
};

TEST(ActivationOp, DevicesByConfiguration) {
    for (const bool npu : {true, false}) {
        for (const char* type : {"Exp", "Sigmoid", "Tanh", "Relu", "Relu6", "Abs", "Selu", "Softmax"}) {
            UnaryGraph g(type, {2, 3}, activation_settings(npu));
            const std::string name = type;
            const bool configured = name == "Sigmoid" || name == "Tanh" || name == "Softmax";
            EXPECT_EQ(g.op->device(), configured && !npu ? Device::Cpu : Device::Npu) << type << npu;
            EXPECT_EQ(g.op->need_expand(), name == "Softmax" && npu) << type << npu;
            EXPECT_EQ(g.op->resident_mem(), name == "Softmax" && npu) << type << npu;
        }
    }
    UnaryGraph g("Softmax", {2, 3});
    const std::any* axis = g.op->extra_attr("axis");
    ASSERT_NE(axis, nullptr);
    EXPECT_EQ(std::any_cast<int64_t>(*axis), -1);
}

TEST(ActivationOp, ShapeStep) {
    UnaryGraph g("Relu", {1, 4, 4, 8});
    ASSERT_TRUE(g.op->gen_shape());
    EXPECT_EQ(g.op->shape(), (Shape{1, 4, 4, 8}));
    EXPECT_EQ(g.op->size(), 256);
    UnaryGraph scalar("Tanh", {});
    ASSERT_TRUE(scalar.op->gen_shape());
    EXPECT_EQ(scalar.op->size(), 2);

    // A second input: no error while it has no shape, the type's message once it has one.
    TestOp* second = placed_op(g.ctx, "Identity", "second");
    second->assign_exe_info(ExeInfo::Exe);
    link(second, g.op);
    EXPECT_FALSE(g.op->gen_shape());
    second->set_shape(Shape{1});
    EXPECT_EQ(error_of([&] { g.op->gen_shape(); }), "[ERROR] act Relu input_ops error! It has 2 inputs");
    second->assign_exe_info(ExeInfo::NoExe);
    EXPECT_TRUE(g.op->gen_shape());
}

TEST(ActivationOp, FoldsThroughTheKernels) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* type;
        std::vector<double> in;
        Shape shape;
        std::vector<double> out;
    };
    const Case cases[] = {
        {"Sigmoid", {0.0, 1.0}, {2}, {0.5, 0.7310585786300049}},
        {"Sigmoid", {-1000.0, 1000.0}, {2}, {0.0, 1.0}},
        {"Tanh", {0.5}, {1}, {0.46211715726000974}},
        {"Relu", {-2.0, 0.0, 3.5}, {3}, {0.0, 0.0, 3.5}},
        {"Relu6", {-1.0, 2.0, 7.5}, {3}, {0.0, 2.0, 6.0}},
        {"Abs", {-1.5, 2.0}, {2}, {1.5, 2.0}},
        {"Exp", {0.0, 1.0}, {2}, {1.0, 2.718281828459045}},
        {"Selu", {1.0, -1.0}, {2}, {1.0507009873554805, -1.1113307378125628}},
        {"Softmax", {1.0, 2.0, 3.0}, {1, 3}, {0.09003057317038046, 0.24472847105479767, 0.6652409557748219}},
        {"Softmax", {1.0, 2.0, 3.0, 4.0}, {2, 2}, {0.2689414213699951, 0.7310585786300049, 0.2689414213699951, 0.7310585786300049}},
        {"Softmax", {1000.0, 0.0}, {1, 2}, {1.0, 0.0}},
        {"Softmax", {5.0, -2.0}, {2, 1}, {1.0, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        UnaryGraph g(c.type, c.shape);
        g.input->set_float_value(c.in, c.shape);
        ASSERT_TRUE(g.op->gen_shape());
        g.op->prepare_content();
        EXPECT_FALSE(g.op->content_prepared());  // the input is not known yet
        g.input->set_prepared(true);
        g.op->prepare_content();
        ASSERT_TRUE(g.op->content_prepared());
        EXPECT_EQ(g.op->value()->dtype(), tf::DT_DOUBLE);
        const std::vector<double> out = g.op->value()->to_doubles();
        ASSERT_EQ(out.size(), c.out.size());
        for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.out[i], 1e-15) << i;
    }
    // NaN passes through every activation.
    for (const char* type : {"Sigmoid", "Tanh", "Relu", "Relu6", "Abs", "Exp", "Selu"}) {
        UnaryGraph g(type, {1});
        g.input->set_float_value({nan}, Shape{1});
        g.input->set_prepared(true);
        ASSERT_TRUE(g.op->gen_shape());
        g.op->prepare_content();
        EXPECT_TRUE(std::isnan(g.op->value()->to_doubles().at(0))) << type;
    }
    // Relu, Relu6 and Abs keep integers; Sigmoid, Exp and Selu take them as doubles.
    for (const char* type : {"Relu", "Relu6", "Abs", "Sigmoid", "Exp", "Selu"}) {
        UnaryGraph g(type, {3});
        g.input->set_value_tensor(tf::Tensor::from_doubles(tf::DT_INT32, {3}, {-7, 0, 9}));
        g.input->set_prepared(true);
        ASSERT_TRUE(g.op->gen_shape());
        g.op->prepare_content();
        const std::string name = type;
        const bool keeps = name == "Relu" || name == "Relu6" || name == "Abs";
        EXPECT_EQ(g.op->value()->dtype(), keeps ? tf::DT_INT64 : tf::DT_DOUBLE) << type;
    }
    // An input that never runs: nothing is folded.
    UnaryGraph never("Exp", {1});
    never.input->set_float_value({1.0}, Shape{1});
    never.input->set_prepared(true);
    never.input->assign_exe_info(ExeInfo::NoExe);
    never.op->prepare_content();
    EXPECT_FALSE(never.op->content_prepared());
}

// The polynomial command of each op in `g`'s context, in order, written from input 0.
std::vector<DecodedCmd> emit_all(CompileContext& ctx, const std::vector<OpsBase*>& ops) {
    for (OpsBase* op : ops) EXPECT_TRUE(op->gen_shape());
    return write_and_decode(ctx, ops);
}

TEST(ActivationOp, PolynomialCommandsAndTheirTables) {
    // Two Sigmoids: the first carries the table, the second names it.
    UnaryGraph g("Sigmoid", {2, 8});
    OpsBase* second = g.add("Sigmoid");
    auto cmds = emit_all(g.ctx, {g.op, second});
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_FALSE(cmds[0].block.empty());
    EXPECT_TRUE(cmds[1].block.empty());
    EXPECT_EQ(cmds[0].field("table_offs"), cmds[1].field("table_offs"));
    EXPECT_EQ(cmds[0].field("use_limit"), 0u);
    EXPECT_EQ(cmds[0].field("src_offs"), 1000u);
    EXPECT_EQ(cmds[0].field("src_count"), 16u);
    EXPECT_EQ(cmds[0].field("dst_offs"), static_cast<uint32_t>(g.op->addr_para().cpu_offs));
    EXPECT_EQ(g.op->addr_para().common_size, 0);
    EXPECT_EQ(g.op->addr_para().npu_size, cmds[1].offset - cmds[0].offset);

    // Softmax and Exp: separate tables of the same numbers, the limit only for the softmax.
    UnaryGraph s("Softmax", {1, 8});
    OpsBase* exp = s.add("Exp");
    cmds = emit_all(s.ctx, {s.op, exp});
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_FALSE(cmds[0].block.empty());
    EXPECT_FALSE(cmds[1].block.empty());
    EXPECT_EQ(cmds[0].field("use_limit"), 1u);
    EXPECT_EQ(cmds[1].field("use_limit"), 0u);
    EXPECT_EQ(cmds[0].block.at(0), 24u);   // type id
    EXPECT_EQ(cmds[1].block.at(0), 102u);

    // The table follows NRE: Tanh's first break point, and Relu6's coefficients.
    for (const bool nre : {true, false}) {
        UnaryGraph t("Tanh", {4}, activation_settings(true, nre));
        const auto tanh = emit_all(t.ctx, {t.op});
        const double low = nre ? -6.52 : -10000.0;
        EXPECT_EQ(tanh.at(0).block.at(4), nativebridge::float32_to_floattype(std::vector<double>{low}, nativebridge::Format::Fp16).at(0));
    }
    UnaryGraph r("Relu6", {4});
    const auto relu6 = emit_all(r.ctx, {r.op});
    const std::vector<uint32_t>& block = relu6.at(0).block;
    ASSERT_GE(block.size(), 8u + 3 * MACLARIN_PARA_LEN);
    EXPECT_EQ(block.at(2), 2u);  // para_len
    const auto coefficient = [&](int segment, int i) { return std::bit_cast<float>(block.at(8 + segment * MACLARIN_PARA_LEN + i)); };
    EXPECT_EQ(coefficient(0, 0), 0.0f);
    EXPECT_EQ(coefficient(1, 1), 1.0f);
    EXPECT_EQ(coefficient(2, 0), 6.0f);
    EXPECT_EQ(coefficient(2, 1), 0.0f);
}

TEST(ActivationOp, McuFormIsOneCommand) {
    for (const char* type : {"Sigmoid", "Tanh", "Softmax"}) {
        UnaryGraph g(type, {2, 3}, activation_settings(false));
        EXPECT_TRUE(g.op->zu_expand_ops().empty()) << type;
        const auto cmds = emit_all(g.ctx, {g.op});
        ASSERT_EQ(cmds.size(), 1u) << type;
        EXPECT_EQ(cmds[0].name, "mcu");
        EXPECT_EQ(cmds[0].field("type_id"), static_cast<uint32_t>(*g.op->type_id())) << type;
        EXPECT_FALSE(g.ctx.image.zudnn_cmd_has_maclaurin_para({*g.op->type_id(), 1.0})) << type;
    }
}

// Softmax over [2, 3, 4] read by A and B, expanded step by step as the driver does.
struct SoftmaxChain {
    SoftmaxChain() : g("Softmax", {2, 3, 4}) {
        a = placed_op(g.ctx, "Identity", "A");
        b = placed_op(g.ctx, "Identity", "B");
        link(g.op, a);
        link(g.op, b);
        EXPECT_TRUE(g.op->gen_shape());
        steps.push_back(g.op);
        for (size_t i = 0; i < 4; ++i) {
            const std::vector<OpsBase*> made = steps.back()->zu_expand_ops();
            EXPECT_EQ(made.size(), 1u);
            EXPECT_FALSE(steps.back()->need_expand());
            steps.push_back(made.at(0));
        }
    }
    UnaryGraph g;
    TestOp *a, *b;
    std::vector<OpsBase*> steps;
};

TEST(SoftmaxChainOp, ExpansionShapesAndLinks) {
    SoftmaxChain c;
    const std::vector<std::string> types = {"Softmax", "Softmax_1", "Softmax_2", "Softmax_3", "Softmax_4"};
    const std::vector<int64_t> ids = {24, 5001, 5005, 5006, 5007};
    const std::vector<Shape> shapes = {{2, 3, 4}, {6}, {6}, {2, 3, 4}, {2, 3, 4}};
    const std::vector<int64_t> sizes = {48, 12, 12, 48, 48};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(c.steps[i]->type(), types[i]);
        EXPECT_EQ(c.steps[i]->type_id(), ids[i]);
        EXPECT_EQ(c.steps[i]->name(), "sm");
        EXPECT_EQ(c.steps[i]->shape(), shapes[i]) << i;
        EXPECT_EQ(c.steps[i]->size(), sizes[i]) << i;
        EXPECT_EQ(c.g.ctx.OPS_SEQUENCE.ops().at(i + 1), c.steps[i]) << i;  // after the input
        if (i > 0) {
            EXPECT_EQ(c.steps[i]->input_ops(), std::vector<OpsBase*>{c.steps[i - 1]}) << i;
        }
        if (i < 4) {
            EXPECT_EQ(c.steps[i]->output_ops(), std::vector<OpsBase*>{c.steps[i + 1]}) << i;
        }
    }
    EXPECT_EQ(c.steps[4]->output_ops(), (std::vector<OpsBase*>{c.a, c.b}));
    EXPECT_EQ(c.a->input_ops(), std::vector<OpsBase*>{c.steps[4]});
    EXPECT_EQ(c.steps[4]->ref_op(), c.steps[3]);
    EXPECT_EQ(c.steps[3]->ops_ref_self(), std::vector<OpsBase*>{c.steps[4]});
    EXPECT_FALSE(c.steps[4]->need_expand());
    EXPECT_TRUE(c.steps[4]->zu_expand_ops().empty());

    // No rows to sum: refused naming the op.
    UnaryGraph empty("Softmax", {0, 10});
    ASSERT_TRUE(empty.op->gen_shape());
    EXPECT_EQ(error_of([&] { empty.op->zu_expand_ops(); }), "[ERROR] sm Softmax over the shape [0, 10] has no rows to normalise");
}

TEST(SoftmaxChainOp, Commands) {
    SoftmaxChain c;
    write_and_decode(c.g.ctx, c.steps, false);
    for (size_t i = 0; i < 5; ++i) c.steps[i]->set_next_exec_addr(i < 4 ? c.steps[i + 1] : nullptr);
    const auto cmds = decode_commands(c.g.ctx.image.command_image());
    // Exponentials, six row sums, the hand-over, six row divides, the closing step.
    ASSERT_EQ(cmds.size(), 15u);
    const AddrPara& exps = c.steps[0]->addr_para();
    const AddrPara& sums = c.steps[1]->addr_para();
    const AddrPara& quotients = c.steps[3]->addr_para();
    for (uint32_t i = 0; i < 6; ++i) {
        const DecodedCmd& sum = cmds[1 + i];
        EXPECT_EQ(sum.name, "sumall");
        EXPECT_EQ(sum.field("src_offs"), static_cast<uint32_t>(exps.cpu_offs + 8 * i));
        EXPECT_EQ(sum.field("src_count"), 4u);
        EXPECT_EQ(sum.field("dst_offs"), static_cast<uint32_t>(sums.cpu_offs + 2 * i));
        const DecodedCmd& div = cmds[8 + i];
        EXPECT_EQ(div.name, "divscalar");
        EXPECT_EQ(div.field("src_offs"), static_cast<uint32_t>(exps.cpu_offs + 8 * i));
        EXPECT_EQ(div.field("dst_offs"), static_cast<uint32_t>(quotients.cpu_offs + 8 * i));
        EXPECT_EQ(std::bit_cast<float>(div.field("scalar")), 1.0f);
        // Rows follow one another within a step.
        if (i < 5) {
            EXPECT_EQ(div.field("next_cmd_offs"), static_cast<uint32_t>(cmds[9 + i].offset));
        }
    }
    const DecodedCmd& handover = cmds[7];
    EXPECT_EQ(handover.field("type_id"), 5005u);
    EXPECT_EQ(handover.field("next_cmd_offs"), static_cast<uint32_t>(handover.offset));
    EXPECT_EQ(cmds[14].field("type_id"), 5007u);
    EXPECT_EQ(cmds[14].field("next_cmd_offs"), 0xFFFFFFFFu);
    EXPECT_EQ(c.steps[3]->priv_attr(), std::vector<uint32_t>{static_cast<uint32_t>(cmds[9].offset - cmds[8].offset)});
    // The closing step records the quotients' block, and its own command.
    const AddrPara& closing = c.steps[4]->addr_para();
    EXPECT_EQ(closing.cpu_offs, quotients.cpu_offs);
    EXPECT_EQ(closing.cpu_size, quotients.cpu_size);
    EXPECT_EQ(closing.npu_offs, cmds[14].offset);
    // The exponentials stay where the row divides read them.
    EXPECT_TRUE(c.steps[0]->placed_resident());
}

}  // namespace
}  // namespace velkor::v100::ops
