// Fully-connected ops: identity, shapes and their limits, transpose flags, compile-time folding,
// weight preparation, scratch and command attributes, weight and FLOP counts.
#include <limits>

#include <gtest/gtest.h>

#include "conv_fixture.h"
#include "support/encoders.h"
#include "v180/bitloom/expect_error.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v180/bitloom/data_cmd.h"
#include "velkor/v180/bitloom/matmul_cmd.h"

namespace velkor::v150::layerset {
namespace {

using Ints = std::vector<int64_t>;
using v180::bitloom::expect_error;

AttrMap flags(std::initializer_list<const char*> set) {
    AttrMap attrs;
    for (const char* name : set) attrs[name].set_b(true);
    return attrs;
}

// Addresses after memory planning, as the driver leaves them.
void place(OpsBase& op, int64_t data_addr, int64_t cmd_addr) {
    op.data_addr = data_addr;
    op.cmd_addr = cmd_addr;
}

class MatMulTest : public ConvTest {
protected:
    // data [rows, K] (run time) x a constant weight, for class T; with `bias` a constant bias.
    template <class T = OpsMatMul>
    T* product(const std::string& name, const Shape& data_shape, const Shape& weight_shape,
               std::optional<Shape> bias = std::nullopt, AttrMap attrs = {}) {
        std::vector<OpsBase*> inputs = {data(name + "_x", data_shape), constant(name + "_w", weight_shape)};
        if (bias) inputs.push_back(constant(name + "_b", *bias));
        return conv<T>(name, std::move(attrs), std::move(inputs));
    }
    static std::vector<std::string> keys(const OpsBase& op) {
        std::vector<std::string> names;
        for (const auto& [key, value] : op.cmd_attrs().entries()) names.emplace_back(key);
        return names;
    }
};

TEST_F(MatMulTest, ClassesFixTheirIdentity) {
    const struct {
        OpsBase* op;
        const char* type;
        int64_t inputs;
    } cases[] = {
        {arena.make<OpsMatMul>("a", AttrMap{}, book()), "MatMul", 2},
        {arena.make<OpsBatchMatMulV2>("b", AttrMap{}, book()), "BatchMatMulV2", 2},
        {arena.make<OpsMatMulBiasAdd>("c", AttrMap{}, book()), "MatMulBiasAdd", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.op->type(), c.type);
        EXPECT_EQ(c.op->input_num(), c.inputs);
        EXPECT_EQ(c.op->device(), Device::Npu);
        EXPECT_FALSE(c.op->is_resident());
        EXPECT_TRUE(static_cast<OpsMatMulBase*>(c.op)->frozen_weight());
        auto create = OpsFactory::get_op_by_type(c.type);
        ASSERT_NE(create, nullptr);
        EXPECT_EQ(arena.adopt(create("x", AttrMap{}, book()))->type(), c.type) << "registered under its type";
    }
}

TEST_F(MatMulTest, ShapesOfTheThreeClasses) {
    const struct {
        const char* what;
        OpsMatMulBase* op;
        Shape shape;
        int64_t size;
        std::optional<Shape> data_shape;
    } cases[] = {
        {"MatMul at the batch limit", product("a", {255, 64}, {64, 10}), {255, 10}, 2550, {}},
        {"MatMul of one row", product("b", {1, 64}, {64, 10}), {1, 10}, 10, {}},
        {"BatchMatMulV2 of rank 3", product<OpsBatchMatMulV2>("c", {1, 200, 64}, {64, 10}), {1, 200, 10}, 2000, Shape{200, 64}},
        {"BatchMatMulV2 of rank 4", product<OpsBatchMatMulV2>("d", {4, 3, 5, 8}, {8, 6}), {4, 3, 5, 6}, 360, Shape{60, 8}},
        {"BatchMatMulV2 of rank 2", product<OpsBatchMatMulV2>("e", {8, 64}, {64, 10}), {8, 10}, 80, Shape{8, 64}},
        {"MatMulBiasAdd", product<OpsMatMulBiasAdd>("f", {8, 64}, {64, 10}, Shape{10}), {8, 10}, 80, {}},
        {"a constant weight turned", product("g", {2, 64}, {10, 64}, {}, flags({"transpose_b"})), {2, 10}, 20, {}},
        {"BatchMatMulV2 weight turned", product<OpsBatchMatMulV2>("h", {3, 2, 64}, {10, 64}, {}, flags({"adj_y"})), {3, 2, 10}, 60, Shape{6, 64}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.op->gen_shape());
        EXPECT_EQ(*c.op->shape(), c.shape);
        EXPECT_EQ(c.op->size(), c.size);
        EXPECT_EQ(c.op->cmd_op, v180::bitloom::CmdKind::MatMul);
        EXPECT_TRUE(c.op->frozen_weight());
        if (auto* batched = dynamic_cast<OpsBatchMatMulV2*>(c.op)) {
            EXPECT_EQ(batched->data_shape(), c.data_shape);
        }
    }
}

TEST_F(MatMulTest, RefusalsNameTheOp) {
    auto* two_inputs = conv<OpsMatMulBiasAdd>("mmb", {}, {data("x", Shape{8, 64}), constant("w", {64, 10})});
    auto* one_input = conv<OpsMatMul>("one", {}, {data("y", Shape{8, 64})});
    const struct {
        OpsBase* op;
        const char* message;
    } cases[] = {
        {product("mm", {256, 64}, {64, 10}),
         "[ERROR] MatMul input op0 batch 256 not supported,             batch should less than 256, op mm"},
        {product<OpsMatMulBiasAdd>("mmb2", {300, 64}, {64, 10}, Shape{10}),
         "[ERROR] MatMulBiasAdd input op0 batch 300 not supported,             batch should less than 256, op mmb2"},
        {product("k", {4, 64}, {32, 10}), "[ERROR] k MatMul in_channel error, 64 32"},
        {product<OpsBatchMatMulV2>("b1", {2, 128, 64}, {64, 10}),
         "[ERROR] BatchMatMul input op0 batch 256 not supported,                 batch should less than 256, op b1"},
        {product<OpsBatchMatMulV2>("b2", {300, 64}, {64, 10}),
         "[ERROR] BatchMatMul input op0 batch 300 not supported,                 batch should less than 256, op b2"},
        {product<OpsBatchMatMulV2>("b3", {2, 5, 64}, {2, 64, 10}),
         "[ERROR] BatchMatMul weight shape [2, 64, 10] not supported, op b3"},
        {two_inputs, "[ERROR] mmb MatMulBiasAdd input num of MatMul must be 3, but it's 2"},
        {one_input, "[ERROR] one MatMul input num of MatMul must be 2, but it's 1"},
        {product("r1", {64}, {64, 10}),
         "[ERROR] r1 (MatMul): its left operand r1_x has shape [64]; a matrix of rows x K is needed"},
        {product("r3", {1, 8, 64}, {64, 10}),
         "[ERROR] r3 (MatMul): its left operand r3_x has shape [1, 8, 64]; a matrix of rows x K is needed"},
        {product<OpsBatchMatMulV2>("r4", {64}, {64, 10}),
         "[ERROR] r4 (BatchMatMulV2): its left operand r4_x has shape [64]; at least a matrix of rows x K is needed"},
        {product("w1", {8, 64}, {64}),
         "[ERROR] w1 (MatMul): its right operand w1_w has shape [64]; a matrix of K x N is needed"},
        {product("ta", {64, 8}, {64, 10}, {}, flags({"transpose_a"})),
         "[ERROR] ta (MatMul): transpose_a is set on its left operand ta_x, which is computed at run time; only a "
         "compile-time constant left operand can be transposed"},
        {product<OpsBatchMatMulV2>("ax", {1, 64, 8}, {64, 10}, {}, flags({"adj_x"})),
         "[ERROR] ax (BatchMatMulV2): adj_x is set on its left operand ax_x, which is computed at run time; only a "
         "compile-time constant left operand can be transposed"},
    };
    for (const auto& c : cases) expect_error<Error>([&] { c.op->gen_shape(); }, c.message);

    // A flag on a run-time right operand is refused, never ignored.
    auto* runtime = conv<OpsMatMul>("tb", flags({"transpose_b"}), {data("x2", Shape{8, 64}), data("w2", Shape{10, 64})});
    expect_error<Error>([&] { runtime->gen_shape(); },
                        "[ERROR] tb (MatMul): transpose_b is set on its right operand w2, which is computed at run "
                        "time; only a compile-time constant right operand can be transposed");
    auto* runtime_adj = conv<OpsBatchMatMulV2>("ay", flags({"adj_y"}), {data("x3", Shape{8, 64}), data("w3", Shape{10, 64})});
    EXPECT_THROW(runtime_adj->gen_shape(), Error);
}

TEST_F(MatMulTest, ShapeWaitsForItsInputsAndMarksARuntimeWeight) {
    TensorOp* x = data("x", std::nullopt);
    auto* op = conv<OpsMatMul>("mm", {}, {x, data("w", Shape{64, 10})});
    EXPECT_FALSE(op->gen_shape());
    EXPECT_FALSE(op->cmd_op);
    EXPECT_FALSE(op->shape());
    EXPECT_TRUE(op->frozen_weight());
    x->set_shape(Shape{4, 64});
    ASSERT_TRUE(op->gen_shape());
    EXPECT_FALSE(op->frozen_weight()) << "the weight is another layer's output";
    EXPECT_EQ(*op->shape(), (Shape{4, 10}));
}

TEST_F(MatMulTest, FoldingComputesConstantProducts) {
    auto constants = [&](const std::string& name, const Shape& shape, Value value) {
        return arena.make<TensorOp>(name, book(), shape, std::move(value));
    };
    const Value a = {1, 2, 3, 4}, b = {5, 6, 7, 8};
    const struct {
        const char* what;
        OpsBase* op;
        Value value;
    } cases[] = {
        {"MatMul", conv<OpsMatMul>("m1", {}, {constants("a1", {2, 2}, a), constants("b1", {2, 2}, b)}), {19, 22, 43, 50}},
        {"with a bias per row", conv<OpsMatMulBiasAdd>("m2", {}, {constants("a2", {2, 2}, a), constants("b2", {2, 2}, b), constants("c2", {2}, {1, -1})}), {20, 21, 44, 49}},
        {"with a bias of the full shape", conv<OpsMatMulBiasAdd>("m3", {}, {constants("a3", {2, 2}, a), constants("b3", {2, 2}, b), constants("c3", {2, 2}, {1, 2, 3, 4})}), {20, 24, 46, 54}},
        {"BatchMatMulV2 of rank 3", conv<OpsBatchMatMulV2>("m4", {}, {constants("a4", {2, 1, 2}, a), constants("b4", {2, 2}, b)}), {19, 22, 43, 50}},
        {"transpose_b honoured", conv<OpsMatMul>("m5", flags({"transpose_b"}), {constants("a5", {2, 2}, a), constants("b5", {2, 2}, b)}), {17, 23, 39, 53}},
        {"transpose_a honoured", conv<OpsMatMul>("m6", flags({"transpose_a"}), {constants("a6", {2, 2}, a), constants("b6", {2, 2}, b)}), {26, 30, 38, 44}},
        {"adj_x and adj_y honoured", conv<OpsBatchMatMulV2>("m7", flags({"adj_x", "adj_y"}), {constants("a7", {1, 2, 2}, a), constants("b7", {2, 2}, b)}), {23, 31, 34, 46}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.op->gen_shape());
        c.op->prepare_content();
        EXPECT_TRUE(c.op->is_content_prepared());
        EXPECT_TRUE(c.op->is_resident());
        EXPECT_EQ(*c.op->value(), c.value);
        EXPECT_EQ(c.op->size(), 4) << "four int8 elements";
        // A folded op emits no command.
        c.op->write_op_cmd(testing::encoders());
        EXPECT_TRUE(c.op->cmd.empty());
        EXPECT_TRUE(c.op->cmd_attrs().empty());
    }
    EXPECT_EQ(*cases[0].op->hard_value(), (HardValue{0x4CC0, 0x4D80, 0x5160, 0x5240})) << "exact in half precision";

    // The product is formed in double precision; only the result becomes half precision.
    const double tenth = static_cast<float>(0.1);
    auto* small = conv<OpsMatMul>("s", {}, {constants("sa", {1, 1}, {tenth}), constants("sb", {1, 1}, {tenth})});
    ASSERT_TRUE(small->gen_shape());
    small->prepare_content();
    EXPECT_EQ(small->value()->at(0), tenth * tenth);

    // Not every operand known: nothing changes.
    auto* usual = product("u", {2, 2}, {2, 2});
    auto* no_bias = conv<OpsMatMulBiasAdd>("nb", {}, {constants("na", {2, 2}, a), constants("nw", {2, 2}, b), data("nc", Shape{2})});
    for (OpsBase* op : {static_cast<OpsBase*>(usual), static_cast<OpsBase*>(no_bias)}) {
        ASSERT_TRUE(op->gen_shape());
        op->prepare_content();
        EXPECT_FALSE(op->is_content_prepared());
        EXPECT_FALSE(op->value());
    }

    // A value shorter than its shape: the kernel's error, and the op as it was.
    auto* short_value = conv<OpsMatMul>("sv", {}, {constants("va", {2, 2}, {1, 2, 3}), constants("vb", {2, 2}, b)});
    ASSERT_TRUE(short_value->gen_shape());
    EXPECT_ANY_THROW(short_value->prepare_content());
    EXPECT_FALSE(short_value->is_content_prepared());
    EXPECT_FALSE(short_value->value());
}

TEST_F(MatMulTest, FrozenWeightIsLaidOutOnceInBlockOrder) {
    Config cfg;
    cfg.set("MAC_ROW_UNIT", "2");
    cfg.set("MAC_COL_UNIT_16BIT", "2");
    ConfigScope scope(cfg);
    // Weight 3 x 3 counting 0..8 (int8 at scale 0.5), bias 0, 1, 2.
    auto* op = product<OpsMatMulBiasAdd>("fc", {4, 3}, {3, 3}, Shape{3});
    OpsBase* weight = op->input_ops()[1];
    OpsBase* bias = op->input_ops()[2];
    ASSERT_TRUE(op->gen_shape());
    op->update_weights(testing::encoders());
    EXPECT_EQ(keys(*op), (std::vector<std::string>{"bias_value", "data_shape", "weight_shape", "weight_layout",
                                                    "out_shape", "data_format", "weight_format", "out_format",
                                                    "bias_format", "data_scale", "weight_scale", "out_scale",
                                                    "bias_scale", "compress_enable"}))
        << "no weight_value once the image is made";
    const CmdAttrs& attrs = op->cmd_attrs();
    EXPECT_EQ(attrs.get_doubles("bias_value"), (Value{0, 1, 2}));
    EXPECT_EQ(attrs.get_ints("data_shape"), (Ints{4, 3}));
    EXPECT_EQ(attrs.get_ints("weight_shape"), (Ints{3, 3}));
    EXPECT_EQ(attrs.get_text("weight_layout"), "IO");
    EXPECT_EQ(attrs.get_ints("out_shape"), (Ints{4, 3}));
    EXPECT_FALSE(attrs.get_bool("compress_enable"));
    EXPECT_TRUE(weight->weights_processed());
    EXPECT_TRUE(bias->weights_processed());
    EXPECT_EQ(*weight->hard_value(), (HardValue{0, 2, 6, 8, 0, 2, 4, 10, 4, 12, 14, 16})) << "int8 codes of scale 0.5";
    EXPECT_EQ(weight->size(), 12) << "one byte per int8 entry";
    EXPECT_EQ(*bias->value(), Value{}) << "the bias lies inside the weight's image now";
    EXPECT_EQ(bias->size(), 0);

    // A second op on the same weight and bias takes the image as it stands, bias and all.
    auto* again = conv<OpsMatMulBiasAdd>("fc2", {}, {data("fc2_x", Shape{1, 3}), weight, bias});
    ASSERT_TRUE(again->gen_shape());
    again->update_weights(testing::encoders());
    EXPECT_EQ(*weight->hard_value(), (HardValue{0, 2, 6, 8, 0, 2, 4, 10, 4, 12, 14, 16})) << "laid out once";
    EXPECT_EQ(again->cmd_attrs().get_doubles("bias_value"), (Value{0, 1, 2}));
    EXPECT_EQ(again->cmd_attrs().get_ints("data_shape"), (Ints{1, 3}));

    // Sharing with another bias, or laying the weight out otherwise, is refused by name.
    auto* other_bias = conv<OpsMatMulBiasAdd>("fc3", {}, {data("fc3_x", Shape{1, 3}), weight, constant("fc3_b", {3})});
    ASSERT_TRUE(other_bias->gen_shape());
    expect_error<Error>([&] { other_bias->update_weights(testing::encoders()); },
                        "[ERROR] fc3 (MatMulBiasAdd): its weight fc_w is laid out already by fc (MatMulBiasAdd) with "
                        "bias fc_b; fully-connected ops share a weight only with the same bias");
}

TEST_F(MatMulTest, SharedWeightLaidOutAlikeOrRefused) {
    auto* first = product("a", {2, 4}, {4, 3});
    OpsBase* weight = first->input_ops()[1];
    auto* second = conv<OpsMatMul>("b", {}, {data("b_x", Shape{5, 4}), weight});
    auto* turned = conv<OpsMatMul>("c", flags({"transpose_b"}), {data("c_x", Shape{5, 3}), weight});
    for (OpsMatMulBase* op : {first, second, turned}) ASSERT_TRUE(op->gen_shape());
    first->update_weights(testing::encoders());
    second->update_weights(testing::encoders());
    EXPECT_FALSE(second->cmd_attrs().contains("weight_value")) << "it takes the first one's image";
    expect_error<Error>([&] { turned->update_weights(testing::encoders()); },
                        "[ERROR] c (MatMul): its weight a_w is laid out already by a (MatMul) with another "
                        "weight_shape; fully-connected ops share a weight only when they lay it out alike");
}

TEST_F(MatMulTest, TurnedConstantWeightIsLaidOutTurned) {
    // [2, 3] stored, read as [3, 2]: the same image as the [3, 2] matrix written out.
    auto* turned = conv<OpsMatMul>("t", flags({"transpose_b"}),
                                   {data("t_x", Shape{1, 3}), arena.make<TensorOp>("t_w", book(), Shape{2, 3}, Value{1, 2, 3, 4, 5, 6})});
    auto* plain = conv<OpsMatMul>("p", {}, {data("p_x", Shape{1, 3}), arena.make<TensorOp>("p_w", book(), Shape{3, 2}, Value{1, 4, 2, 5, 3, 6})});
    for (OpsMatMul* op : {turned, plain}) {
        ASSERT_TRUE(op->gen_shape());
        op->update_weights(testing::encoders());
    }
    EXPECT_EQ(turned->cmd_attrs().get_ints("weight_shape"), (Ints{3, 2}));
    EXPECT_EQ(*turned->input_ops()[1]->hard_value(), *plain->input_ops()[1]->hard_value());
    EXPECT_EQ(turned->get_flops(), plain->get_flops());
}

TEST_F(MatMulTest, AWeightNoCodeHoldsIsNamedInItsStoredOrder) {
    // The image reads the turned weight, where the infinity comes first; the refusal names the
    // first value as the weight is stored, and comes before the bias of the wrong count.
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    auto* op = conv<OpsMatMulBiasAdd>("t", flags({"transpose_b"}),
                                      {data("t_x", Shape{1, 3}), arena.make<TensorOp>("t_w", book(), Shape{2, 3}, Value{1, nan, 3, inf, 5, 6}),
                                       constant("t_b", {3})});
    ASSERT_TRUE(op->gen_shape());
    expect_error<Error>([&] { op->update_weights(testing::encoders()); },
                        "[ERROR] t (MatMulBiasAdd): its weight t_w holds nan at index 1, which int8 weights cannot store");
}

// A flagged constant left operand of a run-time product is turned where it is stored, matrix by
// matrix, and then reads like the turned matrix written out.
TEST_F(MatMulTest, TurnedConstantLeftOperandIsStoredTurned) {
    const struct {
        OpsMatMulBase* op;
        Shape read;
        Value stored;
    } cases[] = {
        {conv<OpsMatMul>("ta", flags({"transpose_a"}),
                         {arena.make<TensorOp>("ta_x", book(), Shape{3, 2}, Value{1, 2, 3, 4, 5, 6}), data("ta_w", Shape{3, 4})}),
         {2, 3}, {1, 3, 5, 2, 4, 6}},
        {conv<OpsBatchMatMulV2>("ax", flags({"adj_x"}),
                                {arena.make<TensorOp>("ax_x", book(), Shape{2, 2, 2}, Value{1, 2, 3, 4, 5, 6, 7, 8}),
                                 data("ax_w", Shape{2, 4})}),
         {4, 2}, {1, 3, 2, 4, 5, 7, 6, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op->name());
        ASSERT_TRUE(c.op->gen_shape());
        c.op->update_weights(testing::encoders());
        EXPECT_EQ(c.op->cmd_attrs().get_ints("data_shape"), c.read);
        EXPECT_EQ(*c.op->input_ops()[0]->value(), c.stored);
        EXPECT_FALSE(c.op->is_content_prepared());
    }
    // A constant other ops also read cannot be turned for one of them.
    TensorOp* shared = arena.make<TensorOp>("s_x", book(), Shape{3, 2}, Value{1, 2, 3, 4, 5, 6});
    auto* first = conv<OpsMatMul>("s1", flags({"transpose_a"}), {shared, data("s1_w", Shape{3, 4})});
    auto* second = conv<OpsMatMul>("s2", {}, {shared, data("s2_w", Shape{2, 4})});
    shared->set_output_ops({first, second});
    expect_error<Error>([&] { first->gen_shape(); },
                        "[ERROR] s1 (MatMul): transpose_a is set on its left operand s_x, which other ops also read; "
                        "only a constant left operand read by this op alone can be transposed");
}

TEST_F(MatMulTest, RuntimeWeightGetsLayoutKeysOnly) {
    auto* op = conv<OpsBatchMatMulV2>("bmm", {}, {data("x", Shape{2, 5, 64}), data("w", Shape{64, 10})});
    ASSERT_TRUE(op->gen_shape());
    op->update_weights(testing::encoders());
    EXPECT_EQ(keys(*op), (std::vector<std::string>{"data_shape", "weight_shape", "weight_layout", "out_shape",
                                                    "data_format", "weight_format", "out_format", "data_scale",
                                                    "weight_scale", "out_scale"}));
    EXPECT_EQ(op->cmd_attrs().get_ints("data_shape"), (Ints{10, 64}));
    EXPECT_EQ(op->cmd_attrs().get_ints("out_shape"), (Ints{10, 10}));
    EXPECT_FALSE(op->input_ops()[1]->weights_processed());
}

TEST_F(MatMulTest, OperandsTheMacArrayCannotTakeAreRefusedBeforeAnythingIsWritten) {
    auto* op = product("fc", {2, 4}, {4, 3});
    ASSERT_TRUE(op->gen_shape());
    op->input_ops()[0]->format = Format::Fp16;
    op->input_ops()[0]->scale_recorded = true;  // a record in half precision
    expect_error<Error>([&] { op->update_weights(testing::encoders()); }, "[ERROR] fc (MatMul) takes int8 or int16 elements; its data fc_x is fp16");
    EXPECT_TRUE(op->cmd_attrs().empty());
    EXPECT_FALSE(op->input_ops()[1]->weights_processed());
    op->input_ops()[0]->format = Format::Int8;
    op->input_ops()[1]->scale.reset();
    EXPECT_THROW(op->update_weights(testing::encoders()), Error) << "a weight without a scale";
}

TEST_F(MatMulTest, CompressionWithinItsLimit) {
    Config cfg;
    cfg.set("COMPRESS_ENABLE", "true");
    cfg.set("PRINT_WEIGHTS", "true");
    cfg.set("MAC_UNIT", "16");
    cfg.set("COMPRESS_MAX_WEIGHT_NUMS", "1791");
    {
        ConfigScope scope(cfg);
        auto* op = product<OpsMatMulBiasAdd>("fc", {1, 100}, {100, 10}, Shape{10});
        ASSERT_TRUE(op->gen_shape());
        expect_error<Error>([&] { op->update_weights(testing::encoders()); },
                            "[ERROR] fc MatMul weight num cannot be greater than 1791, weight h(101->112), w(10->16)");
        EXPECT_FALSE(op->input_ops()[1]->weights_compress_info()) << "refused before compressing";
    }
    cfg.set("COMPRESS_MAX_WEIGHT_NUMS", "1792");
    // Settings are read once per compile: the higher limit is a compile of its own.
    new_compile();
    ConfigScope scope(cfg);
    auto* op = product<OpsMatMulBiasAdd>("fc2", {1, 100}, {100, 10}, Shape{10});
    OpsBase* weight = op->input_ops()[1];
    ASSERT_TRUE(op->gen_shape());
    const Value weight_values = *weight->value();
    ::testing::internal::CaptureStdout();
    op->update_weights(testing::encoders());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "fc2_w: [100, 10]\n");
    CmdAttrs laid_out = op->cmd_attrs();
    laid_out.set("weight_value", weight_values);
    const Value image = v180::bitloom::update_weights(CmdKind::MatMul, laid_out, testing::encoders()).value;
    ASSERT_TRUE(weight->weights_compress_info());
    const CompressInfo& info = *weight->weights_compress_info();
    // 1010 values in the image: 64 mask words.
    EXPECT_EQ(info.mask_len, 64 * F16_SIZE);
    EXPECT_EQ(static_cast<int64_t>(weight->hard_value()->size()) * F16_SIZE, info.mask_len + info.compress_len);
    const Value restored = v180::bitloom::decompress(
        std::vector<uint16_t>(weight->hard_value()->begin(), weight->hard_value()->end()), 1010);
    ASSERT_EQ(restored.size(), image.size());
    for (size_t i = 0; i < restored.size(); ++i) EXPECT_NEAR(restored[i], image[i], 0.2) << i;

    place(*op->input_ops()[0], 0, -1);
    op->input_ops()[0]->set_io_type(IoType::In);
    weight->data_addr = 0x40;
    op->data_addr = 0x100;
    op->cmd_addr = 0;
    op->write_op_cmd(testing::encoders());
    EXPECT_EQ(op->cmd_attrs().get_int("scale"), info.scale_f16);
    EXPECT_EQ(op->cmd_attrs().get_int("bias"), info.bias_f16);
}

TEST_F(MatMulTest, CompressionSkipsExcludedWeightsByTheirOwnName) {
    Config cfg;
    cfg.set("COMPRESS_ENABLE", "true");
    cfg.set("EXCLUDE_COMPRESS_OPS", "[fc, other_w]");
    ConfigScope scope(cfg);
    auto* by_op = product("fc", {1, 4}, {4, 3});
    auto* by_weight = product("other", {1, 4}, {4, 3});
    for (OpsMatMul* op : {by_op, by_weight}) {
        ASSERT_TRUE(op->gen_shape());
        op->update_weights(testing::encoders());
    }
    EXPECT_TRUE(by_op->cmd_attrs().get_bool("compress_enable")) << "the op's name excludes nothing";
    EXPECT_TRUE(by_op->input_ops()[1]->weights_compress_info());
    EXPECT_FALSE(by_weight->cmd_attrs().get_bool("compress_enable"));
    EXPECT_FALSE(by_weight->input_ops()[1]->weights_compress_info());
}

TEST_F(MatMulTest, CommandOfAFrozenWeight) {
    auto* op = product("fc", {8, 64}, {64, 10});
    op->set_io_type(IoType::SeparateOut);
    op->input_ops()[0]->set_io_type(IoType::In);
    op->input_ops()[1]->set_io_type(IoType::ConstCache);
    ASSERT_TRUE(op->gen_shape());
    op->update_weights(testing::encoders());
    op->acquire_tmp_size(testing::encoders());
    EXPECT_EQ(op->tmp_size, 0);
    place(*op->input_ops()[0], 0x100, -1);
    place(*op->input_ops()[1], 0x40, -1);
    place(*op, 0x800, 0x80);
    op->write_op_cmd(testing::encoders());
    const CmdAttrs& attrs = op->cmd_attrs();
    EXPECT_EQ(attrs.get_int("weight_len"), 640);
    EXPECT_TRUE(attrs.get_bool("frozen_weight"));
    for (const char* key : {"scale", "bias", "tmp_addr"}) EXPECT_FALSE(attrs.contains(key)) << key;
    EXPECT_EQ(attrs.get_int("weight_addr"), 0x50000040);
    EXPECT_EQ(attrs.get_int("data_addr"), 0x30000100);
    EXPECT_EQ(attrs.get_int("out_addr"), 0x40000800);
    EXPECT_EQ(attrs.get_int("cmd_addr"), 0x20000080);
    EXPECT_EQ(op->cmd_type, std::vector<std::string>{"fc"});
    ASSERT_EQ(op->cmd.size(), 9u);
    const auto& table = v180::bitloom::MATMUL_CMD_LIST;
    EXPECT_EQ(cmd_field(table, op->cmd, 0, "batch"), 8u);
    EXPECT_EQ(cmd_field(table, op->cmd, 0, "w_total_row"), 64u);
    EXPECT_EQ(cmd_field(table, op->cmd, 0, "w_total_col"), 10u);
    EXPECT_EQ(cmd_field(table, op->cmd, 0, "weight_addr"), 0x50000040u);
    EXPECT_EQ(cmd_field(table, op->cmd, 0, "add_bias"), 0u);
}

TEST_F(MatMulTest, CommandOfARuntimeWeightCopiesItIntoScratch) {
    // 20 columns: more than one 16-column block of the default int16 tiling.
    auto* op = conv<OpsMatMul>("fc", {}, {data("x", Shape{2, 16}), data("w", Shape{16, 20})});
    ASSERT_TRUE(op->gen_shape());
    op->update_weights(testing::encoders());
    op->acquire_tmp_size(testing::encoders());
    EXPECT_EQ(op->tmp_size, 320) << "the whole operand, one byte per int8 element";
    place(*op->input_ops()[0], 0x100, -1);
    place(*op->input_ops()[1], 0x200, -1);
    place(*op, 0x800, 0x80);
    op->tmp_addr = 0x1000;
    op->write_op_cmd(testing::encoders());
    const CmdAttrs& attrs = op->cmd_attrs();
    EXPECT_FALSE(attrs.get_bool("frozen_weight"));
    EXPECT_EQ(attrs.get_int("tmp_addr"), 0x10001000);
    EXPECT_EQ(attrs.get_int("weight_addr"), 0x10000200);
    for (const char* key : {"weight_len", "scale", "bias"}) EXPECT_FALSE(attrs.contains(key)) << key;
    using v180::bitloom::COPY_INS_NUM;
    ASSERT_EQ(op->cmd.size(), static_cast<size_t>(2 * COPY_INS_NUM + 9));
    EXPECT_EQ(cmd_field(v180::bitloom::MATMUL_CMD_LIST, op->cmd, 2 * COPY_INS_NUM, "weight_addr"), 0x10001000u);
}

TEST_F(MatMulTest, WeightAndFlopCounts) {
    const struct {
        OpsBase* op;
        int64_t weights, flops;
    } cases[] = {
        {product("a", {1, 64}, {64, 10}), 640, 1280},
        {product<OpsMatMulBiasAdd>("b", {1, 64}, {64, 10}, Shape{10}), 650, 1290},
        {product("c", {3, 4}, {4, 5}), 20, 120},
        {product<OpsMatMulBiasAdd>("d", {3, 4}, {4, 5}, Shape{5}), 25, 125},
        {product<OpsBatchMatMulV2>("e", {8, 64}, {64, 10}), 640, 10240},
        {product<OpsBatchMatMulV2>("f", {2, 4, 64}, {64, 10}), 640, 10240},
        {product<OpsMatMulBiasAdd>("g", {1, 4}, {4, 5}, Shape{}), 21, 45},
        {conv<OpsMatMul>("h", {}, {data("h_x", Shape{1, 64}), data("h_w", Shape{64, 10})}), 640, 1280},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op->name());
        ASSERT_TRUE(c.op->gen_shape());
        EXPECT_EQ(c.op->get_weights_num(), c.weights);
        EXPECT_EQ(c.op->get_flops(), c.flops);
    }
}

}  // namespace
}  // namespace velkor::v150::layerset
