// Element-wise binary ops: command kinds, shapes, folding, command attributes, bias add, power,
// squared difference, batch norm, MCU ops and their records, FLOPs and weights.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conv_fixture.h"
#include "v180/bitloom/expect_error.h"
#include "velkor/common/error.h"
#include "velkor/v150/layerset.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/data_cmd.h"
#include "velkor/v180/bitloom/element_wise_cmd.h"
#include "velkor/v180/foldrules.h"
#include "velkor/v180/numkit.h"

namespace velkor::v150::layerset {
namespace {

using std::string;
using v180::bitloom::expect_error;
using v180::numkit::scalar_float32_to_float16;

class ArithTest : public ConvTest {
protected:
    EncoderContext ctx;
    TensorOp* constant_of(const string& name, const Shape& shape, Value value) {
        return arena.make<TensorOp>(name, book(), shape, std::move(value));
    }
    template <class T>
    T* op(const string& name, std::vector<OpsBase*> inputs, AttrMap attrs = {}) {
        return conv<T>(name, std::move(attrs), std::move(inputs));
    }
    // Places every op of the graph as the driver would: data in DATA, constants in WEIGHT.
    void place(std::initializer_list<OpsBase*> ops) {
        int64_t offset = 0x100;
        for (OpsBase* o : ops) {
            o->data_addr = offset;
            offset += 0x100;
        }
    }
};

AttrMap nhwc(const char* format = "NHWC") {
    AttrMap attrs;
    attrs["data_format"].set_s(format);
    return attrs;
}

AttrMap typed(tf::DataType dtype) {
    AttrMap attrs;
    attrs["T"].set_type(dtype);
    return attrs;
}

TEST(OpsArithBase, CommandKindOfShapes) {
    struct Case {
        Shape in0, in1;
        const char* calc_type;
        const char* cmd_op;
        bool is_rscalar;
    };
    const Case cases[] = {
        {{1, 4}, {4}, "Sub", "ElementWise", false},
        {{2, 3, 4}, {4}, "Sub", "TensorVector", false},
        {{4}, {2, 3, 4}, "Sub", "TensorVector", true},
        {{2, 3, 4}, {}, "Mul", "TensorScalar", false},
        {{1, 1}, {2, 3, 4}, "Div", "TensorScalar", true},
        {{1, 1}, {2, 3, 4}, "RealDiv", "TensorScalar", true},
        {{1, 1}, {2, 3, 4}, "Add", "TensorScalar", false},
        {{4}, {2, 3, 4}, "Mul", "TensorVector", false},
        {{2, 3, 4}, {2, 1, 1}, "Add", "TensorScalar", false},
        {{}, {}, "Add", "ElementWise", false},
    };
    for (const Case& c : cases) {
        const Shape out = v180::numkit::get_broadcast_shape(c.in0, c.in1);
        const auto [kind, is_rscalar] = OpsArithBase::get_cmd_op(c.in0, c.in1, out, c.calc_type);
        EXPECT_EQ(std::make_pair(string(v180::bitloom::cmd_kind_name(kind)), is_rscalar), std::make_pair(string(c.cmd_op), c.is_rscalar))
            << shape_text(c.in0) << " " << c.calc_type << " " << shape_text(c.in1);
    }
    expect_error<Error>([] { OpsArithBase::get_cmd_op({4, 1}, {1, 5}, {4, 5}, "Add"); },
                        "[ERROR] broadcasting both input ops are not supported, [4, 1] Add [1, 5]");
    expect_error<Error>([] { OpsArithBase::get_cmd_op({2, 1, 1}, {2}, {2, 1, 2}, "Add"); },
                        "[ERROR] broadcasting both input ops are not supported, [2, 1, 1] Add [2]");
    expect_error<Error>([] { OpsArithBase::get_cmd_op({2, 3, 4}, {3, 4}, {2, 3, 4}, "Mul"); },
                        "[ERROR] [2, 3, 4] Mul [3, 4] not supported");
    expect_error<Error>([] { OpsArithBase::get_cmd_op({2, 3, 4}, {2, 1, 4}, {2, 3, 4}, "Mul"); },
                        "[ERROR] [2, 3, 4] Mul [2, 1, 4] not supported");
}

TEST_F(ArithTest, ShapeSizeAndOperandStage) {
    struct Case {
        Shape large, small;
        bool small_known;
        const char* cmd_op;
        bool expand;
        Shape out;
    };
    const Case cases[] = {
        {{2, 3, 4}, {4}, false, "TensorVector", false, {2, 3, 4}},
        {{2, 3, 4}, {}, true, "TensorScalar", false, {2, 3, 4}},
        {{2, 3, 4}, {1}, false, "TensorVector", true, {2, 3, 4}},
        {{1, 2048, 1}, {1}, false, "TensorVector", false, {1, 2048, 1}},
        {{2, 3, 4}, {2, 1, 1}, false, "ElementWise", true, {2, 3, 4}},
        {{4, 8, 8, 16}, {4, 1, 1, 1}, true, "ElementWise", true, {4, 8, 8, 16}},
        {{1, 4}, {4}, false, "ElementWise", false, {1, 4}},
    };
    for (const Case& c : cases) {
        TensorOp* a = data("a", c.large);
        TensorOp* b = c.small_known ? constant("b", c.small) : data("b", c.small);
        auto* mul = op<OpsMul>("mul", {a, b});
        ASSERT_TRUE(mul->gen_shape());
        EXPECT_EQ(*mul->shape(), c.out);
        EXPECT_EQ(mul->size(), get_shape_num(c.out));
        EXPECT_EQ(v180::bitloom::cmd_kind_name(*mul->cmd_op), c.cmd_op) << shape_text(c.large) << " " << shape_text(c.small);
        EXPECT_EQ(mul->is_expand_scalar(), c.expand) << shape_text(c.large) << " " << shape_text(c.small);
        EXPECT_FALSE(mul->is_rscalar());
    }
    // Both scalars: one element of two bytes.
    auto* add = op<OpsAdd>("add", {data("x", Shape{}), data("y", Shape{})});
    ASSERT_TRUE(add->gen_shape());
    EXPECT_EQ(add->size(), 1);
    EXPECT_EQ(add->cmd_op, CmdKind::ElementWise);
}

TEST_F(ArithTest, ShapeStepRefusesAndWaits) {
    TensorOp* pending = data("p", std::nullopt);
    auto* waiting = op<OpsSub>("sub", {data("a", Shape{2, 3}), pending});
    EXPECT_FALSE(waiting->gen_shape());
    EXPECT_FALSE(waiting->shape());
    EXPECT_FALSE(waiting->cmd_op);
    EXPECT_EQ(waiting->input_num(), 2);
    EXPECT_EQ(waiting->device(), Device::Npu);

    auto* three = op<OpsAdd>("add_3", {data("a", Shape{2}), data("b", Shape{2}), data("c", Shape{2})});
    expect_error<Error>([&] { three->gen_shape(); }, "[ERROR] add_3 input num of Add must be 2, but it's 3");
    auto* clash = op<OpsAdd>("add_c", {data("a", Shape{2, 3}), data("b", Shape{4, 3})});
    expect_error<Error>([&] { clash->gen_shape(); }, "[ERROR] add_c (Add): shapes [2, 3] and [4, 3] do not broadcast");
    auto* both = op<OpsAdd>("add_b", {data("a", Shape{4, 1}), data("b", Shape{1, 5})});
    expect_error<Error>([&] { both->gen_shape(); },
                        "[ERROR] add_b: broadcasting both input ops are not supported, [4, 1] Add [1, 5]");
}

TEST_F(ArithTest, SlownessWarning) {
    for (const auto& [pixels, warned] : {std::pair<int64_t, bool>{2048, true}, {1024, false}}) {
        auto* mul = op<OpsMul>("mul", {data("big", Shape{1, pixels, 1}), data("one", Shape{1})});
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(mul->gen_shape());
        const string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, warned ? "[WARN] Mul: big [1, 2048, 1] and one [1] in NPU may be slow\n" : "");
    }
}

TEST_F(ArithTest, FoldsWithTensorFlowSemantics) {
    // An Add of [1.5, 2.5] and a scalar 1.0.
    auto* add = op<OpsAdd>("add", {constant_of("a", {2}, {1.5, 2.5}), constant_of("b", {}, {1.0})});
    add->init();
    EXPECT_EQ(*add->value(), (Value{2.5, 3.5}));
    EXPECT_TRUE(add->is_content_prepared());
    EXPECT_TRUE(add->is_resident());
    EXPECT_EQ(add->size(), 2);  // int8: a byte an element

    struct Case {
        const char* type;
        tf::DataType dtype;
        Shape a_shape;
        Value a;
        Shape b_shape;
        Value b;
        Value expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"Mul", tf::DT_FLOAT, {2, 3}, {1, 2, 3, 4, 5, 6}, {3}, {10, 100, 1000}, {10, 200, 3000, 40, 500, 6000}},
        {"Sub", tf::DT_FLOAT, {2}, {5, 7}, {2}, {1, 2}, {4, 5}},
        // Integer division truncates toward zero; float division by zero follows IEEE.
        {"Div", tf::DT_INT32, {2}, {7, -7}, {}, {2}, {3, -3}},
        {"Div", tf::DT_FLOAT, {3}, {7, -1, 1}, {3}, {2, 0, 0}, {3.5, -inf, inf}},
        {"RealDiv", tf::DT_FLOAT, {1}, {7}, {1}, {2}, {3.5}},
        {"Maximum", tf::DT_FLOAT, {2}, {1, 5}, {2}, {3, 2}, {3, 5}},
        {"Minimum", tf::DT_FLOAT, {2}, {1, 5}, {2}, {3, 2}, {1, 2}},
        {"BiasAdd", tf::DT_FLOAT, {2, 2}, {1, 2, 3, 4}, {2}, {10, 20}, {11, 22, 13, 24}},
    };
    for (const Case& c : cases) {
        const Value got = fold_binary("n", c.type, c.dtype, c.a, c.a_shape, c.b, c.b_shape);
        EXPECT_EQ(got, c.expected) << c.type;
    }
    const Value nan = fold_binary("n", "Div", tf::DT_FLOAT, {0}, {}, {0}, {});
    EXPECT_TRUE(std::isnan(nan[0]));
    // A typed Div of integers folds as TensorFlow does, not as true division.
    auto* div = op<OpsDiv>("div", {constant_of("x", {}, {7}), constant_of("y", {}, {2})}, typed(tf::DT_INT32));
    div->init();
    EXPECT_EQ(*div->value(), (Value{3}));
    auto* by_zero = op<OpsDiv>("div0", {constant_of("x", {}, {7}), constant_of("y", {}, {0})}, typed(tf::DT_INT32));
    expect_error<Error>([&] { by_zero->init(); }, "[ERROR] node div0 (Div): integer division by zero");
    EXPECT_FALSE(by_zero->is_content_prepared());

    expect_error<Error>([] { OpsArithBase::calc_binary(tf::Tensor::scalar(tf::DT_FLOAT, 1.0), tf::Tensor::scalar(tf::DT_FLOAT, 1.0), "Less"); },
                        "[ERROR] Less not supported");
}

TEST_F(ArithTest, FoldChainKeepsFullPrecision) {
    // 1/3 + 0 has no half-precision image; the Mul reads the Add's full value.
    auto* add = op<OpsAdd>("add", {constant_of("a", {}, {1.0 / 3}), constant_of("b", {}, {0.0})}, typed(tf::DT_DOUBLE));
    auto* mul = op<OpsMul>("mul", {add, constant_of("c", {}, {3.0})}, typed(tf::DT_DOUBLE));
    add->init();
    mul->init();
    EXPECT_EQ(*mul->value(), (Value{1.0}));
    // One run-time input: nothing folds, and the command comes later.
    auto* half = op<OpsAdd>("half", {data("x", Shape{2}), constant("k", {2})});
    half->init();
    EXPECT_FALSE(half->is_content_prepared());
    EXPECT_FALSE(half->value());
}

// The gen_op_cmd calls of one op, recovered from its command names and words.
struct Written {
    std::vector<string> names;
    size_t words;
};

TEST_F(ArithTest, CommandAttributesByKind) {
    // Sub of two inputs of one shape: one tensor-tensor command, input 0 minus input 1.
    TensorOp* a = data("a", Shape{2, 8});
    TensorOp* b = data("b", Shape{2, 8});
    auto* sub = op<OpsSub>("sub", {a, b});
    sub->init();
    place({a, b, sub});
    sub->cmd_addr = 0x40;
    sub->write_op_cmd(ctx);
    EXPECT_EQ(sub->cmd_type, std::vector<string>{"op"});
    EXPECT_EQ(sub->cmd_attrs().get_int("data0_addr"), 0x10000100);
    EXPECT_EQ(sub->cmd_attrs().get_int("data1_addr"), 0x10000200);
    EXPECT_EQ(sub->cmd_attrs().get_int("out_addr"), 0x10000300);
    EXPECT_EQ(sub->cmd_attrs().get_int("cmd_addr"), 0x20000040);
    EXPECT_EQ(sub->cmd_attrs().get_text("calc_type"), "Sub");
    EXPECT_EQ(sub->cmd_attrs().get_format("data0_format"), Format::Int8);
    EXPECT_EQ(sub->cmd_attrs().get_double("data0_scale"), 0.5);
    EXPECT_EQ(sub->cmd_attrs().get_double("out_scale"), 1.0);

    // Mul by a constant scalar: the scalar in half precision, from the constant's value.
    TensorOp* x = data("x", Shape{100});
    TensorOp* k = constant_of("k", {}, {0.5});
    auto* mul = op<OpsMul>("mul", {x, k});
    mul->init();
    place({x, k, mul});
    mul->write_op_cmd(ctx);
    EXPECT_EQ(mul->cmd_op, CmdKind::TensorScalar);
    EXPECT_EQ(mul->cmd_attrs().get_int("scalar"), 0x3800);
    EXPECT_EQ(mul->cmd_attrs().get_int("data_addr"), 0x10000100);
    EXPECT_EQ(mul->cmd_type, (std::vector<string>{"op", "op"}));

    // A constant divided by a tensor: the reversed kind alone.
    TensorOp* y = data("y", Shape{10});
    auto* div = op<OpsDiv>("div", {constant_of("one", {1, 1}, {1.0}), y});
    div->init();
    place({div->input_ops()[0], y, div});
    div->write_op_cmd(ctx);
    EXPECT_EQ(div->cmd_op, CmdKind::TensorRScalar);
    EXPECT_TRUE(div->is_rscalar());
    EXPECT_EQ(div->cmd_attrs().get_text("calc_type"), "Div");
    EXPECT_EQ(div->cmd_type.size(), 1u);
    EXPECT_EQ(div->cmd[2], 0x80000000u);

    // A per-channel vector minus a tensor: the tensor-vector command, then 0 minus the result.
    TensorOp* v = constant("v", {4});
    TensorOp* t = data("t", Shape{1, 2, 4});
    auto* rsub = op<OpsSub>("rsub", {v, t});
    rsub->init();
    place({v, t, rsub});
    v->set_io_type(IoType::Const);
    rsub->write_op_cmd(ctx);
    EXPECT_EQ(rsub->cmd_attrs().get_int("data0_addr"), 0x10000200);
    EXPECT_EQ(rsub->cmd_attrs().get_int("data1_addr"), 0x60000100);
    ASSERT_EQ(rsub->cmd_type.size(), 2u);
    ASSERT_EQ(rsub->cmd.size(), 34u);
    const std::vector<uint32_t> second(rsub->cmd.begin() + 17, rsub->cmd.end());
    EXPECT_EQ(v180::bitloom::CmdAssist::get_cmd_domain(v180::bitloom::TENSOR_TENSOR_CMD_LIST, "tensor_tensor_proc_mode", second), 1u);
    EXPECT_EQ(second[3], 0x10000300u);  // the op's own output, in place
    EXPECT_EQ(second[5], 0x10000300u);
    EXPECT_EQ(second[11], 0u);          // 0.0
    // The same for Div: 1 divided by the result.
    auto* rdiv = op<OpsDiv>("rdiv", {v, t});
    rdiv->init();
    rdiv->data_addr = 0x400;
    rdiv->write_op_cmd(ctx);
    ASSERT_EQ(rdiv->cmd.size(), 34u);
    EXPECT_EQ(rdiv->cmd[17 + 11], 0x3C00u);

    // Folded, or a value reference: no command at all.
    auto* folded = op<OpsAdd>("folded", {constant("c1", {2}), constant("c2", {2})});
    folded->init();
    folded->write_op_cmd(ctx);
    EXPECT_TRUE(folded->cmd.empty());
    EXPECT_TRUE(folded->cmd_attrs().empty());
    auto* ref = op<OpsAdd>("ref", {data("r1", Shape{2}), data("r2", Shape{2})});
    ref->init();
    ref->ref_mode = RefMode::OptiValueRef;
    ref->write_op_cmd(ctx);
    EXPECT_TRUE(ref->cmd.empty());
}

TEST_F(ArithTest, OperandFormatsNeedScales) {
    TensorOp* a = data("a", Shape{4});
    TensorOp* b = data("b", Shape{4});
    b->scale.reset();
    auto* add = op<OpsAdd>("add", {a, b});
    add->init();
    place({a, b, add});
    EXPECT_THROW(add->write_op_cmd(ctx), Error);
    // Half-precision data need none.
    b->format = Format::Fp16;
    add->write_op_cmd(ctx);
    EXPECT_EQ(add->cmd_attrs().get_format("data1_format"), Format::Fp16);
    EXPECT_EQ(add->cmd_attrs().get_double("data1_scale"), 1.0);
}

TEST_F(ArithTest, ExpansionGeometry) {
    struct Case {
        Shape small, out;
        const char* kind;
        int64_t batch, columns;
    };
    const Case cases[] = {
        {{4, 1, 1, 1}, {4, 8, 8, 16}, "ElementWise", 4, 1024},
        {{1, 4, 1, 1}, {1, 4, 8, 8}, "ElementWise", 4, 64},
        {{1}, {1, 8, 8, 16}, "TensorVector", 1, 16},
    };
    for (const Case& c : cases) {
        TensorOp* small = data("s", c.small);
        auto* mul = op<OpsMul>("m", {data("l", c.out), small});
        ASSERT_TRUE(mul->gen_shape());
        EXPECT_EQ(mul->_get_matmul_batch_out(*v180::bitloom::parse_cmd_kind(c.kind), *small), std::make_pair(c.batch, c.columns));
    }
    TensorOp* odd = data("odd", Shape{4, 2, 1, 1});
    auto* mul_3 = op<OpsMul>("mul_3", {data("l", Shape{4, 2, 8, 8}), data("s", Shape{4, 1, 1, 1})});
    mul_3->init();
    expect_error<Bug>([&] { mul_3->_get_matmul_batch_out(CmdKind::ElementWise, *odd); }, "[BUG] mul_3 Mul shape [4, 2, 1, 1] error");
    TensorOp* three = data("three", Shape{3});
    expect_error<Bug>([&] { mul_3->_get_matmul_batch_out(CmdKind::TensorVector, *three); }, "[BUG] mul_3 Mul shape [3] error");
    // An op without expansion has no weight row and no scratch.
    auto* plain = op<OpsAdd>("plain", {data("p", Shape{4}), data("q", Shape{4})});
    plain->init();
    plain->update_weights(ctx);
    plain->acquire_tmp_size(ctx);
    EXPECT_FALSE(plain->ro_value);
    EXPECT_FALSE(plain->weights_compress_info());
    EXPECT_EQ(plain->ro_size, 0);
    EXPECT_EQ(plain->tmp_size, 0);
}

// The expansion runs on the fully-connected command: a row of ones, laid out as its weights.
TEST_F(ArithTest, ExpansionWeightsAndScratch) {
    TensorOp* small = data("s", Shape{4, 1, 1, 1});
    auto* mul = op<OpsMul>("m", {data("l", Shape{4, 8, 8, 16}), small});
    mul->init();
    mul->format = Format::Int8;
    mul->update_weights(ctx);
    mul->acquire_tmp_size(ctx);
    EXPECT_EQ(mul->tmp_size, 8192);
    ASSERT_TRUE(mul->ro_value && mul->ro_hard_value);
    EXPECT_GE(mul->ro_value->size(), 1024u);
    EXPECT_EQ(mul->ro_size, static_cast<int64_t>(mul->ro_hard_value->size())) << "one byte per int8 code, as packed";
    EXPECT_FALSE(mul->weights_compress_info());
}

TEST_F(ArithTest, BiasAdd) {
    TensorOp* x = data("x", Shape{1, 8, 8, 16});
    TensorOp* bias = constant("bias", {16});
    auto* bias_add = op<OpsBiasAdd>("bias_add", {x, bias}, nhwc());
    ASSERT_TRUE(bias_add->gen_shape());
    EXPECT_EQ(*bias_add->shape(), (Shape{1, 8, 8, 16}));
    EXPECT_EQ(bias_add->size(), 1024);
    EXPECT_EQ(bias_add->cmd_op, CmdKind::TensorVector);
    EXPECT_EQ(bias_add->get_weights_num(), 16);
    EXPECT_EQ(bias_add->get_flops(), 1024);
    bias_add->update_weights(ctx);
    bias_add->acquire_tmp_size(ctx);
    EXPECT_EQ(bias_add->tmp_size, 0);

    // One bias value per channel, no fewer and no more.
    auto* short_bias = op<OpsBiasAdd>("short", {data("y", Shape{1, 8, 8, 16}), constant("b1", {1})}, nhwc());
    expect_error<Error>([&] { short_bias->gen_shape(); },
                        "[ERROR] short (BiasAdd): bias b1 of shape [1] must hold one value for each of the 16 channels "
                        "of y [1, 8, 8, 16]");
    auto* nchw = op<OpsBiasAdd>("nchw", {data("z", std::nullopt), constant("b2", {4})}, nhwc("NCHW"));
    expect_error<Error>([&] { nchw->gen_shape(); }, "[ERROR] nchw data format error");
}

TEST_F(ArithTest, Pow) {
    auto* pow = op<OpsPow>("pow", {data("x", Shape{5}), constant_of("e", {1, 1, 1, 1}, {0.5})});
    ASSERT_TRUE(pow->gen_shape());
    EXPECT_EQ(*pow->shape(), (Shape{5}));
    EXPECT_EQ(pow->size(), 5);
    place({pow->input_ops()[0], pow->input_ops()[1], pow});
    pow->write_op_cmd(ctx);
    EXPECT_EQ(pow->cmd_attrs().get_int("scalar"), 0x3800);
    EXPECT_EQ(pow->cmd_attrs().get_text("calc_type"), "Pow");
    EXPECT_EQ(pow->cmd_type, std::vector<string>{"op"});
    EXPECT_EQ(pow->get_flops(), 5);
    EXPECT_EQ(pow->get_weights_num(), 0);

    auto* folded = op<OpsPow>("fold", {constant_of("d", {2, 3}, {1, 2, 3, 4, 5, 6}), constant_of("two", {}, {2})});
    folded->init();
    EXPECT_EQ(*folded->value(), (Value{1, 4, 9, 16, 25, 36}));
    EXPECT_EQ(folded->size(), 6);
    folded->write_op_cmd(ctx);
    EXPECT_TRUE(folded->cmd.empty());

    auto* wide = op<OpsPow>("wide", {data("x", Shape{5}), constant("e2", {2})});
    expect_error<Error>([&] { wide->gen_shape(); }, "[ERROR] wide Pow only supports Tensor with Scalar");
    auto* late = op<OpsPow>("late", {data("x", Shape{5}), data("e3", Shape{1})});
    expect_error<Error>([&] { late->gen_shape(); }, "[ERROR] late Pow input_ops type error!");
}

TEST_F(ArithTest, SquaredDifference) {
    TensorOp* a = data("a", Shape{1, 8, 8, 16});
    TensorOp* b = data("b", Shape{1, 8, 8, 16});
    auto* sd = op<OpsSquaredDifference>("sd", {a, b});
    sd->init();
    sd->acquire_tmp_size(ctx);
    EXPECT_EQ(sd->size(), 1024);
    EXPECT_EQ(sd->tmp_size, 1024);
    EXPECT_EQ(sd->get_flops(), 2048);
    place({a, b, sd});
    sd->tmp_addr = 0x1000;
    sd->write_op_cmd(ctx);
    EXPECT_EQ(sd->cmd_attrs().get_int("tmp_addr"), 0x10001000);
    EXPECT_EQ(sd->cmd_type.size(), 2u);  // 1024 elements: one tile for each step

    auto* uneven = op<OpsSquaredDifference>("uneven", {data("c", Shape{1, 4}), data("d", Shape{4})});
    expect_error<Error>([&] { uneven->gen_shape(); }, "[ERROR] uneven SquaredDifference input shape must be equal");
    auto* constants = op<OpsSquaredDifference>("constants", {constant("e", {2}), constant("f", {2})});
    expect_error<Error>([&] { constants->init(); }, "[ERROR] SquaredDifference prepare content");
    // Half-precision data, or an output scale of 0, cannot be scaled through the two steps.
    b->format = Format::Fp16;
    expect_error<Error>([&] { sd->write_op_cmd(ctx); }, "[ERROR] sd (SquaredDifference) takes int8 or int16 data; b is fp16");
    b->format = Format::Int8;
    sd->scale = 0.0;
    expect_error<Error>([&] { sd->write_op_cmd(ctx); },
                        "[ERROR] sd (SquaredDifference): its output sd is int8 with scale 0; integer data need a "
                        "positive scale");
}

TEST_F(ArithTest, FusedBatchNormAndItsFold) {
    TensorOp* x = data("x", Shape{1, 4, 4, 2});
    std::vector<OpsBase*> params = {constant_of("gamma", {2}, {2, 3}), constant_of("beta", {2}, {1, 1}),
                                    constant_of("mean", {2}, {1, 2}), constant_of("var", {2}, {3, 8})};
    AttrMap attrs;
    attrs["epsilon"].set_f(1.0f);
    std::vector<OpsBase*> inputs = {x};
    inputs.insert(inputs.end(), params.begin(), params.end());
    auto* bn = op<OpsFusedBatchNorm>("bn", inputs, attrs);
    bn->init();
    EXPECT_EQ(bn->size(), 32);
    EXPECT_EQ(bn->get_flops(), 64);
    EXPECT_EQ(bn->get_weights_num(), 0);

    std::vector<OpsBase*> graph = {x, params[0], params[1], params[2], params[3], bn};
    OpArena arena;
    const v180::foldrules::FoldContext fold{graph, book(), arena};
    EXPECT_EQ(v180::foldrules::FoldFusedBatchNorm{}.replace_func(fold, bn), bn);
    EXPECT_EQ(bn->input_ops(), (std::vector<OpsBase*>{x, params[0], params[1]}));
    EXPECT_EQ(*params[0]->value(), (Value{1.0, 1.0}));
    EXPECT_EQ(*params[1]->value(), (Value{0.0, -1.0}));
    EXPECT_EQ(graph, (std::vector<OpsBase*>{x, params[0], params[1], bn}));

    // The command: data, multiplier and addend, the two constants in the weight region.
    place({x, params[0], params[1], bn});
    params[0]->set_io_type(IoType::Const);
    params[1]->set_io_type(IoType::Const);
    bn->write_op_cmd(ctx);
    EXPECT_EQ(bn->cmd_type.size(), 1u);
    EXPECT_EQ(bn->cmd_attrs().get_int("data0_addr"), 0x10000100);
    EXPECT_EQ(bn->cmd_attrs().get_int("data1_addr"), 0x60000200);
    EXPECT_EQ(bn->cmd_attrs().get_int("data2_addr"), 0x60000300);
    EXPECT_FALSE(bn->cmd_attrs().contains("tmp_addr"));
    EXPECT_EQ(bn->cmd_attrs().get_format("data1_format"), Format::Int8);

    auto* four = op<OpsFusedBatchNorm>("four", {x, params[0], params[1], params[2]});
    expect_error<Error>([&] { four->gen_shape(); }, "[ERROR] four FusedBatchNorm input_ops error!");
}

TEST_F(ArithTest, McuShapesAndRecords) {
    struct Case {
        Shape a, b;
        int scalar;  // -1: none, else the input that holds it
        Shape out;
    };
    const Case cases[] = {{{2, 3}, {2, 3}, -1, {2, 3}}, {{1, 2, 3}, {2, 3}, -1, {1, 2, 3}}, {{2, 3}, {1}, 1, {2, 3}},
                          {{}, {4}, 0, {4}},           {{1, 1}, {1}, -1, {1, 1}}};
    for (const Case& c : cases) {
        auto* max = op<OpsMaximum>("max", {data("a", c.a), data("b", c.b)});
        ASSERT_TRUE(max->gen_shape());
        EXPECT_EQ(*max->shape(), c.out);
        EXPECT_EQ(max->scalar_op(), c.scalar < 0 ? nullptr : max->input_ops()[static_cast<size_t>(c.scalar)]);
    }
    auto* bad = op<OpsMaximum>("bad", {data("a", Shape{2, 3}), data("b", Shape{3})});
    expect_error<Error>([&] { bad->gen_shape(); }, "[ERROR] bad Maximum shape [2, 3] and shape [3] not supported");
    auto* one = op<OpsMinimum>("one", {data("a", Shape{2})});
    expect_error<Bug>([&] { one->gen_shape(); }, "[BUG] McuTwoInputs input_ops error!");

    // The element-wise form on half-precision data: three DATA addresses and the count.
    TensorOp* a = data("a", Shape{2, 3});
    TensorOp* b = data("b", Shape{2, 3});
    a->set_io_type(IoType::Data);
    b->set_io_type(IoType::Data);
    auto* max = op<OpsMaximum>("max", {a, b});
    for (OpsBase* o : {static_cast<OpsBase*>(a), static_cast<OpsBase*>(b), static_cast<OpsBase*>(max)})
        o->format = Format::Fp16;
    max->init();
    max->acquire_tmp_size(ctx);
    EXPECT_EQ(max->tmp_size, 0) << "nothing to convert";
    place({a, b, max});
    const McuRecord record = max->acquire_mcu_struct_content();
    const std::vector<uint8_t> expected = {0x00, 0x01, 0x00, 0x10, 0x00, 0x02, 0x00, 0x10,
                                           0x00, 0x03, 0x00, 0x10, 0x06, 0x00, 0x00, 0x00};
    EXPECT_EQ(record, McuRecord(expected, "MAXIMUM_ELEMENTWISE"));
    EXPECT_EQ(max->cmd_attrs().get_text("mcu_type"), "MAXIMUM_ELEMENTWISE");
    // The command: type 2 with the cache cleared, the next slot, the record and the type id.
    max->cmd_addr = 0x40;
    max->mcu_struct_addr = 0x10;
    max->mcu_type_id = 18;
    max->write_op_cmd(ctx);
    EXPECT_EQ(max->cmd, (std::vector<uint32_t>{0x102, 0x20000050, 0x10, 18}));
    EXPECT_EQ(max->cmd_type, std::vector<string>{"mcu"});

    // The scalar form: the value first as a float, whichever input holds it.
    for (bool scalar_first : {true, false}) {
        TensorOp* k = constant_of("k", {1}, {0.5});
        TensorOp* t = data("t", Shape{4});
        auto* min = op<OpsMinimum>("min", scalar_first ? std::vector<OpsBase*>{k, t} : std::vector<OpsBase*>{t, k});
        t->format = min->format = Format::Fp16;
        min->init();
        EXPECT_FALSE(min->reads_at_run_time(k)) << "the record carries it";
        place({k, t, min});
        t->set_io_type(IoType::In);
        const McuRecord scalar = min->acquire_mcu_struct_content();
        EXPECT_EQ(scalar.second, "MINIMUM_SCALAR");
        EXPECT_EQ(std::vector<uint8_t>(scalar.first.begin(), scalar.first.begin() + 8),
                  (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x3F, 0x00, 0x02, 0x00, 0x30}));
        EXPECT_EQ(scalar.first[12], 4);
    }
}

// The MCU takes half-precision data: integer operands are copied to half precision in the
// scratch block, and an integer output is written there and copied back, so the record points
// at half-precision data only.
TEST_F(ArithTest, McuOpsConvertIntegerDataThroughTheirScratchBlock) {
    TensorOp* a = data("a", Shape{2, 3});  // int8 at 0.5
    TensorOp* b = data("b", Shape{2, 3});
    a->set_io_type(IoType::Data);
    b->set_io_type(IoType::Data);
    b->format = Format::Fp16;
    auto* max = op<OpsMaximum>("max", {a, b});
    max->init();
    max->acquire_tmp_size(ctx);
    EXPECT_EQ(max->tmp_size, 2 * 6 * 2) << "a's copy, then the output's";
    place({a, b, max});
    max->tmp_addr = 0x800;
    const McuRecord record = max->acquire_mcu_struct_content();
    uint32_t words[4];
    std::memcpy(words, record.first.data(), sizeof words);
    EXPECT_EQ(words[0], 0x10000800u) << "a's half-precision copy";
    EXPECT_EQ(words[1], 0x10000200u) << "b as it stands";
    EXPECT_EQ(words[2], 0x10000800u + 12) << "the output's half-precision copy";
    max->cmd_addr = 0x40;
    max->mcu_struct_addr = 0x10;
    max->mcu_type_id = 18;
    max->write_op_cmd(ctx);
    EXPECT_EQ(max->cmd_type, (std::vector<string>{"op", "mcu", "op"}));
    ASSERT_EQ(max->cmd.size(), 17u + 4 + 17);
    const auto& copy = v180::bitloom::COPY_CMD_LIST;
    EXPECT_EQ(cmd_field(copy, max->cmd, 0, "data_addr"), 0x10000100u);
    EXPECT_EQ(cmd_field(copy, max->cmd, 0, "out_addr"), 0x10000800u);
    EXPECT_EQ(cmd_field(copy, max->cmd, 0, "in_format"), 1u);
    EXPECT_EQ(cmd_field(copy, max->cmd, 0, "out_format"), 0u);
    EXPECT_EQ(cmd_field(copy, max->cmd, 0, "in_scale"), std::bit_cast<uint32_t>(0.5f));
    EXPECT_EQ(max->cmd[17 + 1], 0x20000040u + 68 + 16) << "the mcu command follows the copy";
    EXPECT_EQ(cmd_field(copy, max->cmd, 21, "data_addr"), 0x10000800u + 12);
    EXPECT_EQ(cmd_field(copy, max->cmd, 21, "out_addr"), 0x10000300u);
    EXPECT_EQ(cmd_field(copy, max->cmd, 21, "out_format"), 1u);
    EXPECT_EQ(cmd_field(copy, max->cmd, 21, "out_scale"), std::bit_cast<uint32_t>(1.0f)) << "the op's own step 1.0";
}

TEST_F(ArithTest, McuRecordsRefuseWhatTheyCannotWrite) {
    TensorOp* late = data("late", Shape{1});
    TensorOp* t = data("t", Shape{4});
    auto* max = op<OpsMaximum>("max", {t, late});
    max->init();
    place({t, late, max});
    expect_error<Error>([&] { max->acquire_mcu_struct_content(); },
                        "[ERROR] max (Maximum): its single value late is only known at run time; the MCU takes it as a "
                        "constant");
    auto* unplaced = op<OpsMinimum>("unplaced", {data("u", Shape{2}), data("w", Shape{2})});
    unplaced->init();
    expect_error<Bug>([&] { unplaced->acquire_mcu_struct_content(); },
                      "[BUG] unplaced (Minimum): input u has no memory address for the MCU record");
    expect_error<Bug>([&] { unplaced->write_op_cmd(ctx); }, "[BUG] unplaced (Minimum) has no MCU record placed");
    // Folded at compile time: no command.
    auto* folded = op<OpsMaximum>("folded", {constant_of("p", {2}, {1, 5}), constant_of("q", {2}, {3, 2})});
    folded->init();
    EXPECT_EQ(*folded->value(), (Value{3, 5}));
    folded->write_op_cmd(ctx);
    EXPECT_TRUE(folded->cmd.empty());
}

TEST_F(ArithTest, FlopsAndWeights) {
    auto* add = op<OpsAdd>("add", {data("a", Shape{2, 3, 4}), data("b", Shape{4})});
    add->init();
    EXPECT_EQ(add->get_flops(), 24);
    EXPECT_EQ(add->get_weights_num(), 0);
    auto* sub = op<OpsSub>("sub", {data("c", Shape{3}), constant("k", {1})});
    sub->init();
    EXPECT_EQ(sub->get_weights_num(), 0);
    auto* sd = op<OpsSquaredDifference>("sd", {data("d", Shape{3, 5}), data("e", Shape{3, 5})});
    sd->init();
    EXPECT_EQ(sd->get_flops(), 30);
    auto* scalar = op<OpsDiv>("scalar", {data("f", Shape{}), data("g", Shape{})});
    scalar->init();
    EXPECT_EQ(scalar->get_flops(), 1);
    auto* max = op<OpsMaximum>("max", {data("h", Shape{2, 3}), data("i", Shape{2, 3})});
    max->init();
    EXPECT_EQ(max->get_flops(), 6);
    EXPECT_EQ(max->get_weights_num(), 0);
}

}  // namespace
}  // namespace velkor::v150::layerset
