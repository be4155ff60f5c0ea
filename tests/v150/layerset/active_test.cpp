// The unary and activation ops: creation, shapes, compile-time folds, counts and scratch, and
// the command attributes they hand the encoders.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "conv_fixture.h"
#include "velkor/common/error.h"
#include "velkor/v150/layerset.h"
#include "velkor/v180/bitloom/active_cmd.h"

namespace velkor::v150::layerset {
namespace {

using v180::bitloom::ACTIVE_CMD_LIST;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double f32(double x) { return static_cast<double>(static_cast<float>(x)); }

// The op's command kind by name, "" for none.
std::string kind_of(const OpsBase& op) {
    return op.cmd_op ? std::string(v180::bitloom::cmd_kind_name(*op.cmd_op)) : std::string();
}

class ActiveTest : public ConvTest {
protected:
    // An op of `type` made through the op-type table, on `inputs`.
    OpsBase* make(const std::string& type, std::vector<OpsBase*> inputs, AttrMap attrs = {}) {
        OpCreator create = OpsFactory::get_op_by_type(type);
        EXPECT_NE(create, nullptr) << type;
        OpsBase* op = arena.adopt(create("op", std::move(attrs), book()));
        for (OpsBase* input : inputs) input->output_ops().push_back(op);
        op->set_input_ops(std::move(inputs));
        op->format = Format::Int8;
        op->scale = 1.0;
        return op;
    }
    OpsBase* folded(const std::string& type, const Value& input, AttrMap attrs = {}) {
        OpsBase* op = make(type, {arena.make<TensorOp>("c", book(), Shape{static_cast<int64_t>(input.size())}, input)},
                           std::move(attrs));
        EXPECT_TRUE(op->gen_shape());
        op->prepare_content();
        return op;
    }
};

TEST_F(ActiveTest, CreationByTypeString) {
    // type -> command kind right after construction, and after the shape step
    const struct {
        const char* type;
        const char* cmd_op;
        const char* shaped_cmd_op;
    } cases[] = {
        {"Relu", "", "Active"},       {"Relu6", "", "Active"},           {"Selu", "", "Active"},
        {"Sigmoid", "", "Active"},    {"Tanh", "", "Active"},            {"Exp", "TensorScalar", "TensorScalar"},
        {"Log", "TensorScalar", "TensorScalar"},   {"Sqrt", "TensorScalar", "TensorScalar"},
        {"Square", "", ""},           {"Reciprocal", "TensorRScalar", "TensorRScalar"},
        {"Neg", "TensorRScalar", "TensorRScalar"}, {"Rsqrt", "", ""},     {"Abs", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        OpsBase* op = make(c.type, {data("x", std::nullopt)});
        EXPECT_EQ(op->type(), c.type);
        EXPECT_EQ(op->input_num(), 1);
        EXPECT_EQ(op->device(), Device::Npu);
        EXPECT_FALSE(op->is_resident());
        EXPECT_EQ(kind_of(*op), c.cmd_op);
        // No input shape yet: nothing changes.
        EXPECT_FALSE(op->gen_shape());
        EXPECT_EQ(kind_of(*op), c.cmd_op);
        static_cast<TensorOp*>(op->input_ops()[0])->set_shape(Shape{1, 4, 4, 8});
        EXPECT_TRUE(op->gen_shape());
        EXPECT_EQ(kind_of(*op), c.shaped_cmd_op);
        EXPECT_EQ(op->shape(), (Shape{1, 4, 4, 8}));
        EXPECT_EQ(op->size(), 128);  // int8 elements
    }
    OpsBase* scalar = make("Relu", {data("s", Shape{})});
    EXPECT_TRUE(scalar->gen_shape());
    EXPECT_EQ(scalar->shape(), Shape{});
    EXPECT_EQ(scalar->size(), 1);

    // The shape is a copy of the input's.
    TensorOp* x = data("x", Shape{2, 3});
    OpsBase* neg = make("Neg", {x});
    ASSERT_TRUE(neg->gen_shape());
    x->set_shape(Shape{7});
    EXPECT_EQ(neg->shape(), (Shape{2, 3}));
}

TEST_F(ActiveTest, InputCountChecks) {
    const struct {
        const char* type;
        const char* message;
    } cases[] = {
        {"Relu", "[ERROR] op Relu input_ops error!"},
        {"Exp", "[ERROR] op Exp input_ops error!"},
        {"Rsqrt", "[ERROR] op Rsqrt input_ops error!"},
        {"Abs", "[ERROR] op input num of Abs must be 1, but it's 2"},
    };
    for (const auto& c : cases) {
        OpsBase* op = make(c.type, {data("a", Shape{4}), data("b", Shape{4})});
        try {
            op->gen_shape();
            ADD_FAILURE() << c.type << ": no error";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST_F(ActiveTest, FoldsAsTheEvaluatorComputesInFloat32) {
    const double selu_neg = f32(1.7580993408473768 * (std::exp(-1.0f) - 1.0f));
    const struct {
        const char* type;
        Value input;
        Value expected;
    } cases[] = {
        {"Relu", {-1.5, 0.0, 2.0, kNaN}, {0.0, 0.0, 2.0, kNaN}},
        {"Relu6", {-1.0, 3.0, 6.0, 7.5, kInf, kNaN}, {0.0, 3.0, 6.0, 6.0, 6.0, kNaN}},
        {"Sigmoid", {0.0, -1000.0, 1000.0}, {0.5, 0.0, 1.0}},
        {"Selu", {1.0, 0.0, -1.0}, {f32(1.0507009873554805), 0.0, selu_neg}},
        {"Tanh", {0.5, -20.0}, {f32(std::tanh(0.5f)), -1.0}},
        {"Exp", {1.0, 2.0, 0.0}, {f32(std::exp(1.0f)), f32(std::exp(2.0f)), 1.0}},
        // Beyond the float32 range the exponential is infinite, wherever it starts.
        {"Exp", {89.0, 710.0}, {kInf, kInf}},
        {"Log", {0.0, -1.0, 1.0}, {-kInf, kNaN, 0.0}},
        {"Sqrt", {4.0}, {2.0}},
        {"Square", {3.0}, {9.0}},
        {"Neg", {0.5}, {-0.5}},
        {"Reciprocal", {4.0, 0.0}, {0.25, kInf}},
        {"Rsqrt", {4.0, 0.25, 1.0, 0.0, -0.0, -4.0}, {0.5, 2.0, 1.0, kInf, -kInf, kNaN}},
        {"Abs", {-1.5, 0.0, 2.0, -0.0}, {1.5, 0.0, 2.0, 0.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        OpsBase* op = folded(c.type, c.input);
        ASSERT_TRUE(op->is_content_prepared());
        EXPECT_TRUE(op->is_resident());
        const Value& value = *op->value();
        ASSERT_EQ(value.size(), c.expected.size());
        for (size_t i = 0; i < value.size(); ++i) {
            if (std::isnan(c.expected[i])) EXPECT_TRUE(std::isnan(value[i])) << i;
            else EXPECT_EQ(value[i], c.expected[i]) << i;
        }
        const std::vector<uint16_t> half = float32_to_float16(std::span<const double>(value));
        EXPECT_EQ(*op->hard_value(), HardValue(half.begin(), half.end()));
        EXPECT_EQ(op->size(), static_cast<int64_t>(value.size()));  // int8 elements
    }
    // The fold keeps a 4-D input's element order.
    OpsBase* relu = make("Relu", {arena.make<TensorOp>("c4", book(), Shape{1, 2, 2, 2}, Value{1, -2, 3, -4, 5, -6, 7, -8})});
    ASSERT_TRUE(relu->gen_shape());
    relu->prepare_content();
    EXPECT_EQ(*relu->value(), (Value{1, 0, 3, 0, 5, 0, 7, 0}));
}

TEST_F(ActiveTest, FoldsFollowTheElementTypeOfTheNode) {
    AttrMap int32;
    int32["T"].set_type(tf::DT_INT32);
    EXPECT_EQ(*folded("Neg", {3}, int32)->value(), Value{-3});
    EXPECT_EQ(*folded("Reciprocal", {1, -1, 2}, int32)->value(), (Value{1, -1, 0}));
    EXPECT_EQ(*folded("Square", {-4}, int32)->value(), Value{16});
    // TensorFlow has no integer exponential: the fold says so, naming the node.
    EXPECT_THROW(folded("Exp", {0}, int32), Error);
}

TEST_F(ActiveTest, FoldWaitsForAKnownInputAndChecksItsCount) {
    OpsBase* live = make("Exp", {data("x", Shape{4})});
    ASSERT_TRUE(live->gen_shape());
    live->prepare_content();
    EXPECT_FALSE(live->is_content_prepared());
    EXPECT_FALSE(live->value().has_value());

    // A producer whose values do not fill its shape.
    OpsBase* bad = make("Relu", {arena.make<TensorOp>("c", book(), Shape{2, 2}, Value{1.0})});
    ASSERT_TRUE(bad->gen_shape());
    try {
        bad->prepare_content();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "[ERROR] op (Relu): input c holds 1 values where its shape [2, 2] has 4 elements");
    }
    EXPECT_FALSE(bad->is_content_prepared());
}

TEST_F(ActiveTest, CountsAndScratch) {
    // type -> FLOPs and scratch bytes for [1, 8, 8, 16] (1024 elements) and for a scalar
    const struct {
        const char* type;
        int64_t flops, tmp, scalar_flops, scalar_tmp;
    } cases[] = {
        {"Relu", 0, 0, 0, 0},        {"Relu6", 0, 0, 0, 0},       {"Selu", 0, 0, 0, 0},
        {"Sigmoid", 0, 0, 0, 0},     {"Tanh", 0, 0, 0, 0},        {"Exp", 0, 0, 0, 0},
        {"Log", 0, 0, 0, 0},         {"Sqrt", 1024, 0, 1, 0},     {"Square", 1024, 0, 1, 0},
        {"Reciprocal", 1024, 0, 1, 0}, {"Neg", 1024, 0, 1, 0},    {"Rsqrt", 2048, 2048, 2, 2},
        {"Abs", 0, 2048, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        OpsBase* op = make(c.type, {data("x", Shape{1, 8, 8, 16})});
        ASSERT_TRUE(op->gen_shape());
        op->acquire_tmp_size(EncoderContext{});
        EXPECT_EQ(op->get_weights_num(), 0);
        EXPECT_EQ(op->get_flops(), c.flops);
        EXPECT_EQ(op->tmp_size, c.tmp);
        OpsBase* scalar = make(c.type, {data("s", Shape{})});
        ASSERT_TRUE(scalar->gen_shape());
        scalar->acquire_tmp_size(EncoderContext{});
        EXPECT_EQ(scalar->get_flops(), c.scalar_flops);
        EXPECT_EQ(scalar->tmp_size, c.scalar_tmp);
    }
    // A folded op still asks for its scratch.
    OpsBase* abs = folded("Abs", {-1, 2, -3});
    abs->acquire_tmp_size(EncoderContext{});
    EXPECT_EQ(abs->tmp_size, 6);
}

// An activation on a model input at 0x40 writing to 0x100 of the output region, commands at 0x200.
class ActiveCmdTest : public ActiveTest {
protected:
    OpsBase* placed(const std::string& type, const Shape& shape) {
        TensorOp* x = data("x", shape);
        x->set_io_type(IoType::In);
        x->data_addr = 0x40;
        OpsBase* op = make(type, {x});
        EXPECT_TRUE(op->gen_shape());
        op->set_io_type(IoType::SeparateOut);
        op->data_addr = 0x100;
        op->cmd_addr = 0x200;
        op->tmp_addr = 0x80;
        return op;
    }
};

TEST_F(ActiveCmdTest, ActivationAttributesAndWords) {
    // type -> calc_type, bound (-1: no key), active_mode
    const struct {
        const char* type;
        const char* calc_type;
        int64_t relu_max_value;
        uint32_t mode;
    } cases[] = {
        {"Relu", "Relu", 0, 1}, {"Relu6", "Relu", 6, 1}, {"Sigmoid", "Sigmoid", -1, 2},
        {"Tanh", "Tanh", -1, 3}, {"Selu", "Selu", -1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        OpsBase* op = placed(c.type, {1, 10});
        op->write_op_cmd(EncoderContext{});
        const CmdAttrs& attrs = op->cmd_attrs();
        EXPECT_EQ(attrs.get_int("data_addr"), 0x30000040);
        EXPECT_EQ(attrs.get_int("out_addr"), 0x40000100);
        EXPECT_EQ(attrs.get_int("cmd_addr"), 0x20000200);
        EXPECT_EQ(attrs.get_text("calc_type"), c.calc_type);
        EXPECT_EQ(attrs.contains("relu_max_value"), c.relu_max_value >= 0);
        if (c.relu_max_value >= 0) {
            EXPECT_EQ(attrs.get_int("relu_max_value"), c.relu_max_value);
        }
        EXPECT_EQ(attrs.get_ints("shape"), (Shape{1, 10}));
        // Formats and scales of the v180 op layer: the input's and the op's own.
        EXPECT_EQ(attrs.get_format("data_format"), Format::Int8);
        EXPECT_EQ(attrs.get_double("data_scale"), 0.5);
        EXPECT_EQ(attrs.get_format("out_format"), Format::Int8);
        EXPECT_EQ(attrs.get_double("out_scale"), 1.0);
        ASSERT_EQ(op->cmd_type, std::vector<std::string>{"op"});
        ASSERT_EQ(op->cmd.size(), 17u);
        EXPECT_EQ(cmd_field(ACTIVE_CMD_LIST, op->cmd, 0, "active_mode"), c.mode);
        EXPECT_EQ(cmd_field(ACTIVE_CMD_LIST, op->cmd, 0, "relu_max_value"), c.relu_max_value > 0 ? c.relu_max_value : 0);
        EXPECT_EQ(cmd_field(ACTIVE_CMD_LIST, op->cmd, 0, "data0_addr"), 0x30000040u);
        EXPECT_EQ(cmd_field(ACTIVE_CMD_LIST, op->cmd, 0, "channel"), 10u);
        EXPECT_EQ(cmd_field(ACTIVE_CMD_LIST, op->cmd, 0, "in0_scale"), 0x3F000000u);
    }
    // An output in the ordinary data region.
    OpsBase* plain = placed("Relu", {4});
    plain->set_io_type(IoType::Out);
    plain->write_op_cmd(EncoderContext{});
    EXPECT_EQ(plain->cmd_attrs().get_int("out_addr"), 0x10000100);
}

TEST_F(ActiveCmdTest, OneInputMathAttributes) {
    // type -> kind, calc_type, scalar (-1: no key)
    const struct {
        const char* type;
        const char* kind;
        const char* calc_type;
        int64_t scalar;
    } cases[] = {
        {"Exp", "TensorScalar", "Exp", 0},       {"Log", "TensorScalar", "Log", 0},
        {"Sqrt", "TensorScalar", "Pow", 0x3800}, {"Reciprocal", "TensorRScalar", "RDiv", 0x3C00},
        {"Neg", "TensorRScalar", "RSub", 0},     {"Square", "ElementWise", "Mul", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        OpsBase* op = placed(c.type, {2, 8});
        op->write_op_cmd(EncoderContext{});
        EXPECT_EQ(op->cmd_type, std::vector<std::string>{"op"});
        EXPECT_EQ(kind_of(*op), c.kind);
        const CmdAttrs& attrs = op->cmd_attrs();
        EXPECT_EQ(attrs.get_text("calc_type"), c.calc_type);
        EXPECT_EQ(attrs.contains("scalar"), c.scalar >= 0);
        if (c.scalar >= 0) {
            EXPECT_EQ(attrs.get_int("scalar"), c.scalar);
        }
        const char* input = c.scalar >= 0 ? "data" : "data0";
        EXPECT_EQ(attrs.get_int(std::string(input) + "_addr"), 0x30000040);
        EXPECT_EQ(attrs.get_format(std::string(input) + "_format"), Format::Int8);
        EXPECT_EQ(attrs.get_double(std::string(input) + "_scale"), 0.5);
        if (c.scalar < 0) {
            EXPECT_EQ(attrs.get_int("data1_addr"), 0x30000040);
            EXPECT_EQ(attrs.get_double("data1_scale"), 0.5);
        }
        EXPECT_EQ(attrs.get_int("out_addr"), 0x40000100);
        EXPECT_EQ(attrs.get_int("cmd_addr"), 0x20000200);
        EXPECT_EQ(attrs.get_double("out_scale"), 1.0);
        EXPECT_EQ(attrs.get_ints("shape"), (Shape{2, 8}));
    }
}

TEST_F(ActiveCmdTest, RsqrtAndAbsRunThroughTheirScratch) {
    // Input of I/O type "in" at 64, scratch at 128, output in DATA at 512, commands at 32.
    for (const char* type : {"Rsqrt", "Abs"}) {
        SCOPED_TRACE(type);
        const bool abs = std::string(type) == "Abs";
        TensorOp* x = data("x", Shape{1, 100});
        x->set_io_type(IoType::In);
        x->data_addr = 64;
        OpsBase* op = make(type, {x});
        ASSERT_TRUE(op->gen_shape());
        op->set_io_type(IoType::Data);
        op->data_addr = 512;
        op->tmp_addr = 128;
        op->cmd_addr = 32;
        op->acquire_tmp_size(EncoderContext{});
        EXPECT_EQ(op->tmp_size, 200);
        const CmdAttrs& attrs = op->cmd_attrs();
        op->write_op_cmd(EncoderContext{});
        ASSERT_EQ(op->cmd.size(), 4u * 17);
        // The first command reads the input into the half-precision scratch block: x * x for Abs,
        // x to the power 0.5 for Rsqrt.
        EXPECT_EQ(op->cmd[2], 0x30000040u);
        if (abs) {
            EXPECT_EQ(op->cmd[3], 0x30000040u);
        } else {
            EXPECT_EQ(op->cmd[11] & 0xFFFFu, 0x3800u);
        }
        // The second command reads the block back into the output; both start at the op's
        // command address, the first command's tiles first (100 elements: 64 and 36).
        EXPECT_EQ(attrs.get_int("data_addr"), 0x10000080);
        EXPECT_EQ(attrs.get_format("data_format"), Format::Fp16);
        EXPECT_EQ(attrs.get_text("calc_type"), abs ? "Pow" : "RDiv");
        EXPECT_EQ(attrs.get_int("scalar"), abs ? 0x3800 : 0x3C00);
        EXPECT_EQ(attrs.get_int("out_addr"), 0x10000200);
        EXPECT_EQ(attrs.get_format("out_format"), Format::Int8);
        EXPECT_EQ(attrs.get_int("cmd_addr"), 0x20000020);
        EXPECT_EQ(op->cmd_type, std::vector<std::string>(4, "op"));
        EXPECT_EQ(op->cmd[5], 0x10000080u);       // first command writes the block
        // The second reads it: a reversed scalar command reads its tensor as its second operand.
        EXPECT_EQ(op->cmd[2 * 17 + (abs ? 2 : 3)], 0x10000080u);
        EXPECT_EQ(kind_of(*op), abs ? "" : "TensorRScalar");
    }
}

TEST_F(ActiveCmdTest, OutputCopyOfAScalarAndShapesWithoutRows) {
    // A rank-0 output is one element of one channel.
    TensorOp* x = data("x", Shape{});
    x->data_addr = 0x40;
    OpsBase* copy = make("Copy", {x});
    ASSERT_TRUE(copy->gen_shape());
    EXPECT_EQ(copy->size(), 2);
    copy->set_io_type(IoType::SeparateOut);
    copy->data_addr = 0;
    copy->cmd_addr = 0;
    copy->write_op_cmd(EncoderContext{});
    ASSERT_EQ(copy->cmd_type, std::vector<std::string>{"op"});
    EXPECT_EQ(copy->cmd[7], (1u << 20) | (1u << 8) | 1u);  // height 1, width 1, channel 1

    // 4099 positions (a prime above the row limit) fold into no rows: the error names the op.
    OpsBase* wide = make("Copy", {data("y", Shape{4099, 2})});
    ASSERT_TRUE(wide->gen_shape());
    wide->data_addr = 0;
    wide->cmd_addr = 0;
    try {
        wide->write_op_cmd(EncoderContext{});
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "[ERROR] op (copy): copy shape [4099, 2] cannot be cut into rows of at most 4095 positions");
    }
}

TEST_F(ActiveCmdTest, FoldedAndViewOpsWriteNothing) {
    OpsBase* folded_op = folded("Relu", {1, -1});
    folded_op->write_op_cmd(EncoderContext{});
    EXPECT_TRUE(folded_op->cmd.empty());
    EXPECT_TRUE(folded_op->cmd_attrs().empty());
    for (const char* type : {"Relu", "Exp", "Square", "Rsqrt", "Abs"}) {
        OpsBase* view = placed(type, {4});
        view->ref_mode = RefMode::OptiValueRef;
        view->write_op_cmd(EncoderContext{});
        EXPECT_TRUE(view->cmd.empty()) << type;
        EXPECT_TRUE(view->cmd_type.empty()) << type;
        EXPECT_TRUE(view->cmd_attrs().empty()) << type;
    }
}

TEST_F(ActiveCmdTest, QuantisedDataNeedTheirScales) {
    OpsBase* op = placed("Sigmoid", {4});
    op->scale.reset();
    try {
        op->write_op_cmd(EncoderContext{});
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("[ERROR] op (Sigmoid) needs the scale of its output op: "))
            << e.what();
    }
    // Half-precision data carry their values: scale 1.
    OpsBase* half = placed("Tanh", {4});
    half->format = Format::Fp16;
    half->input_ops()[0]->format = Format::Fp16;
    half->scale.reset();
    half->write_op_cmd(EncoderContext{});
    EXPECT_EQ(half->cmd_attrs().get_format("data_format"), Format::Fp16);
    EXPECT_EQ(half->cmd_attrs().get_double("data_scale"), 1.0);
    EXPECT_EQ(half->cmd_attrs().get_double("out_scale"), 1.0);
}

}  // namespace
}  // namespace velkor::v150::layerset
