// The convolution plus the add of a constant that follows it, as one op: which adds merge, the
// splice into the graph and the op order, and the convolution-plus-add command on each of the
// roads its data takes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "support/v100_conv.h"

namespace velkor::v100::ops {
namespace {

using namespace velkor::testing::v100;
using nativebridge::DecodedCmd;

// data -> conv (filter) -> add (+ addend) -> out; the addend at add input `addend_at`.
struct AddGraph {
    AddGraph(const char* format, Shape data, Shape filter, Shape addend, const char* padding = "SAME",
             int addend_at = 1, bool depthwise = false)
        : g({data, filter}, window_attrs(padding, {1, 1, 1, 1}, format)) {
        if (depthwise) {
            auto* dw = g.ctx.make<OpsDepthwiseConv2dNative>("dw", window_attrs(padding, {1, 1, 1, 1}, format));
            dw->gen_op_id();
            dw->assign_exe_info(ExeInfo::Exe);
            for (TestOp* input : g.inputs) {
                std::erase(input->output_ops(), g.op);
                link(input, dw);
            }
            conv = dw;
        } else {
            conv = g.op;
        }
        g.constant(1, std::vector<double>(get_shape_num(filter), 0.5));
        constant = placed_op(g.ctx, "Const", "b", Device::Npu, 0);
        constant->set_float_value(std::vector<double>(get_shape_num(addend), 2.0), addend);
        constant->set_prepared(true);
        constant->assign_exe_info(ExeInfo::Exe);
        add = placed_op(g.ctx, "Add", "add", Device::Npu, 2);
        add->assign_exe_info(ExeInfo::Exe);
        if (addend_at == 0) link(constant, add);
        link(conv, add);
        if (addend_at == 1) link(constant, add);
        out = placed_op(g.ctx, "Relu", "out");
        link(add, out);
        conv->gen_shape();
        add->set_shape(conv->shape());
        add->set_size(conv->size());
    }

    WindowGraph<OpsConv2D> g;
    OpsConv2DBase* conv;
    TestOp* constant;
    TestOp* add;
    TestOp* out;
};

TEST(Conv2DAddMerge, WhichAddsMerge) {
    const struct {
        const char* label;
        const char* format;
        Shape filter, addend;
        bool merges;
    } cases[] = {
        {"[C, 1, 1]", "NCHW", {3, 3, 2, 4}, {4, 1, 1}, true},
        {"[C, 1, 1, K]", "NCHW", {3, 3, 2, 4}, {4, 1, 1, 1}, true},
        {"1x3 kernel", "NCHW", {1, 3, 2, 4}, {4, 1, 1}, true},
        {"[C]", "NCHW", {3, 3, 2, 4}, {4}, false},
        {"[C, 2, 1]", "NCHW", {3, 3, 2, 4}, {4, 2, 1}, false},
        {"[C, 1, 2]", "NCHW", {3, 3, 2, 4}, {4, 1, 2}, false},
        {"[1, C, 1, 1]", "NCHW", {3, 3, 2, 4}, {1, 4, 1, 1}, false},
        {"1x1 kernel", "NCHW", {1, 1, 2, 4}, {4, 1, 1}, false},
    };
    for (const auto& c : cases) {
        AddGraph a(c.format, {1, 2, 8, 8}, c.filter, c.addend);
        EXPECT_EQ(conv2d_add_material(*a.add).has_value(), c.merges) << c.label;
    }
    // NHWC never merges.
    AddGraph nhwc("NHWC", {1, 8, 8, 2}, {3, 3, 2, 4}, {4, 1, 1});
    EXPECT_FALSE(conv2d_add_material(*nhwc.add));
    // A run-time operand, another reader of the convolution, or a convolution the model outputs.
    AddGraph runtime("NCHW", {1, 2, 8, 8}, {3, 3, 2, 4}, {4, 1, 1});
    runtime.constant->set_prepared(false);
    EXPECT_FALSE(conv2d_add_material(*runtime.add));
    AddGraph shared("NCHW", {1, 2, 8, 8}, {3, 3, 2, 4}, {4, 1, 1});
    link(shared.conv, placed_op(shared.g.ctx, "Relu", "reader"));
    EXPECT_FALSE(conv2d_add_material(*shared.add));
    AddGraph output("NCHW", {1, 2, 8, 8}, {3, 3, 2, 4}, {4, 1, 1});
    output.g.ctx.set_output_names({"out", "conv:0"});
    EXPECT_FALSE(conv2d_add_material(*output.add));

    // Either operand order, and a depthwise convolution, merge; the add op asks the same.
    for (int addend_at : {0, 1}) {
        AddGraph a("NCHW", {1, 2, 8, 8}, {3, 3, 2, 4}, {4, 1, 1}, "SAME", addend_at);
        const auto m = conv2d_add_material(*a.add);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->conv2d_op, a.conv);
        EXPECT_EQ(m->other_op, a.constant);
    }
    AddGraph dw("NCHW", {1, 2, 8, 8}, {3, 3, 2, 1}, {2, 1, 1}, "SAME", 1, true);
    EXPECT_TRUE(conv2d_add_material(*dw.add));
    auto* real_add = dw.g.ctx.make<OpsAdd>("real");
    real_add->set_input_ops({dw.conv, dw.constant});
    dw.conv->set_output_ops({real_add});
    EXPECT_TRUE(real_add->can_be_merged());
    real_add->set_input_ops({dw.constant, dw.constant});
    EXPECT_FALSE(real_add->can_be_merged());
}

TEST(Conv2DAddMerge, TakesThePlaceOfBoth) {
    for (int addend_at : {0, 1}) {
        SCOPED_TRACE(addend_at);
        AddGraph a("NCHW", {1, 2, 8, 8}, {3, 3, 2, 4}, {4, 1, 1}, "SAME", addend_at);
        // The data feeds the convolution twice over; the consumer reads the add twice.
        TestOp* data = a.g.inputs[0];
        data->output_ops().push_back(a.conv);
        link(a.add, a.out);
        TestRefOp* view = placed_op<TestRefOp>(a.g.ctx, "Reshape", "view");
        view->reference_register(a.conv);
        a.add->set_float_value(std::vector<double>(4 * 8 * 8, 1.5), a.conv->shape());
        a.add->set_prepared(true);

        const MergeResult r = OpsConv2DAdd::merge_add(*a.add);
        auto* merged = dynamic_cast<OpsConv2DAdd*>(r.merged);
        ASSERT_NE(merged, nullptr);
        EXPECT_EQ(r.material, (std::vector<OpsBase*>{a.conv, a.add}));
        EXPECT_EQ(merged->name(), "add");
        EXPECT_EQ(merged->type(), "Conv2DAdd");
        EXPECT_EQ(merged->type_id(), 8001);
        EXPECT_EQ(merged->op_id(), a.add->op_id() + 1);
        EXPECT_EQ(names_of(merged->input_ops()), (std::vector<std::string>{"in0", "in1", "b"}));
        EXPECT_EQ(names_of(merged->output_ops()), (std::vector<std::string>{"out", "out"}));
        EXPECT_EQ(names_of(data->output_ops()), (std::vector<std::string>{"add", "add"}));
        EXPECT_EQ(names_of(a.constant->output_ops()), (std::vector<std::string>{"add"}));
        EXPECT_EQ(a.out->input_ops(), (std::vector<OpsBase*>{merged, merged}));
        // The absorbed ops keep their own lists; the convolution's aliases move.
        EXPECT_EQ(a.conv->output_ops(), (std::vector<OpsBase*>{a.add}));
        EXPECT_EQ(view->ref_op(), merged);
        EXPECT_TRUE(a.conv->ops_ref_self().empty());
        // The convolution's settings, the add's shape and value, the convolution's state.
        EXPECT_EQ(merged->conv_type(), "Conv2D");
        EXPECT_EQ(merged->padding_attr(), "SAME");
        EXPECT_EQ(merged->pad_top(), 1);
        EXPECT_EQ(merged->pad_right(), 1);
        EXPECT_TRUE(merged->need_ds_padding_copy());
        EXPECT_EQ(merged->dilation_h(), 1);
        EXPECT_EQ(merged->shape(), a.conv->shape());
        EXPECT_EQ(merged->size(), 4 * 8 * 8 * 2);
        EXPECT_TRUE(merged->content_prepared());
        EXPECT_EQ(merged->exe_info(), a.conv->exe_info());
        // It answers as the convolution would to a pool that writes its input.
        EXPECT_EQ(merged->padding_optimize(), (std::vector<int64_t>{10, 10, 1, 1}));
    }
}

// The three roads of the data: a padded copy, a copy out of the model-input area, in place.
TEST(Conv2DAddMerge, WritesOneConvolutionPlusAddCommand) {
    const struct {
        const char* label;
        Shape filter, addend;
        const char* padding;
        bool model_input;
        std::vector<std::string> commands;
        std::vector<uint32_t> input_dims, add_dims;
    } cases[] = {
        {"padded copy", {3, 3, 2, 4}, {4, 1, 1}, "SAME", false, {"matrix_copy", "matrix_copy", "conv2d_add"}, {1, 2, 10, 10},
         {4, 1, 1, 0}},
        {"input copy", {2, 2, 2, 4}, {4, 1, 1}, "VALID", true, {"vector_copy", "conv2d_add"}, {1, 2, 8, 8}, {4, 1, 1, 0}},
        {"in place", {3, 3, 2, 4}, {4, 1, 1, 1}, "VALID", false, {"conv2d_add"}, {1, 2, 8, 8}, {4, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AddGraph a("NCHW", {1, 2, 8, 8}, c.filter, c.addend, c.padding);
        if (c.model_input) a.g.model_input(0);
        auto* merged = static_cast<OpsConv2DAdd*>(OpsConv2DAdd::merge_add(*a.add).merged);
        ASSERT_TRUE(merged->gen_shape());
        merged->confirm_cpu_addr_type();
        merged->write_op_cmd(false);
        const std::vector<DecodedCmd> cmds = nativebridge::decode_commands(a.g.ctx.image.command_image());
        EXPECT_EQ(command_names(cmds), c.commands);
        const DecodedCmd& cmd = cmds.back();
        EXPECT_EQ(operand_dims(cmd, "input"), c.input_dims);
        EXPECT_EQ(operand_dims(cmd, "addend"), c.add_dims);
        EXPECT_EQ(operand_dims(cmd, "filter"), (std::vector<uint32_t>{4, 2, static_cast<uint32_t>(c.filter[0]), static_cast<uint32_t>(c.filter[1])}));
        EXPECT_EQ(cmd.field("addend_kind"), NPU_ADDR);
        EXPECT_EQ(cmd.field("output_offs"), static_cast<uint32_t>(merged->addr_para().cpu_offs));
        EXPECT_EQ(merged->resident_mem(), c.commands.size() > 1);
    }

    // The addend must be known when the command is written.
    AddGraph a("NCHW", {1, 2, 8, 8}, {3, 3, 2, 4}, {4, 1, 1}, "VALID");
    auto* merged = static_cast<OpsConv2DAdd*>(OpsConv2DAdd::merge_add(*a.add).merged);
    a.constant->set_prepared(false);
    merged->confirm_cpu_addr_type();
    EXPECT_EQ(velkor::testing::error_of([&] { merged->write_op_cmd(false); }),
              "[ERROR] add Conv2DAdd input1 must be prepared: its addend b is not known at compile time");
}

}  // namespace
}  // namespace velkor::v100::ops
