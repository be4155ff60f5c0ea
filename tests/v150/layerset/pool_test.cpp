// Pooling ops: attributes, the supported window, output shape, folding, FLOPs and the command
// attributes of each encoding.
#include <gtest/gtest.h>

#include "conv_fixture.h"
#include "v180/bitloom/expect_error.h"
#include "velkor/common/error.h"
#include "velkor/v180/bitloom/data_cmd.h"
#include "velkor/v180/bitloom/reduce_cmd.h"

namespace velkor::v150::layerset {
namespace {

using Ints = std::vector<int64_t>;
using v180::bitloom::expect_error;

AttrMap pool_node(const std::string& padding, const Ints& ksize, const Ints& strides,
                  const std::string& data_format = "NHWC") {
    AttrMap attrs;
    attrs["padding"].set_s(padding);
    for (int64_t k : ksize) attrs["ksize"].mutable_list()->add_i(k);
    for (int64_t s : strides) attrs["strides"].mutable_list()->add_i(s);
    attrs["data_format"].set_s(data_format);
    return attrs;
}

class PoolTest : public ConvTest {
protected:
    template <class T = OpsMaxPool>
    T* pool(std::optional<Shape> in_shape, const Ints& window, const std::string& padding = "VALID",
            std::optional<Ints> strides = std::nullopt, const std::string& data_format = "NHWC") {
        return conv<T>("p", pool_node(padding, window, strides.value_or(window), data_format), {data("x", in_shape)});
    }
};

TEST_F(PoolTest, ClassesAndAttributes) {
    for (const char* type : {"MaxPool", "AvgPool"}) {
        OpsBase* op = arena.adopt(OpsFactory::get_op_by_type(type)("q", pool_node("SAME", {1, 2, 2, 1}, {1, 2, 2, 1}), book()));
        EXPECT_EQ(op->type(), type);
        EXPECT_EQ(op->input_num(), 1);
        EXPECT_EQ(op->device(), Device::Npu);
        EXPECT_EQ(op->cmd_op, CmdKind::Pool);
        EXPECT_FALSE(op->is_resident());
        EXPECT_EQ(op->get_weights_num(), 0);
        const auto* pool_op = dynamic_cast<const OpsPoolBase*>(op);
        ASSERT_NE(pool_op, nullptr);
        EXPECT_EQ(pool_op->padding(), "SAME");
        EXPECT_EQ(pool_op->ksize(), (Ints{1, 2, 2, 1}));
        EXPECT_EQ(pool_op->data_format(), "NHWC");
    }
}

TEST_F(PoolTest, OutputShapes) {
    const struct {
        Shape in;
        Ints window;
        const char* padding;
        Shape out;
    } cases[] = {
        {{1, 224, 224, 64}, {1, 2, 2, 1}, "VALID", {1, 112, 112, 64}},
        {{1, 224, 224, 64}, {1, 2, 2, 1}, "SAME", {1, 112, 112, 64}},
        {{2, 30, 45, 3}, {1, 15, 15, 1}, "VALID", {2, 2, 3, 3}},
        {{1, 4, 6, 8}, {1, 1, 1, 1}, "SAME", {1, 4, 6, 8}},
        {{1, 6, 4, 2}, {1, 3, 1, 1}, "SAME", {1, 2, 4, 2}},
    };
    for (const auto& c : cases) {
        OpsMaxPool* op = pool(c.in, c.window, c.padding);
        ASSERT_TRUE(op->gen_shape()) << shape_text(c.in);
        EXPECT_EQ(*op->shape(), c.out);
        EXPECT_EQ(op->size(), get_shape_num(c.out));  // int8 elements
        EXPECT_EQ(op->pad_top() + op->pad_bottom() + op->pad_left() + op->pad_right(), 0);
    }
    OpsAvgPool* op = pool<OpsAvgPool>(Shape{1, 224, 224, 64}, {1, 2, 2, 1});
    ASSERT_TRUE(op->gen_shape());
    EXPECT_EQ(op->extra_info(), "b'NHWC', strides: [1, 2, 2, 1], k_size: [1, 2, 2, 1], b'VALID'");
    EXPECT_EQ(op->size(), 802816);
    // FLOPs: every output element over its window.
    EXPECT_EQ(op->get_flops(), 1 * 112 * 112 * 64 * 4);

    OpsMaxPool* waiting = pool(std::nullopt, {1, 2, 2, 1});
    EXPECT_FALSE(waiting->gen_shape());
    EXPECT_FALSE(waiting->shape());
}

TEST_F(PoolTest, Refusals) {
    const struct {
        Shape in;
        Ints window;
        std::optional<Ints> strides;
        const char* padding;
        const char* data_format;
        std::string message;
    } cases[] = {
        {{1, 32, 32, 8}, {1, 16, 16, 1}, {}, "VALID", "NHWC", "[ERROR] p ksize must in range [1, 15]"},
        {{1, 32, 32, 8}, {1, 0, 2, 1}, {}, "VALID", "NHWC", "[ERROR] p ksize must in range [1, 15]"},
        {{1, 9, 9, 8}, {1, 3, 3, 1}, Ints{1, 2, 2, 1}, "VALID", "NHWC",
         "[ERROR] p ksize is not equal to strides: ksize [1, 3, 3, 1], strides [1, 2, 2, 1]; the pool command steps by "
         "its window: cut the graph before the pool (OUTPUT_OPS) and pool on the host"},
        {{1, 8, 8, 6}, {1, 2, 2, 2}, {}, "VALID", "NHWC",
         "[ERROR] p (MaxPool): ksize [1, 2, 2, 2] pools over the batch or channel dimension; only height and width "
         "can be pooled"},
        {{2, 8, 8, 6}, {2, 2, 2, 1}, {}, "VALID", "NHWC",
         "[ERROR] p (MaxPool): ksize [2, 2, 2, 1] pools over the batch or channel dimension; only height and width "
         "can be pooled"},
        {{1, 7, 7, 8}, {1, 2, 2, 1}, {}, "VALID", "NHWC",
         "[ERROR] p (MaxPool): pool input shape [1, 7, 7, 8] ksize [1, 2, 2, 1] not supported, input h/w must be "
         "divisible by ksize"},
        {{1, 8, 7, 8}, {1, 2, 2, 1}, {}, "SAME", "NHWC",
         "[ERROR] p (MaxPool): pool input shape [1, 8, 7, 8] ksize [1, 2, 2, 1] not supported, input h/w must be "
         "divisible by ksize"},
        {{1, 8, 8, 8}, {1, 2, 2, 1}, {}, "VALID", "NCHW", "[ERROR] p Pool input0 shape error"},
        {{8, 8, 8}, {1, 2, 2, 1}, {}, "VALID", "NHWC",
         "[ERROR] p Pool input0 shape error: its data have shape [8, 8, 8] where [N, H, W, C] is expected; INPUT_OPS "
         "sets the shapes of the model's inputs"},
        {{1, 8, 8, 8}, {1, 2, 2, 1}, {}, "EXPLICIT", "NHWC", "[ERROR] p Pool padding not supported"},
        {{1, 8, 8}, {1, 2, 2}, {}, "VALID", "NHWC",
         "[ERROR] p Pool input0 shape error: its data have shape [1, 8, 8] where [N, H, W, C] is expected; INPUT_OPS "
         "sets the shapes of the model's inputs"},
        {{1, 8, 8, 8}, {1, 2, 2}, {}, "VALID", "NHWC", "[ERROR] p ksize [1, 2, 2] and strides [1, 2, 2] must have 4 entries"},
    };
    for (const auto& c : cases)
        expect_error<Error>([&] { pool(c.in, c.window, c.padding, c.strides, c.data_format)->gen_shape(); }, c.message);

    OpsMaxPool* two = pool(Shape{1, 8, 8, 8}, {1, 2, 2, 1});
    two->input_ops().push_back(data("y", Shape{1, 8, 8, 8}));
    expect_error<Error>([&] { two->gen_shape(); }, "[ERROR] p Pool input num error");
}

TEST_F(PoolTest, ConstantInputsFoldWithTheKernels) {
    const Value x = {1, 5, 2, 0, 3, 4, 8, 6};  // [1, 2, 4, 1]
    TensorOp* constant = arena.make<TensorOp>("c", book(), Shape{1, 2, 4, 1}, x);
    auto* max = conv<OpsMaxPool>("m", pool_node("VALID", {1, 2, 2, 1}, {1, 2, 2, 1}), {constant});
    auto* avg = conv<OpsAvgPool>("a", pool_node("SAME", {1, 2, 2, 1}, {1, 2, 2, 1}), {constant});
    for (OpsPoolBase* op : std::initializer_list<OpsPoolBase*>{max, avg}) {
        ASSERT_TRUE(op->gen_shape());
        op->prepare_content();
        EXPECT_TRUE(op->is_content_prepared());
        op->write_op_cmd(EncoderContext{});
        EXPECT_TRUE(op->cmd.empty());
    }
    EXPECT_EQ(*max->value(), (Value{5, 8}));
    EXPECT_EQ(*avg->value(), (Value{3.25, 4}));
    // Windows the pool command cannot take (stride 1, padding) fold all the same.
    auto* valid = conv<OpsAvgPool>("v", pool_node("VALID", {1, 2, 2, 1}, {1, 1, 1, 1}), {constant});
    auto* same = conv<OpsAvgPool>("s", pool_node("SAME", {1, 2, 2, 1}, {1, 1, 1, 1}), {constant});
    for (OpsPoolBase* op : std::initializer_list<OpsPoolBase*>{valid, same}) {
        ASSERT_TRUE(op->gen_shape());
        op->prepare_content();
        EXPECT_TRUE(op->is_content_prepared());
    }
    EXPECT_EQ(*valid->shape(), (Shape{1, 1, 3, 1}));
    EXPECT_EQ(*valid->value(), (Value{3.25, 4.75, 4}));
    EXPECT_EQ(*same->shape(), (Shape{1, 2, 4, 1}));
    EXPECT_EQ(*same->value(), (Value{3.25, 4.75, 4, 3, 3.5, 6, 7, 6}));
    auto* wide = conv<OpsAvgPool>("w", pool_node("VALID", {1, 3, 2, 1}, {1, 1, 1, 1}), {constant});
    expect_error<Error>([&] { wide->gen_shape(); }, "[ERROR] w (AvgPool): ksize [1, 3, 2, 1] is larger than its input [1, 2, 4, 1]");

    OpsMaxPool* runtime = pool(Shape{1, 2, 4, 1}, {1, 2, 2, 1});
    ASSERT_TRUE(runtime->gen_shape());
    runtime->prepare_content();
    EXPECT_FALSE(runtime->is_content_prepared());
    EXPECT_FALSE(runtime->value());
}

TEST_F(PoolTest, CommandAttributes) {
    {  // 2 x 2 max pool on [2, 8, 6, 16]
        OpsMaxPool* op = pool(Shape{2, 8, 6, 16}, {1, 2, 2, 1});
        ASSERT_TRUE(op->gen_shape());
        op->input_ops()[0]->data_addr = 0x100;
        op->set_io_type(IoType::SeparateOut);
        op->data_addr = 0x40;
        op->cmd_addr = 0x200;
        const auto [kind, attrs] = op->cmd_request();
        EXPECT_EQ(kind, CmdKind::Pool);
        EXPECT_EQ(attrs.get_ints("shape"), (Shape{2, 8, 6, 16}));
        EXPECT_EQ(attrs.get_int("data_channel_bias_width"), 16);
        EXPECT_EQ(attrs.get_int("data_width_bias_width"), 6);
        EXPECT_EQ(attrs.get_int("out_channel_bias_width"), 16);
        EXPECT_EQ(attrs.get_int("out_width_bias_width"), 3);
        EXPECT_EQ(attrs.get_int("pool_height"), 2);
        EXPECT_EQ(attrs.get_int("pool_width"), 2);
        EXPECT_EQ(attrs.get_text("pool_mode"), "MaxPool");
        EXPECT_FALSE(attrs.contains("pool_h_w"));
        EXPECT_EQ(attrs.get_int("data_addr"), 0x10000100);  // "out" -> DATA
        EXPECT_EQ(attrs.get_int("out_addr"), 0x40000040);   // "separate_out" -> DATA_OUT
        EXPECT_EQ(attrs.get_int("cmd_addr"), 0x20000200);
        EXPECT_EQ(attrs.get_format("data_format"), Format::Int8);
        EXPECT_EQ(attrs.get_double("data_scale"), 0.5);
        EXPECT_EQ(attrs.get_format("out_format"), Format::Int8);
        EXPECT_EQ(attrs.get_double("out_scale"), 1.0);
    }
    {  // a 1 x 1 max pool is a copy; entries 0 and 3 of the window play no part
        OpsMaxPool* op = pool(Shape{1, 4, 6, 8}, {1, 1, 1, 1});
        ASSERT_TRUE(op->gen_shape());
        const auto [kind, attrs] = op->cmd_request();
        EXPECT_EQ(kind, CmdKind::Copy);
        EXPECT_EQ(op->cmd_op, CmdKind::Pool);
        EXPECT_EQ(attrs.get_ints("shape"), (Shape{1, 24, 8}));
        EXPECT_EQ(attrs.get_int("data_channel_bias_width"), 8);
        EXPECT_EQ(attrs.get_int("out_channel_bias_width"), 8);
        EXPECT_EQ(attrs.get_int("data_width_bias_width"), 1);
        EXPECT_EQ(attrs.get_int("out_width_bias_width"), 1);
        EXPECT_FALSE(attrs.contains("pool_mode"));
        // The copy runs as it stands.
        op->cmd_addr = op->data_addr = op->input_ops()[0]->data_addr = 0;
        op->write_op_cmd(EncoderContext{});
        EXPECT_EQ(op->cmd_type.size(), 1u);
    }
    {  // a 1 x 2 window is a pool
        OpsMaxPool* op = pool(Shape{1, 4, 6, 8}, {1, 1, 2, 1});
        ASSERT_TRUE(op->gen_shape());
        const auto [kind, attrs] = op->cmd_request();
        EXPECT_EQ(kind, CmdKind::Pool);
        EXPECT_EQ(attrs.get_int("pool_height"), 1);
        EXPECT_EQ(attrs.get_int("pool_width"), 2);
    }
    // An average pool carries the window's area, never a copy.
    const struct {
        Ints window;
        int64_t pool_h_w;
    } areas[] = {{{1, 1, 1, 1}, 0x3C00}, {{1, 2, 2, 1}, 0x4400}, {{1, 2, 3, 1}, 0x4600}, {{1, 3, 3, 1}, 0x4880},
                 {{1, 15, 15, 1}, 0x5B08}};
    for (const auto& a : areas) {
        OpsAvgPool* op = pool<OpsAvgPool>(Shape{1, 30, 30, 4}, a.window);
        ASSERT_TRUE(op->gen_shape());
        const auto [kind, attrs] = op->cmd_request();
        EXPECT_EQ(kind, CmdKind::Pool);
        EXPECT_EQ(attrs.get_text("pool_mode"), "AvgPool");
        EXPECT_EQ(attrs.get_int("pool_h_w"), a.pool_h_w);
    }
    {  // an op that shares another's data emits nothing
        OpsAvgPool* op = pool<OpsAvgPool>(Shape{1, 4, 4, 4}, {1, 2, 2, 1});
        ASSERT_TRUE(op->gen_shape());
        op->ref_mode = RefMode::OptiValueRef;
        op->write_op_cmd(EncoderContext{});
        EXPECT_TRUE(op->cmd.empty());
    }
}

// DS_CNN_S ends in an average pool of its whole [25, 5] map.
TEST_F(PoolTest, WholeMapAveragePoolIsPastTheWindowLimit) {
    OpsAvgPool* op = pool<OpsAvgPool>(Shape{1, 25, 5, 64}, {1, 25, 5, 1}, "VALID", Ints{1, 2, 2, 1});
    // Its stride differs from its window, which is refused first.
    expect_error<Error>([&] { op->gen_shape(); },
                        "[ERROR] p ksize is not equal to strides: ksize [1, 25, 5, 1], strides [1, 2, 2, 1]; the pool "
                        "command steps by its window: cut the graph before the pool (OUTPUT_OPS) and pool on the host");
    OpsAvgPool* same = pool<OpsAvgPool>(Shape{1, 25, 5, 64}, {1, 25, 5, 1});
    expect_error<Error>([&] { same->gen_shape(); }, "[ERROR] p ksize must in range [1, 15]");
}

}  // namespace
}  // namespace velkor::v150::layerset
