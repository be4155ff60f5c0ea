// The v100 op-type table and its reports: rows in order with their classes and notes, exact
// lookups, every registered class built from its row and stopping at every lifecycle step until
// its family is built, the note table and the YAML report.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "support/cli.h"
#include "support/error_of.h"
#include "velkor/common/fileio.h"
#include "velkor/v100/ops.h"

namespace velkor::v100::ops {
namespace {

using velkor::testing::error_of;

TEST(OpsFactoryV100, TableRowsInOrder) {
    const auto& map = OpsFactory::OPS_MAP;
    ASSERT_EQ(map.size(), 96u);
    std::vector<std::string> types;
    std::set<OpCreator> classes;
    for (const OpsMapRow& row : map) {
        types.push_back(row.type);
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
// its class's traits and type id, and stops at its first lifecycle step, naming itself, until
// its family is built.
TEST(OpsFactoryV100, EveryRowBuildsTheClassOfItsTraits) {
    const std::map<std::string, std::string> aliases = {{"AddV2", "Add"}, {"BatchMatMulV2", "BatchMatMul"}};
    const std::set<std::string, std::less<>> built = {"Placeholder", "Const",         "Identity", "Print",       "Assert",
                                         "StopGradient", "Enter",        "Exit",     "NextIteration", "LoopCond",
                                         "ValueCopy",   "MatMul",        "BatchMatMul", "Add",      "Sub",
                                         "Mul",         "BiasAdd",       "Softmax",  "Sigmoid",     "Tanh",
                                         "Relu",        "Relu6",         "Selu",     "Exp",         "Abs",
                                         // Two-input MCU ops, division, power, one-input math, AddN.
                                         "Less", "Equal", "GreaterEqual", "LessEqual", "LogicalAnd", "LogicalOr",
                                         "LogicalXor", "LogicalNot", "Maximum", "Minimum", "SquaredDifference",
                                         "FloorDiv", "FloorMod", "Div", "RealDiv", "Pow", "Reciprocal", "Square",
                                         "Neg", "AddN", "Sqrt", "Rsqrt", "Log",
                                         // Convolutions and pools.
                                         "Conv2D", "DepthwiseConv2dNative", "Conv2DBackpropInput", "MaxPool", "AvgPool",
                                         // Data movement and log-softmax.
                                         "Pad", "Tile", "ReverseV2", "Select", "ListDiff", "SpaceToBatchND",
                                         "BatchToSpaceND", "LogSoftmax",
                                         // tensor arrays, gathers, reductions, control flow
                                         "TensorArrayV3", "TensorArrayWriteV3", "TensorArrayReadV3", "TensorArrayScatterV3",
                                         "TensorArraySizeV3", "TensorArrayGatherV3", "Gather", "GatherV2", "Sum", "Mean",
                                         "Max", "Min", "All", "Any", "Prod", "Switch", "Merge"};
    // The shape, slicing, concatenation and layout family.
    const std::set<std::string, std::less<>> built_layout = {
        "Shape", "Fill", "StridedSlice", "Slice", "Concat", "ConcatV2", "Split", "Split_1", "Pack",
        "Reshape", "Squeeze", "ExpandDims", "Rank", "Range", "Cast", "Transpose", "Unpack", "Unpack_1"};
    // The attributes without a default that a class reads when it is made.
    std::map<std::string, AttrMap> required;
    required["Split"]["num_split"].set_i(2);
    required["Unpack"]["num"].set_i(2);
    required["Cast"]["DstT"].set_type(tf::DT_FLOAT);
    for (bool nre : {true, false}) {
        Settings settings;
        settings.NRE = nre;
        settings.NPU_UNIT = "NPU64";  // the floor ops need it
        CompileContext ctx(settings);
        // An Exit finds the Enter of its frame, "n", when it is made.
        ctx.adopt(OpsFactory::get_op_by_type("Enter")("n/enter", AttrMap{}, ctx));
        for (const OpsMapRow& row : OpsFactory::OPS_MAP) {
            const OpTraits& traits = *row.traits;
            const auto alias = aliases.find(row.type);
            EXPECT_EQ(traits.type, alias == aliases.end() ? row.type : alias->second) << row.type;
            EXPECT_NE(traits.device, Device::None) << row.type;
            EXPECT_EQ(traits.input_num == 0, row.type == "Placeholder" || row.type == "Const" || row.type == "Merge")
                << row.type;

            OpsBase* op = ctx.adopt(row.obj("n/op", required[row.type], ctx));
            EXPECT_EQ(op->type(), traits.type) << row.type;
            EXPECT_EQ(op->type_id(), typeindex::OpsDict::get_op_type_id(traits.type)) << row.type;
            EXPECT_TRUE(op->type_id().has_value()) << row.type;
            EXPECT_EQ(op->input_num(), traits.input_num) << row.type;
            // With the 64-bit unit Sqrt runs on the MCU.
            EXPECT_EQ(op->device(), traits.type == "Sqrt" ? Device::Cpu : traits.device) << row.type;
            if (built.contains(traits.type) || built_layout.contains(traits.type)) continue;
            const std::string stop = "[ERROR] n/op: " + std::string(traits.type) + " is not supported by this build yet";
            EXPECT_EQ(error_of([&] { op->gen_shape(); }), stop) << row.type;
            EXPECT_EQ(error_of([&] { op->write_op_cmd(false); }), stop) << row.type;
        }
    }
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
    for (const OpsMapRow& row : OpsFactory::OPS_MAP)
        if (row.is_tf_op) expected[row.type] = std::string(row.note());
    EXPECT_EQ(read_back, expected);
    EXPECT_EQ(read_back.size(), 95u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(read_back["Placeholder"], "");
    EXPECT_EQ(read_back["MaxPool"], "数据格式为NCHW时计算效率更高\nstride<=63");
}

}  // namespace
}  // namespace velkor::v100::ops
