// Reduction ops: axes and the merged view, folding, FLOPs, the NPU's limits, scratch layout and
// the attributes of each pass.
#include <gtest/gtest.h>

#include "conv_fixture.h"
#include "v180/bitloom/expect_error.h"
#include "velkor/common/error.h"
#include "velkor/tf/tensor.h"
#include "velkor/v180/bitloom/data_cmd.h"
#include "velkor/v180/bitloom/reduce_cmd.h"

namespace velkor::v150::layerset {
namespace {

using Ints = std::vector<int64_t>;
using v180::bitloom::expect_error;

AttrMap reduce_node(std::optional<bool> keep_dims) {
    AttrMap attrs;
    if (keep_dims) attrs["keep_dims"].set_b(*keep_dims);
    return attrs;
}

class ReduceTest : public ConvTest {
protected:
    template <class T = OpsSum>
    T* reduce(std::optional<Shape> data_shape, Value axes, std::optional<bool> keep_dims = false,
              std::optional<Value> data_value = std::nullopt) {
        OpsBase* in = data_value ? static_cast<OpsBase*>(arena.make<TensorOp>("x", book(), data_shape, data_value))
                                 : data("x", data_shape);
        const Shape axis_shape = axes.size() == 1 ? Shape{} : Shape{static_cast<int64_t>(axes.size())};
        TensorOp* axis = arena.make<TensorOp>("axis", book(), axis_shape, axes);
        T* op = conv<T>("r", reduce_node(keep_dims), {in, axis});
        op->format = Format::Int16;
        op->scale = 0.25;
        return op;
    }
};

TEST_F(ReduceTest, ClassesFixTheirIdentity) {
    for (const auto& [op, type] : {std::pair<OpsBase*, const char*>{arena.make<OpsSum>("s", AttrMap{}, book()), "Sum"},
                                   {arena.make<OpsMean>("m", AttrMap{}, book()), "Mean"}}) {
        EXPECT_EQ(op->type(), type);
        EXPECT_EQ(op->input_num(), 2);
        EXPECT_EQ(op->device(), Device::Npu);
        EXPECT_EQ(op->cmd_op, CmdKind::Reduce);
        EXPECT_EQ(op->get_weights_num(), 0);
        EXPECT_EQ(arena.adopt(OpsFactory::get_op_by_type(type)("y", AttrMap{}, book()))->type(), type);
    }
}

TEST_F(ReduceTest, ShapesAndMergedViews) {
    const struct {
        Value axes;
        bool keep_dims;
        Shape shape;
        int64_t size;
        Shape reduce_shape;
        Ints reduce_indices;
    } cases[] = {
        {{1, 2}, false, {2, 5}, 20, {2, 12, 5}, {1}},
        {{1, 2}, true, {2, 1, 1, 5}, 20, {2, 12, 5}, {1}},
        {{3}, false, {2, 3, 4}, 48, {2, 3, 4, 5, 1}, {3}},
        {{-1}, true, {2, 3, 4, 1}, 48, {2, 3, 4, 5, 1}, {3}},
        {{0}, false, {3, 4, 5}, 120, {2, 60}, {0}},
        {{0, 1}, false, {4, 5}, 40, {6, 20}, {0}},
        {{2, 3}, false, {2, 3}, 12, {2, 3, 20, 1}, {2}},
        {{-2, -1}, false, {2, 3}, 12, {2, 3, 20, 1}, {2}},
        {{1, 2, 3}, false, {2}, 4, {2, 60, 1}, {1}},
        {{0, 1, 2, 3}, false, {}, 2, {120, 1}, {0}},
        {{0, 1, 2, 3}, true, {1, 1, 1, 1}, 2, {120, 1}, {0}},
        {{1, 3}, false, {2, 4}, 16, {2, 3, 4, 5, 1}, {3, 1}},
        {{0, 2}, false, {3, 5}, 30, {2, 3, 4, 5}, {2, 0}},
        {{0, 3}, false, {3, 4}, 24, {2, 12, 5, 1}, {2, 0}},
        {{0, 1, 3}, false, {4}, 8, {6, 4, 5, 1}, {2, 0}},
        // Axes are settled before anything uses them: wrapped, sorted, each once.
        {{3, 1}, false, {2, 4}, 16, {2, 3, 4, 5, 1}, {3, 1}},
        {{2, -2, 2}, false, {2, 3, 5}, 60, {2, 3, 4, 5}, {2}},
        // No axes reduce nothing, as in TensorFlow.
        {{}, true, {2, 3, 4, 5}, 240, {2, 3, 4, 5}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << shape_text(c.shape));
        OpsSum* op = reduce({{2, 3, 4, 5}}, c.axes, c.keep_dims);
        ASSERT_TRUE(op->gen_shape());
        EXPECT_EQ(*op->shape(), c.shape);
        EXPECT_EQ(op->size(), c.size);
        EXPECT_EQ(op->reduce_shape(), c.reduce_shape);
        EXPECT_EQ(op->reduce_indices(), c.reduce_indices);
    }
    // A 0-d axis constant on [2, 3, 4]; a 1-D input reduced to a scalar.
    OpsSum* scalar_axis = reduce({{2, 3, 4}}, {1});
    ASSERT_TRUE(scalar_axis->gen_shape());
    EXPECT_EQ(*scalar_axis->shape(), (Shape{2, 4}));
    EXPECT_EQ(scalar_axis->reduce_shape(), (Shape{2, 3, 4}));
    for (const bool keep : {false, true}) {
        OpsMean* vector = reduce<OpsMean>({{7}}, {0}, keep);
        ASSERT_TRUE(vector->gen_shape());
        EXPECT_EQ(*vector->shape(), keep ? Shape{1} : Shape{});
        EXPECT_EQ(vector->reduce_shape(), (Shape{7, 1}));
    }
}

TEST_F(ReduceTest, ShapeRefusals) {
    OpsSum* waiting = reduce(std::nullopt, {1});
    EXPECT_FALSE(waiting->gen_shape());
    EXPECT_FALSE(waiting->shape());

    expect_error<Error>([&] { reduce({{1, 2, 3, 4, 5}}, {1})->gen_shape(); },
                        "[ERROR] r Reduce shape [1, 2, 3, 4, 5] error, dim num greater than 4 is not supported");
    expect_error<Error>([&] { reduce({{2, 3}}, {2})->gen_shape(); },
                        "[ERROR] r Reduce axis 2 is out of range for input shape [2, 3]");
    expect_error<Error>([&] { reduce({{2, 3}}, {-3})->gen_shape(); },
                        "[ERROR] r Reduce axis -3 is out of range for input shape [2, 3]");
    OpsSum* runtime_axis = reduce({{2, 3}}, {1});
    runtime_axis->input_ops()[1] = data("axis_in", Shape{1});
    expect_error<Error>([&] { runtime_axis->gen_shape(); }, "[ERROR] r Reduce input_ops[1] error!");
    OpsSum* one_input = reduce({{2, 3}}, {1});
    one_input->input_ops().pop_back();
    expect_error<Error>([&] { one_input->gen_shape(); }, "[ERROR] r Reduce input_ops error!");

    // Without keep_dims the reduced axes are removed.
    OpsSum* plain = reduce({{2, 3}}, {1}, std::nullopt);
    ASSERT_TRUE(plain->gen_shape());
    EXPECT_EQ(*plain->shape(), (Shape{2}));
}

TEST_F(ReduceTest, LimitsOfTheCommandsAreRefusedWhileShaping) {
    struct Case {
        bool mean;
        Shape shape;
        Value axes;
        std::string message;
    };
    const Case cases[] = {
        {false, {2, 0, 3}, {1}, "[ERROR] r (Sum): input shape [2, 0, 3] has a dimension of length 0; a reduction over "
                                "no elements is not supported"},
        {true, {1, 2049}, {1}, "[ERROR] r (Mean): the mean over 2049 elements divides by a number half precision does "
                               "not hold exactly (2048)"},
        {true, {3, 4097, 2}, {1}, "[ERROR] r (Mean): the mean over 4097 elements divides by a number half precision "
                                  "does not hold exactly (4096)"},
        {false, {10, 4097}, {1}, "[ERROR] r (Sum): Reduce channel num 4097 is not supported"},
        {false, {4096, 3}, {1}, "[ERROR] r (Sum): Reduce height num 1 or width num 4096 is not supported"},
        {false, {4097}, {0}, "[ERROR] r (Sum): Reduce num 4097 is not supported"},
    };
    for (const Case& c : cases) {
        if (c.mean)
            expect_error<Error>([&] { reduce<OpsMean>(c.shape, c.axes)->gen_shape(); }, c.message);
        else
            expect_error<Error>([&] { reduce<OpsSum>(c.shape, c.axes)->gen_shape(); }, c.message);
    }
    // Exact divisors pass: 2048, and the even 4096.
    EXPECT_TRUE(reduce<OpsMean>({{1, 2048}}, {1})->gen_shape());
    EXPECT_TRUE(reduce<OpsMean>({{1, 4096}}, {1})->gen_shape());
    // A constant input is folded, whatever the commands could do.
    EXPECT_TRUE(reduce<OpsMean>({{1, 2049}}, {1}, false, Value(2049, 1.0))->gen_shape());
}

TEST_F(ReduceTest, ConstantInputsFoldWithTheKernels) {
    const Value data_value = {1, 2, 3, 4, 5, 6};
    for (const bool keep : {false, true}) {
        OpsSum* sum = reduce({{2, 3}}, {1}, keep, data_value);
        ASSERT_TRUE(sum->gen_shape());
        sum->prepare_content();
        EXPECT_EQ(*sum->value(), (Value{6, 15}));
        EXPECT_EQ(*sum->shape(), keep ? (Shape{2, 1}) : (Shape{2}));
        EXPECT_TRUE(sum->is_content_prepared());
        EXPECT_TRUE(sum->is_resident());
    }
    OpsMean* mean = reduce<OpsMean>({{2, 3}}, {0, 1}, false, data_value);
    ASSERT_TRUE(mean->gen_shape());
    mean->prepare_content();
    EXPECT_EQ(*mean->value(), (Value{3.5}));
    OpsSum* last = reduce({{2, 3}}, {-1, 1}, false, data_value);  // one axis named twice
    ASSERT_TRUE(last->gen_shape());
    last->prepare_content();
    EXPECT_EQ(*last->value(), (Value{6, 15}));
    OpsSum* none = reduce({{2, 3}}, {}, false, data_value);
    ASSERT_TRUE(none->gen_shape());
    none->prepare_content();
    EXPECT_EQ(*none->value(), data_value);

    OpsSum* runtime = reduce({{2, 3}}, {1});
    ASSERT_TRUE(runtime->gen_shape());
    runtime->prepare_content();
    EXPECT_FALSE(runtime->value());
    EXPECT_FALSE(runtime->is_content_prepared());

    const tf::Tensor row = tf::Tensor::from_doubles(tf::DT_FLOAT, {3}, {0, 3, 1});
    EXPECT_EQ(OpsReduceBase::calc_reduce(row, {0}, "Any").to_doubles(), (Value{3}));
    EXPECT_EQ(OpsReduceBase::calc_reduce(row, {0}, "All").to_doubles(), (Value{0}));
    EXPECT_EQ(OpsReduceBase::calc_reduce(row, {0}, "Prod").to_doubles(), (Value{0}));
    expect_error<Bug>([&] { OpsReduceBase::calc_reduce(row, {0}, "Median"); }, "[BUG] Reduce OP type error: Median");
}

TEST_F(ReduceTest, FlopsCountTheSettledAxes) {
    OpsSum* sum = reduce({{2, 3, 4}}, {2, -2, 2});
    OpsMean* mean = reduce<OpsMean>({{2, 3, 4}}, {1, 2});
    ASSERT_TRUE(sum->gen_shape());
    ASSERT_TRUE(mean->gen_shape());
    // Axis 2: 3 x 2 x 3 = 18; then axis 1 of [2, 3]: 2 x 2 = 4.
    EXPECT_EQ(sum->get_flops(), 22);
    EXPECT_EQ(mean->get_flops(), 22);
}

// Where the op puts each pass: two passes over [2, 3, 4, 5] reduced over axes 0 and 2.
TEST_F(ReduceTest, PassesChainThroughTheScratchBlock) {
    OpsMean* op = reduce<OpsMean>({{2, 3, 4, 5}}, {0, 2});
    ASSERT_TRUE(op->gen_shape());
    const std::vector<ReducePass> passes = op->reduce_passes();
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_EQ(passes[0].data_shape, (Shape{2, 3, 4, 5}));
    EXPECT_EQ(passes[0].axis, 2);
    EXPECT_EQ(passes[1].data_shape, (Shape{2, 3, 1, 5}));
    EXPECT_EQ(passes[1].axis, 0);
    // The input is read in its own format, the output written in the op's, binary16 between.
    EXPECT_EQ(passes[0].data_side, op->input_ops()[0]);
    EXPECT_EQ(passes[0].out_side, nullptr);
    EXPECT_EQ(passes[1].data_side, nullptr);
    EXPECT_EQ(passes[1].out_side, op);

    // Both passes are width reductions (no scratch of their own); only pass 0's 30 binary16
    // results are kept.
    op->acquire_tmp_size(EncoderContext{});
    EXPECT_EQ(op->tmp_size, 60);
    op->input_ops()[0]->data_addr = 0x100;
    op->set_io_type(IoType::SeparateOut);
    op->data_addr = 0x40;
    op->cmd_addr = 0x200;
    op->tmp_addr = 0x800;
    op->write_op_cmd(EncoderContext{});
    using v180::bitloom::REDUCE_CMD_LIST;
    // Each pass: one slice of channels.
    ASSERT_EQ(op->cmd_type.size(), 2u);
    const auto& words = op->cmd;
    EXPECT_EQ(cmd_field(REDUCE_CMD_LIST, words, 0, "data_addr"), 0x10000100u);  // the input, "out" -> DATA
    EXPECT_EQ(cmd_field(REDUCE_CMD_LIST, words, 0, "out_addr"), 0x10000800u);
    EXPECT_EQ(cmd_field(REDUCE_CMD_LIST, words, 0, "in_format"), 1u);
    EXPECT_EQ(cmd_field(REDUCE_CMD_LIST, words, 0, "out_format"), 0u);
    EXPECT_EQ(cmd_field(REDUCE_CMD_LIST, words, 0, "para"), 0x4400u);  // 4.0
    EXPECT_EQ(words[13], 0x3F800000u);                                   // binary16 out: scale 1.0
    EXPECT_EQ(words[14], 0x3F000000u);                                   // the input's 0.5
    EXPECT_EQ(cmd_field(REDUCE_CMD_LIST, words, 0, "next_cmd_addr"), 0x20000200u + 68);
    EXPECT_EQ(cmd_field(REDUCE_CMD_LIST, words, 17, "data_addr"), 0x10000800u);
    EXPECT_EQ(cmd_field(REDUCE_CMD_LIST, words, 17, "out_addr"), 0x40000040u);  // separate_out -> DATA_OUT
    EXPECT_EQ(cmd_field(REDUCE_CMD_LIST, words, 17, "in_format"), 0u);
    EXPECT_EQ(cmd_field(REDUCE_CMD_LIST, words, 17, "out_format"), 2u);
    EXPECT_EQ(cmd_field(REDUCE_CMD_LIST, words, 17, "para"), 0x4000u);  // 2.0
    EXPECT_EQ(cmd_field(REDUCE_CMD_LIST, words, 17, "clr_cache"), 1u);  // each pass is its own request
    EXPECT_EQ(cmd_field(REDUCE_CMD_LIST, words, 17, "next_cmd_addr"), 0x20000200u + 136);
    EXPECT_EQ(words[17 + 13], 0x40800000u);  // 4: the reciprocal of the op's step 0.25
    EXPECT_EQ(words[17 + 14], 0x3F800000u);
}

TEST_F(ReduceTest, ChannelPassesReserveTheirPartialResults) {
    // [3, 200] over both axes: pass 0 reduces 200 channels at 3 positions through 4 partial
    // results each (24 bytes), keeps its 3 results (6 bytes); pass 1 reduces those 3 at once.
    OpsSum* op = reduce({{3, 200}}, {0, 1}, true);
    ASSERT_TRUE(op->gen_shape());
    EXPECT_EQ(op->reduce_shape(), (Shape{600, 1}));
    // One merged run: a single all-element pass over 600 values, 10 partial results.
    op->acquire_tmp_size(EncoderContext{});
    EXPECT_EQ(op->tmp_size, 20);

    OpsSum* two = reduce({{3, 200, 2}}, {1});
    ASSERT_TRUE(two->gen_shape());
    two->acquire_tmp_size(EncoderContext{});
    EXPECT_EQ(two->tmp_size, 0);  // a width reduction

    OpsSum* chain = reduce({{3, 4, 200}}, {0, 2});
    ASSERT_TRUE(chain->gen_shape());
    // Pass 0: channels, 12 positions x 4 slices x 2 bytes = 96, then 12 results (24 bytes);
    // pass 1: a width reduction of [3, 4, 1], no scratch.
    chain->acquire_tmp_size(EncoderContext{});
    EXPECT_EQ(chain->tmp_size, 96 + 24);
    chain->tmp_addr = 0x1000;
    chain->cmd_addr = 0;
    chain->data_addr = 0;
    chain->input_ops()[0]->data_addr = 0;
    chain->write_op_cmd(EncoderContext{});
    ASSERT_EQ(chain->cmd_type.size(), 5u + 1u);
    using v180::bitloom::REDUCE_CMD_LIST;
    EXPECT_EQ(cmd_field(REDUCE_CMD_LIST, chain->cmd, 4 * 17, "out_addr"), 0x10001000u + 96);
    EXPECT_EQ(cmd_field(REDUCE_CMD_LIST, chain->cmd, 5 * 17, "data_addr"), 0x10001000u + 96);
    EXPECT_EQ(cmd_field(REDUCE_CMD_LIST, chain->cmd, 5 * 17, "next_cmd_addr"), 0x20000000u + 6 * 68);
}

TEST_F(ReduceTest, NothingReducedIsACopyAndFoldedOpsEmitNothing) {
    OpsSum* none = reduce({{2, 3}}, {});
    ASSERT_TRUE(none->gen_shape());
    none->acquire_tmp_size(EncoderContext{});
    EXPECT_EQ(none->tmp_size, 0);
    none->cmd_addr = none->data_addr = none->input_ops()[0]->data_addr = 0;
    none->write_op_cmd(EncoderContext{});
    ASSERT_EQ(none->cmd_type.size(), 1u);
    EXPECT_EQ(cmd_field(v180::bitloom::COPY_CMD_LIST, none->cmd, 0, "proc_type"), 2u);

    OpsSum* folded = reduce({{2, 3}}, {1}, false, Value{1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(folded->gen_shape());
    folded->prepare_content();
    folded->acquire_tmp_size(EncoderContext{});
    folded->write_op_cmd(EncoderContext{});
    EXPECT_TRUE(folded->cmd.empty());

    // Integer data need their scale.
    OpsSum* unscaled = reduce({{2, 3}}, {1});
    unscaled->scale.reset();
    ASSERT_TRUE(unscaled->gen_shape());
    unscaled->acquire_tmp_size(EncoderContext{});
    EXPECT_THROW(unscaled->write_op_cmd(EncoderContext{}), Error);
}

}  // namespace
}  // namespace velkor::v150::layerset
