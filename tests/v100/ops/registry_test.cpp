// The v100 op-type table and its reports: rows in order with their classes and notes, exact
// lookups, every registered class built from its row, every type compiled in a small graph (or
// refused by its own family), the note table and the YAML report.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "support/cli.h"
#include "support/compile_probe.h"
#include "support/container.h"
#include "support/error_of.h"
#include "support/v100_graphs.h"
#include "support/v100_image.h"
#include "velkor/common/fileio.h"
#include "velkor/v100/ops.h"
#include "velkor/v100/ops/family_rows.h"

namespace velkor::v100::ops {
namespace {

TEST(OpsFactoryV100, TableRowsInOrder) {
    const auto& map = OpsFactory::OPS_MAP();
    ASSERT_EQ(map.size(), 96u);
    std::vector<std::string> types;
    std::set<OpCreator> classes;
    for (const OpsMapRow& row : map) {
        types.emplace_back(row.type);
        classes.insert(row.obj);
    }
    EXPECT_EQ(std::set<std::string>(types.begin(), types.end()).size(), 96u);
    EXPECT_EQ(classes.size(), 94u);
    // Every tenth row, as the table lists them.
    const std::map<size_t, std::string> every_tenth = {
        {1, "Placeholder"},  {10, "Softmax"},    {11, "Sigmoid"},  {20, "ConcatV2"},  {21, "BiasAdd"},
        {30, "Gather"},      {31, "GatherV2"},   {40, "TensorArrayV3"}, {41, "TensorArrayWriteV3"},
        {50, "LoopCond"},    {51, "NextIteration"}, {52, "ValueCopy"}, {60, "ExpandDims"}, {61, "SquaredDifference"},
        {70, "LogicalNot"},  {71, "Prod"},       {80, "Maximum"},  {81, "Minimum"},   {90, "ReverseV2"},
        {91, "Exp"},         {96, "BatchToSpaceND"},
    };
    for (const auto& [position, type] : every_tenth) EXPECT_EQ(types[position - 1], type) << position;
    for (const OpsMapRow& row : map) EXPECT_EQ(row.is_tf_op, row.type != "ValueCopy") << row.type;
    EXPECT_EQ(std::count_if(map.begin(), map.end(), [](const OpsMapRow& r) { return r.note().empty(); }), 60);
}

// The families' rows make the table whatever order they come in; a place left empty or taken
// twice, or a type with two rows, stops the table being made.
TEST(OpsFactoryV100, RowsStandAtTheirPlaces) {
    const auto types = [](const std::vector<OpsMapRow>& table) {
        std::vector<std::string> names;
        for (const OpsMapRow& r : table) names.emplace_back(r.type);
        return names;
    };
    EXPECT_EQ(types(in_place({row<OpsRelu>(3, {"Relu", 27}, true), row<OpsConst>(1, {"Const", 17}, true),
                              row<OpsValueCopy>(2, {"ValueCopy", 66}, false)})),
              (std::vector<std::string>{"Const", "ValueCopy", "Relu"}));
    EXPECT_EQ(velkor::testing::error_of(
                  [&] { in_place({row<OpsConst>(1, {"Const", 17}, true), row<OpsRelu>(3, {"Relu", 27}, true)}); }),
              "[BUG] op-type table: place 3 holds Relu, where place 2 was due");
    EXPECT_EQ(velkor::testing::error_of(
                  [&] { in_place({row<OpsConst>(1, {"Const", 17}, true), row<OpsRelu>(1, {"Relu", 27}, true)}); }),
              "[BUG] op-type table: place 1 holds Relu, where place 2 was due");
    EXPECT_EQ(velkor::testing::error_of(
                  [&] { in_place({row<OpsAdd>(1, {"Add", 20}, true), row<OpsSub>(2, "Add", {"Sub", 21}, true)}); }),
              "[BUG] op-type table: Add has two rows");
    // The type a row states, with its id, is its class's.
    EXPECT_EQ(velkor::testing::error_of([&] { in_place({row<OpsSub>(1, {"Add", 20}, true)}); }),
              "[BUG] op-type table: place 1 states type Add, where its class is Sub");

    // The table as the families make it: every place filled, every row with a creator and traits.
    const auto& map = OpsFactory::OPS_MAP();
    for (const OpsMapRow& r : map) {
        EXPECT_NE(r.obj, nullptr) << r.type;
        EXPECT_NE(r.traits, nullptr) << r.type;
    }
}

// A row states its class's type and id as the type-id table gives them, checked while it is
// compiled: an id of another type, or a type the table lacks, is no row.
template <velkor::testing::LiteralText Type, int64_t Id>
concept StatesTypeId = requires { typename velkor::testing::ConstantProbe<(TypeId(Type.text, Id), 0)>; };

static_assert(StatesTypeId<"Sum", 42>);
static_assert(!StatesTypeId<"Sum", 43>);
static_assert(StatesTypeId<"Conv2D_1x1_Transpose", 15016>);
static_assert(!StatesTypeId<"AddV2", 20>, "an alias states its class's type");
static_assert(!StatesTypeId<"sum", 42>, "types are exact");

// Every type an op class of the table carries has a graph-band id (below the helper variants'
// 5001, or the private-firmware Transpose), and every graph-band id of the type-id table names
// such a class: the ids above are the helper variants, merged ops and private-firmware types
// that ops create beside themselves.
TEST(OpsFactoryV100, TypeIdTableAndRegisteredClassesAgree) {
    std::set<std::string> class_types;
    for (const OpsMapRow& r : OpsFactory::OPS_MAP()) class_types.insert(std::string(r.traits->type));
    std::set<std::string> graph_band;
    for (const typeindex::OpTypeRow& r : typeindex::OpsDict::OPS_MAP())
        if (r.id < 5001 || r.name == "Transpose") graph_band.insert(std::string(r.name));
    EXPECT_EQ(class_types, graph_band);
}

TEST(OpsFactoryV100, LooksTypesUpExactly) {
    struct Case {
        const char* type;
        const char* made_type;  // nullptr: no creator
    };
    const Case cases[] = {
        {"Add", "Add"},
        {"AddV2", "Add"},
        {"BatchMatMul", "BatchMatMul"},
        {"BatchMatMulV2", "BatchMatMul"},
        {"Div", "Div"},
        {"RealDiv", "RealDiv"},
        {"ValueCopy", "ValueCopy"},
        {"Switch", "Switch"},
        {"FusedBatchNorm", nullptr},
        {"conv2d", nullptr},
        {"", nullptr},
        {"Switch_1", nullptr},
    };
    CompileContext ctx;
    for (const Case& c : cases) {
        const OpCreator create = OpsFactory::get_op_by_type(c.type);
        if (!c.made_type) {
            EXPECT_EQ(create, nullptr) << c.type;
            continue;
        }
        ASSERT_NE(create, nullptr) << c.type;
        EXPECT_EQ(ctx.adopt(create("n", AttrMap{}, ctx))->type(), c.made_type) << c.type;
    }
    EXPECT_EQ(OpsFactory::get_op_by_type("AddV2"), OpsFactory::get_op_by_type("Add"));
    EXPECT_EQ(OpsFactory::get_op_by_type("BatchMatMulV2"), OpsFactory::get_op_by_type("BatchMatMul"));
    EXPECT_NE(OpsFactory::get_op_by_type("RealDiv"), OpsFactory::get_op_by_type("Div"));
}

// A row's key is its class's type but for the two aliases; each op made through a row carries
// its class's traits and type id.
TEST(OpsFactoryV100, EveryRowBuildsTheClassOfItsTraits) {
    const std::map<std::string, std::string> aliases = {{"AddV2", "Add"}, {"BatchMatMulV2", "BatchMatMul"}};
    // The attributes without a default that a class reads when it is made.
    std::map<std::string, AttrMap> required;
    required["Split"]["num_split"].set_i(2);
    required["Unpack"]["num"].set_i(2);
    required["Cast"]["DstT"].set_type(tf::DT_FLOAT);
    Settings settings;
    settings.NPU_UNIT = "NPU64";  // the floor ops need it
    CompileContext ctx(settings);
    // An Exit finds the Enter of its frame, "n", when it is made.
    ctx.adopt(OpsFactory::get_op_by_type("Enter")("n/enter", AttrMap{}, ctx));
    for (const OpsMapRow& row : OpsFactory::OPS_MAP()) {
        const OpTraits& traits = *row.traits;
        const auto alias = aliases.find(std::string(row.type));
        EXPECT_EQ(traits.type, alias == aliases.end() ? row.type : alias->second) << row.type;
        EXPECT_NE(traits.device, Device::None) << row.type;
        EXPECT_EQ(traits.input_num == 0, row.type == "Placeholder" || row.type == "Const" || row.type == "Merge")
            << row.type;

        OpsBase* op = ctx.adopt(row.obj("n/op", required[std::string(row.type)], ctx));
        EXPECT_EQ(op->type(), traits.type) << row.type;
        EXPECT_EQ(op->type_id(), typeindex::OpsDict::get_op_type_id(traits.type)) << row.type;
        EXPECT_TRUE(op->type_id().has_value()) << row.type;
        EXPECT_EQ(op->input_num(), traits.input_num) << row.type;
        // With the 64-bit unit Sqrt runs on the MCU.
        EXPECT_EQ(op->device(), traits.type == "Sqrt" ? Device::Cpu : traits.device) << row.type;
    }
}

// ---- Every type compiles, or ends in its own refusal ---------------------------------------

using tf::DT_BOOL;
using tf::DT_FLOAT;
using tf::DT_INT32;
using tf::GraphBuilder;
using RegistryGraph = std::function<void(GraphBuilder&)>;

// x [1, 2, 4, 4] and its Relu "r", which an output may be a view of.
std::string registry_relu(GraphBuilder& b) {
    b.placeholder("x", DT_FLOAT, Shape{1, 2, 4, 4});
    return b.op("Relu", "r", {"x"}).attr("T", DT_FLOAT);
}
std::string registry_const(GraphBuilder& b, const std::string& name, tf::DataType type, const Shape& shape,
                           const std::vector<double>& values) {
    return b.constant(name, type, shape, values);
}
// out = type(r, the constants `operands` make).
RegistryGraph on_relu(const std::string& type, std::function<std::vector<std::string>(GraphBuilder&)> operands = {}) {
    return [=](GraphBuilder& b) {
        std::vector<std::string> inputs{registry_relu(b)};
        if (operands)
            for (const std::string& o : operands(b)) inputs.push_back(o);
        b.op(type, "out", inputs).attr("T", DT_FLOAT);
    };
}
// out = type(r, y) with y a constant of r's shape.
RegistryGraph with_operand(const std::string& type) {
    return on_relu(type, [](GraphBuilder& b) {
        return std::vector<std::string>{registry_const(b, "y", DT_FLOAT, {1, 2, 4, 4}, {1.5})};
    });
}
// out = r + float(value), value a compile-time tensor the row's op makes from `make`.
RegistryGraph added_to_relu(std::function<std::string(GraphBuilder&)> make) {
    return [=](GraphBuilder& b) {
        const std::string r = registry_relu(b);
        const std::string value = make(b);
        b.op("Cast", "as_float", {value}).attr("SrcT", DT_INT32).attr("DstT", DT_FLOAT);
        b.op("Add", "out", {r, "as_float"}).attr("T", DT_FLOAT);
    };
}
std::function<std::vector<std::string>(GraphBuilder&)> ints(const std::string& name, const std::vector<double>& values) {
    return [=](GraphBuilder& b) {
        return std::vector<std::string>{
            registry_const(b, name, DT_INT32, {static_cast<int64_t>(values.size())}, values)};
    };
}
RegistryGraph reduction(const std::string& type) {
    return [=](GraphBuilder& b) {
        b.op(type, "out", {registry_relu(b), registry_const(b, "axis", DT_INT32, {1}, {3})})
            .attr("T", DT_FLOAT)
            .attr("keep_dims", false);
    };
}
// A 3x3 SAME window over NCHW r.
RegistryGraph window(const std::string& type, bool pool) {
    return [=](GraphBuilder& b) {
        std::vector<std::string> inputs{registry_relu(b)};
        if (!pool) inputs.push_back(registry_const(b, "w", DT_FLOAT, {3, 3, 2, type == "Conv2D" ? 4 : 1}, {0.25}));
        auto node = b.op(type, "out", inputs).attr("T", DT_FLOAT).attr("padding", "SAME").attr("data_format", "NCHW");
        node.attr("strides", std::vector<int64_t>{1, 1, 1, 1});
        if (pool) node.attr("ksize", std::vector<int64_t>{1, 1, 3, 3});
    };
}
// The recurrent loop: every tensor-array and loop-frame type, Less, Range.
void registry_loop(GraphBuilder& b) {
    velkor::testing::recurrent_loop_graph(
        b, 3, 4, 4, 1,
        [](GraphBuilder& g, const std::string& row, const std::vector<std::string>& states) {
            g.op("Add", "rnn/while/cell", {row, states.at(0)}).attr("T", DT_FLOAT);
            return std::vector<std::string>{"rnn/while/cell"};
        },
        {}, 0);
}

struct TypeOutcome {
    const char* type;
    RegistryGraph graph;
    const char* refusal = "";  // empty: compiles
    const char* settings = "";
    const char* input = "[1, 2, 4, 4]";
};

const TypeOutcome kTypeOutcomes[] = {
    {"Placeholder", on_relu("Identity")},
    {"Const", with_operand("Add")},
    {"Identity", on_relu("Identity")},
    {"StopGradient", on_relu("StopGradient")},
    {"Print", on_relu("Print", [](GraphBuilder&) { return std::vector<std::string>{"r"}; })},
    {"Assert", on_relu("Assert", [](GraphBuilder&) { return std::vector<std::string>{"r"}; })},
    {"MatMul", [](GraphBuilder& b) {
         b.placeholder("x", DT_FLOAT, Shape{1, 8});
         b.op("MatMul", "out", {"x", registry_const(b, "w", DT_FLOAT, {8, 4}, {0.5})}).attr("T", DT_FLOAT);
     }, "", "", "[1, 8]"},
    {"BatchMatMul", on_relu("BatchMatMul", [](GraphBuilder& b) {
         return std::vector<std::string>{registry_const(b, "w", DT_FLOAT, {1, 2, 4, 3}, {0.5})};
     })},
    {"BatchMatMulV2", on_relu("BatchMatMulV2", [](GraphBuilder& b) {
         return std::vector<std::string>{registry_const(b, "w", DT_FLOAT, {1, 2, 4, 3}, {0.5})};
     })},
    {"Add", with_operand("Add")},
    {"AddV2", with_operand("AddV2")},
    {"Sub", with_operand("Sub")},
    {"Mul", with_operand("Mul")},
    {"Div", with_operand("Div")},
    {"RealDiv", with_operand("RealDiv")},
    {"BiasAdd", on_relu("BiasAdd", [](GraphBuilder& b) {
         return std::vector<std::string>{registry_const(b, "bias", DT_FLOAT, {4}, {0.5})};
     })},
    {"Softmax", on_relu("Softmax")},
    {"Sigmoid", on_relu("Sigmoid")},
    {"Tanh", on_relu("Tanh")},
    {"Relu", on_relu("Relu")},
    {"Relu6", on_relu("Relu6")},
    {"Selu", on_relu("Selu")},
    {"Exp", on_relu("Exp")},
    {"Abs", on_relu("Abs")},
    {"Shape", [](GraphBuilder& b) {
         const std::string r = registry_relu(b);
         b.op("Shape", "shape", {"x"}).attr("T", DT_FLOAT).attr("out_type", DT_INT32);
         b.op("Reshape", "out", {r, "shape"}).attr("T", DT_FLOAT);
     }},
    {"Fill", added_to_relu([](GraphBuilder& b) {
         return b.op("Fill", "fill", {registry_const(b, "dims", DT_INT32, {1}, {4}), registry_const(b, "one", DT_INT32, {}, {1})})
             .attr("T", DT_INT32);
     })},
    {"Rank", added_to_relu([](GraphBuilder& b) { return b.op("Rank", "rank", {"r"}).attr("T", DT_FLOAT); })},
    {"Range", added_to_relu([](GraphBuilder& b) {
         return b.op("Range", "range", {registry_const(b, "start", DT_INT32, {}, {0}), registry_const(b, "limit", DT_INT32, {}, {4}),
                                        registry_const(b, "delta", DT_INT32, {}, {1})})
             .attr("Tidx", DT_INT32);
     })},
    {"Cast", added_to_relu([](GraphBuilder& b) { return registry_const(b, "c", DT_INT32, {4}, {1, 2, 3, 4}); })},
    {"StridedSlice", on_relu("StridedSlice", [](GraphBuilder& b) {
         return std::vector<std::string>{registry_const(b, "begin", DT_INT32, {4}, {0, 0, 0, 1}),
                                         registry_const(b, "end", DT_INT32, {4}, {1, 2, 4, 3}),
                                         registry_const(b, "step", DT_INT32, {4}, {1, 1, 1, 1})};
     })},
    {"Slice", on_relu("Slice", [](GraphBuilder& b) {
         return std::vector<std::string>{registry_const(b, "begin", DT_INT32, {4}, {0, 0, 0, 1}),
                                         registry_const(b, "size", DT_INT32, {4}, {1, 2, 4, 2})};
     })},
    {"Concat", [](GraphBuilder& b) {
         const std::string r = registry_relu(b);
         b.op("Concat", "out", {registry_const(b, "axis", DT_INT32, {}, {3}), r, r}).attr("T", DT_FLOAT).attr("N", int64_t{2});
     }},
    {"ConcatV2", on_relu("ConcatV2", [](GraphBuilder& b) {
         return std::vector<std::string>{"r", registry_const(b, "axis", DT_INT32, {}, {3})};
     })},
    {"Split", [](GraphBuilder& b) {
         const std::string r = registry_relu(b);
         b.op("Split", "split", {registry_const(b, "axis", DT_INT32, {}, {3}), r}).attr("T", DT_FLOAT).attr("num_split", int64_t{2});
         b.op("Add", "out", {"split", "split:1"}).attr("T", DT_FLOAT);
     }},
    {"Unpack", [](GraphBuilder& b) {
         b.op("Unpack", "unpack", {registry_relu(b)}).attr("T", DT_FLOAT).attr("num", int64_t{2}).attr("axis", int64_t{1});
         b.op("Add", "out", {"unpack", "unpack:1"}).attr("T", DT_FLOAT);
     }},
    {"Pack", [](GraphBuilder& b) {
         const std::string r = registry_relu(b);
         b.op("Pack", "out", {r, r}).attr("T", DT_FLOAT).attr("N", int64_t{2}).attr("axis", int64_t{0});
     }},
    {"Reshape", on_relu("Reshape", ints("to", {1, 32}))},
    {"Squeeze", [](GraphBuilder& b) {
         b.op("Squeeze", "out", {registry_relu(b)}).attr("T", DT_FLOAT).attr("squeeze_dims", std::vector<int64_t>{0});
     }},
    {"ExpandDims", on_relu("ExpandDims", ints("dim", {0}))},
    {"Transpose", on_relu("Transpose", ints("perm", {0, 2, 3, 1}))},
    {"Conv2D", window("Conv2D", false)},
    {"DepthwiseConv2dNative", window("DepthwiseConv2dNative", false)},
    {"MaxPool", window("MaxPool", true)},
    {"AvgPool", window("AvgPool", true)},
    {"Conv2DBackpropInput", [](GraphBuilder& b) {
         const std::string r = registry_relu(b);
         b.op("Conv2DBackpropInput", "out", {registry_const(b, "sizes", DT_INT32, {4}, {1, 3, 4, 4}),
                                             registry_const(b, "w", DT_FLOAT, {3, 3, 3, 2}, {0.25}), r})
             .attr("T", DT_FLOAT).attr("padding", "SAME").attr("data_format", "NCHW")
             .attr("strides", std::vector<int64_t>{1, 1, 1, 1});
     }, "", "NPU_UNIT: NPU64\n"},
    {"Gather", on_relu("Gather", ints("indices", {0}))},
    {"GatherV2", on_relu("GatherV2", [](GraphBuilder& b) {
         return std::vector<std::string>{registry_const(b, "indices", DT_INT32, {1}, {0}),
                                         registry_const(b, "axis", DT_INT32, {}, {0})};
     })},
    {"Sum", reduction("Sum")},
    {"Mean", reduction("Mean")},
    {"Max", reduction("Max")},
    {"Min", reduction("Min")},
    {"All", reduction("All")},
    {"Any", reduction("Any")},
    {"Prod", reduction("Prod"), "[ERROR] out Prod input value must be preared"},
    {"Less", with_operand("Less")},
    {"Equal", with_operand("Equal")},
    {"GreaterEqual", with_operand("GreaterEqual")},
    {"LessEqual", with_operand("LessEqual")},
    {"LogicalAnd", with_operand("LogicalAnd")},
    {"LogicalOr", with_operand("LogicalOr")},
    {"LogicalXor", with_operand("LogicalXor")},
    {"LogicalNot", on_relu("LogicalNot")},
    {"Maximum", with_operand("Maximum")},
    {"Minimum", with_operand("Minimum")},
    {"SquaredDifference", with_operand("SquaredDifference")},
    {"FloorDiv", with_operand("FloorDiv"), "", "NPU_UNIT: NPU64\n"},
    {"FloorMod", with_operand("FloorMod"), "", "NPU_UNIT: NPU64\n"},
    {"Pow", with_operand("Pow")},
    {"Reciprocal", on_relu("Reciprocal")},
    {"Square", on_relu("Square")},
    {"Rsqrt", on_relu("Rsqrt")},
    {"Neg", on_relu("Neg")},
    {"Sqrt", on_relu("Sqrt")},
    {"Log", on_relu("Log")},
    {"AddN", [](GraphBuilder& b) {
         const std::string r = registry_relu(b);
         b.op("AddN", "out", {r, r}).attr("T", DT_FLOAT).attr("N", int64_t{2});
     }},
    {"Pad", on_relu("Pad", [](GraphBuilder& b) {
         return std::vector<std::string>{registry_const(b, "paddings", DT_INT32, {4, 2}, {0, 0, 0, 0, 1, 1, 1, 1})};
     })},
    {"Tile", on_relu("Tile", ints("multiples", {1, 2, 1, 1}))},
    {"ReverseV2", on_relu("ReverseV2", ints("axis", {3}))},
    {"Select", [](GraphBuilder& b) {
         const std::string r = registry_relu(b);
         b.op("Select", "out", {registry_const(b, "cond", DT_BOOL, {1}, {1}), r, "x"}).attr("T", DT_FLOAT);
     }},
    {"ListDiff", on_relu("ListDiff", [](GraphBuilder& b) {
         return std::vector<std::string>{registry_const(b, "y", DT_FLOAT, {1}, {0})};
     }), "[ERROR] out ListDiff input must be prepared"},
    {"LogSoftmax", on_relu("LogSoftmax"), "[ERROR] out LogSoftmax input value must be prepared"},
    {"SpaceToBatchND", on_relu("SpaceToBatchND", [](GraphBuilder& b) {
         return std::vector<std::string>{registry_const(b, "block", DT_INT32, {2}, {2, 2}),
                                         registry_const(b, "pads", DT_INT32, {2, 2}, {0, 0, 0, 0})};
     }), "[ERROR] SpaceToBatchND calculation is not supported."},
    {"BatchToSpaceND", on_relu("BatchToSpaceND", [](GraphBuilder& b) {
         return std::vector<std::string>{registry_const(b, "block", DT_INT32, {2}, {1, 1}),
                                         registry_const(b, "crops", DT_INT32, {2, 2}, {0, 0, 0, 0})};
     }), "[ERROR] BatchToSpaceND calculation is not supported."},
};

// The types the recurrent loop compiles: its tensor arrays, loop frames and Switch and Merge.
const char* const kLoopTypes[] = {"TensorArrayV3", "TensorArrayWriteV3", "TensorArrayReadV3", "TensorArrayScatterV3",
                                  "TensorArraySizeV3", "TensorArrayGatherV3", "Switch", "Merge", "Enter", "Exit",
                                  "LoopCond", "NextIteration"};

// What a compile of `graph` ends in: "" for an image that passes the structural check, else the
// compile's output or the image's faults.
std::string compile_outcome(const RegistryGraph& graph, const std::string& settings, const std::string& input,
                            const std::string& outputs, std::set<std::string>& node_types) {
    velkor::testing::TempDir dir;
    GraphBuilder b;
    graph(b);
    for (const auto& node : b.graph().node()) node_types.insert(node.op());
    b.write((dir / "model.pb").string());
    dir.write("cfg.yaml", "MODEL_FILE: model.pb\nGENERATION: v100\nOUTPUT_TYPE: raw\nOUTPUT_FILE: model.bin\n" + settings +
                              "INPUT_OPS:\n  x: " + input + "\nOUTPUT_OPS: " + outputs + "\n");
    const auto result = velkor::testing::run_velkor("run -c cfg.yaml", dir.path());
    if (result.exit_code != 0) return result.output;
    const auto image = velkor::testing::v100_image(velkor::testing::read_container((dir / "model.bin").string()));
    return fmt::format("{}", fmt::join(velkor::testing::check_v100_image(image), "\n"));
}

// Every type of the table compiles in a small graph that holds it, or ends in the refusal its
// family gives; none stops because its family is missing.
TEST(OpsFactoryV100, EveryTypeCompilesOrEndsInItsRefusal) {
    std::set<std::string> covered;
    for (const TypeOutcome& row : kTypeOutcomes) {
        SCOPED_TRACE(row.type);
        std::set<std::string> node_types;
        const std::string outcome = compile_outcome(row.graph, row.settings, row.input, "[out]", node_types);
        EXPECT_TRUE(node_types.contains(row.type));
        if (*row.refusal)
            EXPECT_NE(outcome.find(row.refusal), std::string::npos) << outcome;
        else
            EXPECT_EQ(outcome, "");
        covered.insert(row.type);
    }
    std::set<std::string> loop_types;
    EXPECT_EQ(compile_outcome(registry_loop, "", "[3, 1, 4]", "[out, state]", loop_types), "");
    for (const char* type : kLoopTypes) {
        EXPECT_TRUE(loop_types.contains(type)) << type;
        covered.insert(type);
    }
    covered.insert("ValueCopy");  // made by the ops that need a copy, never read from a graph
    for (const OpsMapRow& row : OpsFactory::OPS_MAP()) EXPECT_TRUE(covered.contains(std::string(row.type))) << row.type;
    EXPECT_EQ(covered.size(), OpsFactory::OPS_MAP().size());
}

// The ops the graph builder makes one op per output for, and how many outputs a consumer may
// read of each.
TEST(OpsFactoryV100, MultiOutputOpsNameTheirPerOutputClass) {
    CompileContext ctx;
    struct Case {
        const char* type;
        const char* key;  // the count attribute, or nullptr
        int64_t outputs;
        const char* per_output_type;  // nullptr: none
    };
    const Case cases[] = {
        {"Split", "num_split", 3, "Split_1"},  {"Unpack", "num", 4, "Unpack_1"},
        {"TensorArrayV3", nullptr, 2, "TensorArrayV3_1"}, {"Switch", nullptr, 2, "Switch_1"},
        {"Add", nullptr, 1, nullptr},
        {"Merge", nullptr, 1, nullptr},
    };
    for (const Case& c : cases) {
        AttrMap attrs;
        if (c.key) attrs[c.key].set_i(c.outputs);
        OpsBase* op = ctx.adopt(OpsFactory::get_op_by_type(c.type)("n", attrs, ctx));
        EXPECT_EQ(op->output_num(), c.outputs) << c.type;
        if (!c.per_output_type) {
            EXPECT_EQ(op->gg_expand_factory(), nullptr) << c.type;
            continue;
        }
        ASSERT_NE(op->gg_expand_factory(), nullptr) << c.type;
        OpsBase* part = ctx.adopt(op->gg_expand_factory()("n:1", AttrMap{}, ctx));
        EXPECT_EQ(part->type(), c.per_output_type);
        EXPECT_EQ(part->gg_expand_factory(), nullptr);
    }
}

// The rows of the note table in rendered order, read off the first column.
std::vector<std::string> rendered_types(const std::string& text) {
    std::vector<std::string> types;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("| ", 0) != 0) continue;
        std::string cell = line.substr(2, line.find(' ', 2) - 2);
        if (!cell.empty() && cell != "ZOL_OPS") types.push_back(cell);
    }
    return types;
}

TEST(OpsFactoryV100, NoteTableListsTheTensorFlowTypesSorted) {
    TextTable table = OpsFactory::get_ops_note();
    EXPECT_EQ(table.field_names(), (std::vector<std::string>{"ZOL_OPS (TENSORFLOW)", "NOTE"}));
    EXPECT_EQ(table.rows().size(), 95u);
    EXPECT_EQ(table.align("ZOL_OPS (TENSORFLOW)"), 'l');
    EXPECT_EQ(table.align("NOTE"), 'l');
    EXPECT_EQ(table.sortby(), "ZOL_OPS (TENSORFLOW)");

    const std::string text = table.render();
    const std::vector<std::string> order = rendered_types(text);
    ASSERT_EQ(order.size(), 95u) << text;
    EXPECT_EQ(order.front(), "Abs");
    EXPECT_EQ(order.back(), "Unpack");
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(std::find(order.begin(), order.end(), "ValueCopy"), order.end());
    auto pos = [&](const std::string& t) { return std::find(order.begin(), order.end(), t) - order.begin(); };
    EXPECT_LT(pos("AddN"), pos("AddV2"));
    EXPECT_LT(pos("Conv2D"), pos("Conv2DBackpropInput"));
    EXPECT_LT(pos("LogSoftmax"), pos("LogicalAnd"));
    EXPECT_LT(pos("BatchMatMul"), pos("BatchMatMulV2"));

    // A three-line note: its cell spans three lines, the first column blank below its type; the
    // widest note line is 58 columns, its wide characters counting two.
    const std::string conv_rows =
        "| Conv2D                | 第2个参数（权重）数值必须编译时确定" + std::string(58 - 35, ' ') + " |\n"
        "|                       | 数据格式为NCHW时计算效率更高" + std::string(58 - 28, ' ') + " |\n"
        "|                       | 卷积核H<=11，W<=11，H和W相等且是奇数时效率较高，stride<=63 |\n";
    EXPECT_NE(text.find(conv_rows), std::string::npos) << text;
    EXPECT_NE(text.find("| MaxPool               | 数据格式为NCHW时计算效率更高" + std::string(58 - 28, ' ') +
                        " |\n|                       | stride<=63"),
              std::string::npos);
    EXPECT_NE(text.find("\n| Placeholder           |      "), std::string::npos);
}

TEST(OpsFactoryV100, OperatorReportRoundTripsAsPlainAsciiYaml) {
    velkor::testing::TempDir dir;
    const auto saved = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    dir.write("zol_op_info.yaml", "stale: true\n");
    OpsFactory::dump_layerset();
    const std::string first = read_file_bytes("zol_op_info.yaml");
    OpsFactory::dump_layerset();
    const std::string second = read_file_bytes("zol_op_info.yaml");
    std::filesystem::current_path(saved);

    EXPECT_EQ(first, second);
    EXPECT_EQ(first, OpsFactory::layerset_yaml());
    EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    const YAML::Node report = YAML::Load(first);
    ASSERT_TRUE(report.IsMap());
    std::map<std::string, std::string> read_back, expected;
    std::vector<std::string> keys;
    for (const auto& entry : report) {
        keys.push_back(entry.first.as<std::string>());
        read_back[keys.back()] = entry.second.as<std::string>();
    }
    for (const OpsMapRow& row : OpsFactory::OPS_MAP())
        if (row.is_tf_op) expected[std::string(row.type)] = std::string(row.note());
    EXPECT_EQ(read_back, expected);
    EXPECT_EQ(read_back.size(), 95u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(read_back["Placeholder"], "");
    EXPECT_EQ(read_back["MaxPool"], "数据格式为NCHW时计算效率更高\nstride<=63");
}

}  // namespace
}  // namespace velkor::v100::ops
