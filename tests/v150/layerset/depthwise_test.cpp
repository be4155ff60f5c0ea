// Depthwise convolution ops: shape and limits, weight step, scratch sizes and the command list
// bracketed by transposes.
#include <gtest/gtest.h>

#include "support/encoders.h"

#include "conv_fixture.h"
#include "v180/bitloom/expect_error.h"
#include "velkor/common/error.h"
#include "velkor/v180/bitloom/conv_encoders.h"

namespace velkor::v150::layerset {
namespace {

using Ints = std::vector<int64_t>;
using v180::bitloom::DS_CONV2D_CMD_LIST;
using v180::bitloom::TRANSPOSE_CMD_LIST;

using v180::bitloom::expect_error;

class DepthwiseTest : public ConvTest {
protected:
    template <class T = OpsDepthwiseConv2dNative>
    T* depthwise(const std::string& name, Shape data_shape, Shape filter, Ints strides = {1, 1, 1, 1},
                 const char* padding = "VALID", std::optional<Shape> bias = std::nullopt,
                 Ints dilations = {1, 1, 1, 1}) {
        std::vector<OpsBase*> inputs = {data(name + "_x", data_shape), constant(name + "_w", filter)};
        if (bias) inputs.push_back(constant(name + "_b", *bias));
        return conv<T>(name, conv_attrs(padding, strides, dilations), inputs);
    }
};

TEST_F(DepthwiseTest, ShapeStep) {
    auto* op = depthwise("dw", {1, 8, 8, 4}, {3, 3, 4, 1}, {1, 2, 2, 1});
    ASSERT_TRUE(op->gen_shape());
    EXPECT_EQ(*op->shape(), (Shape{1, 3, 3, 4}));
    EXPECT_EQ(op->size(), 36) << "int8 output, one byte an element";
    EXPECT_EQ(op->cmd_op, CmdKind::DepthwiseConv2d);
    EXPECT_EQ(op->extra_info(), "b'NHWC', strides: [1, 2, 2, 1], b'VALID'");
    for (int64_t pad : {op->pad_top(), op->pad_bottom(), op->pad_left(), op->pad_right()}) EXPECT_EQ(pad, 0);

    auto* multiplied = depthwise("dm", {1, 8, 8, 4}, {3, 3, 4, 2}, {1, 2, 2, 1});
    ASSERT_TRUE(multiplied->gen_shape());
    EXPECT_EQ(*multiplied->shape(), (Shape{1, 3, 3, 8}));
    EXPECT_EQ(multiplied->size(), 72);

    auto* waiting = conv<OpsDepthwiseConv2dNative>("wt", conv_attrs("VALID", {1, 1, 1, 1}),
                                                   {data("x", std::nullopt), constant("w", {3, 3, 4, 1})});
    EXPECT_FALSE(waiting->gen_shape());
    auto* nchw = conv<OpsDepthwiseConv2dNative>("nc", conv_attrs("VALID", {1, 1, 1, 1}, std::nullopt, "NCHW"),
                                                {data("x", std::nullopt), constant("w", {3, 3, 4, 1})});
    expect_error<Error>([&] { nchw->gen_shape(); }, "[ERROR] nc DepthwiseConv2dNative data format must be NHWC");
}

TEST_F(DepthwiseTest, ShapeLimits) {
    const struct {
        Shape data, filter;
        Ints strides;
        const char* padding;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {{255, 20, 20, 2}, {3, 3, 2, 1}, {1, 1, 1, 1}, "VALID", nullptr},
        {{256, 20, 20, 2}, {3, 3, 2, 1}, {1, 1, 1, 1}, "VALID",
         "[ERROR] Depthwise input op0 batch 256 not supported,             batch should less than 256, op dw"},
        {{1, 20, 20, 2}, {3, 3, 2, 1}, {1, 1, 1, 1}, "SAME",
         "[ERROR] dw padding mode: b'SAME' is not supported: the v180 depthwise command pads nothing; v150 (--generation "
         "v150) pads a SAME depthwise convolution explicitly"},
        {{1, 20, 20, 2}, {7, 7, 2, 1}, {1, 1, 1, 1}, "VALID", nullptr},
        {{1, 20, 20, 2}, {11, 4, 2, 1}, {1, 1, 1, 1}, "VALID", nullptr},
        {{1, 20, 20, 2}, {1, 11, 2, 1}, {1, 1, 1, 1}, "VALID", nullptr},
        {{1, 20, 20, 2}, {5, 10, 2, 1}, {1, 1, 1, 1}, "VALID", "[ERROR] dw DepthwiseConv2dNative filter height * width should <= 49"},
        {{1, 20, 20, 2}, {12, 5, 2, 1}, {1, 1, 1, 1}, "VALID", "[ERROR] dw DepthwiseConv2dNative filter height * width should <= 49"},
        {{1, 20, 20, 2}, {12, 4, 2, 1}, {1, 1, 1, 1}, "VALID", "[ERROR] dw DepthwiseConv2dNative filter height and width should <= 11"},
        {{1, 20, 20, 2}, {3, 3, 2, 1}, {1, 4, 4, 1}, "VALID", nullptr},
        {{1, 20, 20, 2}, {3, 3, 2, 1}, {1, 5, 1, 1}, "VALID", "[ERROR] dw DepthwiseConv2dNative strides must <= 4"},
        {{1, 20, 20, 2}, {3, 3, 2, 1}, {1, 1, 5, 1}, "VALID", "[ERROR] dw DepthwiseConv2dNative strides must <= 4"},
        {{1, 20, 20, 2}, {3, 3, 2, 1}, {1, 16, 1, 1}, "VALID", "[ERROR] dw strides H: 16, W: 1 should not be larger than 15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shape_text(c.filter) + " " + c.padding);
        auto* op = depthwise("dw", c.data, c.filter, c.strides, c.padding);
        if (!c.message) {
            EXPECT_TRUE(op->gen_shape());
            continue;
        }
        expect_error<Error>([&] { op->gen_shape(); }, c.message);
    }
    auto* same = depthwise("s", {1, 20, 20, 2}, {3, 3, 2, 1}, {1, 1, 1, 1}, "SAME");
    EXPECT_THROW(same->gen_shape(), Error);
    EXPECT_FALSE(same->shape()) << "refused before any shape is written";

    auto* unprepared = conv<OpsDepthwiseConv2dNative>("u", conv_attrs("VALID", {1, 1, 1, 1}),
                                                      {data("x", Shape{1, 8, 8, 2}), data("w", Shape{3, 3, 2, 1})});
    expect_error<Error>([&] { unprepared->gen_shape(); }, "[ERROR] u DepthwiseConv2dNative input op1 must be prepared");
    auto* fused_two = depthwise<OpsDepthwiseConv2dBiasAdd>("f", {1, 8, 8, 2}, {3, 3, 2, 1});
    expect_error<Error>([&] { fused_two->gen_shape(); }, "[ERROR] f input num error");
    auto* plain_three = depthwise("p", {1, 8, 8, 2}, {3, 3, 2, 1}, {1, 1, 1, 1}, "VALID", Shape{2});
    expect_error<Error>([&] { plain_three->gen_shape(); }, "[ERROR] p input num error");
}

TEST_F(DepthwiseTest, WeightStep) {
    auto* op = depthwise("dw", {1, 10, 12, 3}, {3, 3, 3, 2});
    ASSERT_TRUE(op->gen_shape());
    ASSERT_EQ(*op->shape(), (Shape{1, 8, 10, 6}));
    op->update_weights(testing::encoders());
    const CmdAttrs& attrs = op->cmd_attrs();
    std::vector<std::string> keys;
    for (const auto& [key, value] : attrs.entries()) keys.emplace_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"data_shape", "weight_shape", "weight_layout", "out_shape", "compress_enable", "data_format", "weight_format", "out_format",
                                              "data_scale", "weight_scale", "out_scale"}));
    EXPECT_EQ(attrs.get_ints("data_shape"), (Ints{1, 3, 10, 12}));
    EXPECT_EQ(attrs.get_ints("out_shape"), (Ints{1, 6, 8, 10}));
    EXPECT_EQ(attrs.get_text("weight_layout"), "HWCM");
    EXPECT_FALSE(attrs.contains("bias_value"));
    EXPECT_FALSE(attrs.get_bool("compress_enable"));
    OpsBase* filter = op->input_ops()[1];
    // Row 0 is output channel 0: taps 0, 6, 12, ... of the HWCM filter.
    EXPECT_EQ(filter->hard_value()->at(1), 12) << "6 / 0.5 as an int8 code";
    EXPECT_EQ(filter->size(), 54);

    auto* fused = depthwise<OpsDepthwiseConv2dBiasAdd>("db", {1, 10, 12, 3}, {3, 3, 3, 2}, {1, 1, 1, 1}, "VALID", Shape{6});
    ASSERT_TRUE(fused->gen_shape());
    fused->update_weights(testing::encoders());
    OpsBase* bias = fused->input_ops()[2];
    EXPECT_TRUE(bias->value()->empty());
    EXPECT_EQ(bias->size(), 0);
    EXPECT_EQ(fused->input_ops()[1]->value_count(), 60u) << "ten entries a row: nine taps and the bias";
    EXPECT_EQ(fused->input_ops()[1]->hard_value()->at(9), 0);

    // A second op on the same filter takes the first one's image; both share the bias too.
    auto* second = conv<OpsDepthwiseConv2dBiasAdd>("db2", conv_attrs("VALID", {1, 1, 1, 1}),
                                                   {data("y", Shape{1, 5, 5, 3}), fused->input_ops()[1], bias});
    ASSERT_TRUE(second->gen_shape());
    second->update_weights(testing::encoders());
    EXPECT_FALSE(second->cmd_attrs().contains("weight_value")) << "it takes the first one's image";
    EXPECT_EQ(second->cmd_attrs().get_doubles("bias_value"), counting({6}));
    EXPECT_EQ(fused->input_ops()[1]->value_count(), 60u) << "laid out once";
}

TEST_F(DepthwiseTest, ScratchSizes) {
    const struct {
        const char* what;
        Shape data, filter;
        int64_t size_before, tmp_size, size_after;
    } cases[] = {
        // int8 outputs of one byte an element; the inputs' sizes are the fixture's.
        {"input copy larger than the output", {1, 16, 16, 8}, {3, 3, 8, 1}, 1568, 1568, 4096},
        {"output larger than the input", {1, 16, 16, 8}, {3, 3, 8, 4}, 6272, 6272, 6272},
        {"one channel, multiplier 4", {1, 16, 16, 1}, {3, 3, 1, 4}, 784, 784, 784},
        {"one channel, multiplier 1", {1, 16, 16, 1}, {3, 3, 1, 1}, 196, 0, 196},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto* op = depthwise("dw", c.data, c.filter);
        ASSERT_TRUE(op->gen_shape());
        EXPECT_EQ(op->size(), c.size_before);
        op->acquire_tmp_size(testing::encoders());
        EXPECT_EQ(op->tmp_size, c.tmp_size);
        EXPECT_EQ(op->size(), c.size_after);
    }
    for (int64_t m : {8, 1}) {
        auto* op = conv<OpsConv2D>("c", conv_attrs("VALID", {1, 1, 1, 1}), {data("x", Shape{1, 8, 8, 1}), constant("w", {3, 3, 1, m})});
        ASSERT_TRUE(op->gen_shape());
        ASSERT_EQ(op->cmd_op, CmdKind::DepthwiseConv2d);
        op->acquire_tmp_size(testing::encoders());
        EXPECT_EQ(op->tmp_size, m > 1 ? op->size() : 0);
    }
}

// Runs the op's weight, scratch and command steps with the data at 0x100, the output at
// 0x2000, the scratch at 0x8000 and the commands at 0x40.
void compile(OpsConv2DBase& op, IoType io_type = IoType::Out) {
    ASSERT_TRUE(op.gen_shape());
    op.set_io_type(io_type);
    op.update_weights(testing::encoders());
    op.acquire_tmp_size(testing::encoders());
    op.input_ops()[0]->data_addr = 0x100;
    op.input_ops()[1]->data_addr = 0x20;
    op.data_addr = 0x2000;
    op.tmp_addr = 0x8000;
    op.cmd_addr = 0x40;
    op.write_op_cmd(testing::encoders());
}

struct Field {
    const char* name;
    uint32_t value;
};

void expect_fields(const v180::bitloom::FieldTable& table, const std::vector<uint32_t>& words, size_t pos,
                   std::initializer_list<Field> fields) {
    for (const Field& f : fields) EXPECT_EQ(cmd_field(table, words, pos, f.name), f.value) << f.name << " at " << pos;
}

TEST_F(DepthwiseTest, SeveralChannelsGoThroughTwoTransposes) {
    auto* op = depthwise("dw", {2, 10, 12, 3}, {3, 3, 3, 2});
    compile(*op);
    EXPECT_EQ(op->cmd_type, (std::vector<std::string>{"transpose", "ds_conv2d", "transpose"}));
    ASSERT_EQ(op->cmd.size(), 28u);
    // Into channel-major form, in the op's own output area.
    expect_fields(TRANSPOSE_CMD_LIST, op->cmd, 0,
                  {{"next_cmd_addr", 0x2000005C}, {"data_addr", 0x10000100}, {"out_addr", 0x10002000}, {"batch", 2},
                   {"total_row", 120}, {"total_col", 3}, {"data_format", 1}});
    // The depthwise result goes to the scratch area.
    expect_fields(DS_CONV2D_CMD_LIST, op->cmd, 7,
                  {{"next_cmd_addr", 0x20000078}, {"data_addr", 0x10002000}, {"weight_addr", 0x60000020},
                   {"out_addr", 0x10008000}, {"batch", 2}, {"channel", 3}, {"multi_channel", 2}, {"in_height", 10},
                   {"in_width", 12}, {"out_height", 8}, {"out_width", 10}});
    // Back to NHWC over the output area.
    expect_fields(TRANSPOSE_CMD_LIST, op->cmd, 21,
                  {{"next_cmd_addr", 0x2000005C}, {"data_addr", 0x10008000}, {"out_addr", 0x10002000}, {"batch", 2},
                   {"total_row", 6}, {"total_col", 80}});
    EXPECT_EQ(op->cmd_attrs().get_int("cmd_addr"), 0x20000040) << "every command of the list carries the op's address";
}

TEST_F(DepthwiseTest, AModelOutputKeepsItsScratchInDataAndItsResultInItsOwnRegion) {
    auto* op = depthwise("dw", {2, 10, 12, 3}, {3, 3, 3, 2});
    compile(*op, IoType::SeparateOut);
    // Its output size stays the tensor's; the channel-major input lies behind the result.
    EXPECT_EQ(op->size(), 960);
    EXPECT_EQ(op->tmp_size, 960 + 1440);
    expect_fields(TRANSPOSE_CMD_LIST, op->cmd, 0, {{"data_addr", 0x10000100}, {"out_addr", 0x100083C0}});
    expect_fields(DS_CONV2D_CMD_LIST, op->cmd, 7, {{"data_addr", 0x100083C0}, {"out_addr", 0x10008000}});
    expect_fields(TRANSPOSE_CMD_LIST, op->cmd, 21, {{"data_addr", 0x10008000}, {"out_addr", 0x40002000}});

    auto* multiplied = depthwise("dm", {1, 8, 8, 1}, {3, 3, 1, 4});
    compile(*multiplied, IoType::SeparateOut);
    expect_fields(DS_CONV2D_CMD_LIST, multiplied->cmd, 0, {{"data_addr", 0x10000100}, {"out_addr", 0x10008000}});
    expect_fields(TRANSPOSE_CMD_LIST, multiplied->cmd, 14, {{"data_addr", 0x10008000}, {"out_addr", 0x40002000}});
}

TEST_F(DepthwiseTest, OneChannelNeedsNoInputTranspose) {
    auto* single = depthwise("one", {1, 8, 8, 1}, {3, 3, 1, 1});
    compile(*single);
    EXPECT_EQ(single->cmd_type, std::vector<std::string>{"ds_conv2d"});
    EXPECT_EQ(single->tmp_size, 0);
    expect_fields(DS_CONV2D_CMD_LIST, single->cmd, 0, {{"data_addr", 0x10000100}, {"out_addr", 0x10002000}});

    auto* multiplied = depthwise("four", {1, 8, 8, 1}, {3, 3, 1, 4});
    compile(*multiplied);
    EXPECT_EQ(multiplied->cmd_type, (std::vector<std::string>{"ds_conv2d", "transpose"}));
    expect_fields(DS_CONV2D_CMD_LIST, multiplied->cmd, 0, {{"data_addr", 0x10000100}, {"out_addr", 0x10008000}});
    expect_fields(TRANSPOSE_CMD_LIST, multiplied->cmd, 14,
                  {{"data_addr", 0x10008000}, {"out_addr", 0x10002000}, {"total_row", 4}, {"total_col", 36}});

    // A convolution with one input channel and no padding takes the same road.
    auto* conv_op = conv<OpsConv2D>("c", conv_attrs("VALID", {1, 1, 1, 1}), {data("x", Shape{1, 9, 9, 1}), constant("w", {5, 5, 1, 16})});
    compile(*conv_op);
    EXPECT_EQ(conv_op->cmd_type, (std::vector<std::string>{"ds_conv2d", "transpose"}));
    expect_fields(DS_CONV2D_CMD_LIST, conv_op->cmd, 0,
                  {{"channel", 1}, {"multi_channel", 16}, {"filter_height", 5}, {"out_height", 5}, {"out_width", 5}});
    EXPECT_EQ(conv_op->tmp_size, conv_op->size());
}

TEST_F(DepthwiseTest, DilationIsRefusedBeforeAnythingIsStored) {
    auto* op = depthwise("dd", {1, 12, 12, 3}, {3, 3, 3, 1}, {1, 1, 1, 1}, "VALID", std::nullopt, {1, 1, 2, 1});
    ASSERT_TRUE(op->gen_shape());
    op->update_weights(testing::encoders());
    op->acquire_tmp_size(testing::encoders());
    op->input_ops()[0]->data_addr = 0;
    op->input_ops()[1]->data_addr = 0;
    op->data_addr = 0x100;
    op->tmp_addr = 0x800;
    op->cmd_addr = 0;
    const size_t keys = op->cmd_attrs().entries().size();
    expect_error<Error>([&] { op->write_op_cmd(testing::encoders()); }, "[ERROR] dd DepthwiseConv2d dilation is not supported");
    EXPECT_EQ(op->cmd_attrs().entries().size(), keys);
    EXPECT_TRUE(op->cmd.empty());
}

}  // namespace
}  // namespace velkor::v150::layerset
