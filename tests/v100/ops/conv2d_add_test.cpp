// The convolution plus the add of a constant that follows it, as one op: the splice into the graph
// and the op order, and the convolution-plus-add command on each of the roads its data takes.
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
        add = g.ctx.make<OpsAdd>("add");
        add->gen_op_id();
        add->assign_exe_info(ExeInfo::Exe);
        if (addend_at == 0) link(constant, add);
        link(conv, add);
        if (addend_at == 1) link(constant, add);
        out = placed_op(g.ctx, "Relu", "out");
        link(add, out);
        conv->gen_shape();
        add->gen_shape();
    }
    // The merged op, once the add has said it merges.
    OpsConv2DAdd* merged() {
        if (!add->can_be_merged()) throw std::runtime_error("the add does not merge");
        return static_cast<OpsConv2DAdd*>(add->merge().merged);
    }

    WindowGraph<OpsConv2D> g;
    OpsConv2DBase* conv;
    TestOp* constant;
    OpsAdd* add;
    TestOp* out;
};

TEST(Conv2DAddMerge, TakesThePlaceOfBoth) {
    for (int addend_at : {0, 1}) {
        SCOPED_TRACE(addend_at);
        AddGraph a("NCHW", {1, 2, 8, 8}, {3, 3, 2, 4}, {4, 1, 1}, "SAME", addend_at);
        // The data feeds the convolution twice over; the consumer reads the add twice.
        TestOp* data = a.g.inputs[0];
        data->output_ops().push_back(a.conv);
        link(a.add, a.out);
        ASSERT_TRUE(a.add->can_be_merged());
        TestRefOp* view = placed_op<TestRefOp>(a.g.ctx, "Reshape", "view");
        view->reference_register(a.conv);

        const MergeResult r = a.add->merge();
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
        EXPECT_FALSE(merged->content_prepared());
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
        bool depthwise = false;
    } cases[] = {
        {"padded copy", {3, 3, 2, 4}, {4, 1, 1}, "SAME", false, {"matrix_copy", "matrix_copy", "conv2d_add"}, {1, 2, 10, 10},
         {4, 1, 1, 0}},
        {"input copy", {2, 2, 2, 4}, {4, 1, 1}, "VALID", true, {"vector_copy", "conv2d_add"}, {1, 2, 8, 8}, {4, 1, 1, 0}},
        // A four-entry addend goes as it is; it lies within the output [1, 4, 6, 6].
        {"in place", {3, 3, 2, 4}, {1, 1, 1, 6}, "VALID", false, {"conv2d_add"}, {1, 2, 8, 8}, {1, 1, 1, 6}},
        {"depthwise, in place", {3, 3, 2, 1}, {2, 1, 1}, "VALID", false, {"depthwise_conv2d_add"}, {1, 2, 8, 8},
         {2, 1, 1, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AddGraph a("NCHW", {1, 2, 8, 8}, c.filter, c.addend, c.padding, 1, c.depthwise);
        if (c.model_input) a.g.model_input(0);
        OpsConv2DAdd* merged = a.merged();
        ASSERT_TRUE(merged->gen_shape());
        merged->confirm_cpu_addr_type();
        merged->write_op_cmd(false);
        const std::vector<DecodedCmd> cmds = nativebridge::decode_commands(a.g.ctx.image.command_image());
        EXPECT_EQ(command_names(cmds), c.commands);
        const DecodedCmd& cmd = cmds.back();
        EXPECT_EQ(operand_dims(cmd, "input"), c.input_dims);
        EXPECT_EQ(operand_dims(cmd, "addend"), c.add_dims);
        EXPECT_EQ(operand_dims(cmd, "filter"), (std::vector<uint32_t>{static_cast<uint32_t>(c.filter[3]), 2,
                                                                      static_cast<uint32_t>(c.filter[0]),
                                                                      static_cast<uint32_t>(c.filter[1])}));
        EXPECT_EQ(cmd.field("addend_kind"), NPU_ADDR);
        EXPECT_EQ(cmd.field("output_offs"), static_cast<uint32_t>(merged->addr_para().cpu_offs));
        EXPECT_EQ(merged->resident_mem(), c.commands.size() > 1);
    }

    // The addend must be known when the command is written.
    AddGraph a("NCHW", {1, 2, 8, 8}, {3, 3, 2, 4}, {4, 1, 1}, "VALID");
    OpsConv2DAdd* merged = a.merged();
    a.constant->set_prepared(false);
    merged->confirm_cpu_addr_type();
    EXPECT_EQ(velkor::testing::error_of([&] { merged->write_op_cmd(false); }),
              "[ERROR] add Conv2DAdd input1 must be prepared: its addend b is not known at compile time");
}

}  // namespace
}  // namespace velkor::v100::ops
