#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "support/cli.h"
#include "velkor/common/fileio.h"
#include "velkor/v150/layerset.h"

namespace velkor::v150::layerset {
namespace {

TEST(OpsFactory, LooksTypesUpExactly) {
    OpContext book;
    OpArena arena;
    struct Case {
        const char* type;
        const char* made_type;  // nullptr: no creator
    };
    const Case cases[] = {
        {"Conv2D", "Conv2D"},  {"RealDiv", "Div"},       {"FusedBatchNormV3", "FusedBatchNorm"},
        {"Copy", "copy"},      {"Identity", "Identity"}, {"Maximum", "Maximum"},
        {"conv2d", nullptr},   {"", nullptr},            {"Split", "Split"},
    };
    for (const auto& c : cases) {
        OpCreator create = OpsFactory::get_op_by_type(c.type);
        if (!c.made_type) {
            EXPECT_EQ(create, nullptr) << c.type;
            continue;
        }
        ASSERT_NE(create, nullptr) << c.type;
        EXPECT_EQ(arena.adopt(create("n", AttrMap{}, book))->type(), c.made_type);
    }
    EXPECT_EQ(OpsFactory::get_op_by_type("RealDiv"), OpsFactory::get_op_by_type("Div"));
    EXPECT_EQ(OpsFactory::get_op_by_type("FusedBatchNorm"), OpsFactory::get_op_by_type("FusedBatchNormV2"));
}

// A row's key is its class's type, but for the types that deliberately build another type's
// class; every registered class says where its ops run, and only the graph inputs take no
// input. Each op made through a row carries its class's traits.
TEST(OpsFactory, EveryRowBuildsTheClassOfItsTraits) {
    const std::map<std::string, std::string> aliases = {
        {"RealDiv", "Div"},
        {"FusedBatchNormV2", "FusedBatchNorm"},
        {"FusedBatchNormV3", "FusedBatchNorm"},
        {"Copy", "copy"},
    };
    // The attributes that some constructors require: a constant's value, a pool's window.
    AttrMap attrs;
    tf::TensorProto& zero = *attrs["value"].mutable_tensor();
    zero.set_dtype(tf::DT_FLOAT);
    zero.add_float_val(0);
    attrs["padding"].set_s("VALID");
    for (const char* key : {"ksize", "strides"})
        for (int64_t d : {1, 2, 2, 1}) attrs[key].mutable_list()->add_i(d);
    OpContext book;
    OpArena arena;
    for (const auto& row : OpsFactory::OPS_MAP()) {
        const OpTraits& traits = *row.traits;
        const auto alias = aliases.find(std::string(row.type));
        EXPECT_EQ(traits.type, alias == aliases.end() ? row.type : alias->second) << row.type;
        EXPECT_NE(traits.device, Device::None) << row.type;
        EXPECT_EQ(traits.input_num == 0, row.type == "Placeholder" || row.type == "Const") << row.type;

        const OpsBase* op = arena.adopt(row.obj("n", attrs, book));
        EXPECT_EQ(op->type(), traits.type) << row.type;
        EXPECT_EQ(op->input_num(), traits.input_num) << row.type;
        EXPECT_EQ(op->device(), traits.device) << row.type;
    }
}

TEST(OpsFactory, TableHoldsFiftyEightRowsOfFiftyFiveClasses) {
    const auto& map = OpsFactory::OPS_MAP();
    EXPECT_EQ(map.size(), 58u);
    EXPECT_EQ(std::count_if(map.begin(), map.end(), [](const OpsMapRow& r) { return r.is_tf_op; }), 52);
    std::set<OpCreator> classes;
    std::set<std::string> internal;
    for (const auto& row : map) {
        classes.insert(row.obj);
        if (!row.is_tf_op) internal.emplace(row.type);
    }
    EXPECT_EQ(classes.size(), 55u);
    EXPECT_EQ(internal, (std::set<std::string>{"SubSplit", "Fp16ToFp32", "Copy", "MatMulBiasAdd", "Conv2DBiasAdd",
                                               "DepthwiseConv2dBiasAdd"}));
    EXPECT_EQ(map.front().type, "Placeholder");
    EXPECT_EQ(map.back().type, "DepthwiseConv2dBiasAdd");
}

TEST(OpsFactory, NoteTableListsTheTensorFlowTypesSorted) {
    TextTable table = OpsFactory::get_ops_note();
    EXPECT_EQ(table.field_names(), (std::vector<std::string>{"ORTA_OPS (TENSORFLOW)", "NOTE"}));
    EXPECT_EQ(table.rows().size(), 52u);
    EXPECT_EQ(table.align("ORTA_OPS (TENSORFLOW)"), 'l');
    EXPECT_EQ(table.align("NOTE"), 'l');
    EXPECT_EQ(table.sortby(), "ORTA_OPS (TENSORFLOW)");

    std::string text = table.render();
    std::vector<std::string> order;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("| ", 0) != 0) continue;
        std::string cell = line.substr(2, line.find(' ', 2) - 2);
        if (!cell.empty() && cell != "ORTA_OPS") order.push_back(cell);
    }
    ASSERT_EQ(order.size(), 52u) << text;
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
              (std::vector<std::string>{"Abs", "Add", "AddV2", "AvgPool"}));
    EXPECT_EQ(std::vector<std::string>(order.end() - 3, order.end()),
              (std::vector<std::string>{"Sum", "Tanh", "Transpose"}));
    auto pos = [&](const std::string& t) { return std::find(order.begin(), order.end(), t) - order.begin(); };
    EXPECT_LT(pos("DepthwiseConv2dNative"), pos("Div"));
    EXPECT_LT(pos("MatMul"), pos("MaxPool"));
    for (const char* later : {"Square", "SquaredDifference", "Squeeze"}) EXPECT_LT(pos("Sqrt"), pos(later));

    // The pooling note spans four lines of its cell; the first column stays blank below its type.
    // The pooling note spans four lines of its cell; the first column stays blank below its
    // type. The widest note line is 71 columns, its wide characters counting two.
    const std::string pool_rows =
        "| AvgPool               | 数据格式只支持NHWC" + std::string(71 - 18, ' ') + " |\n"
        "|                       | 池化窗口H和W范围必须是1-15" + std::string(71 - 26, ' ') + " |\n"
        "|                       | 池化窗口H和W不能都是1" + std::string(71 - 21, ' ') + " |\n"
        "|                       | 池化窗口H和stride_h必须相同，池化窗口W和stride_w必须相同" + std::string(71 - 56, ' ') + " |\n";
    EXPECT_NE(text.find(pool_rows), std::string::npos) << text;
    EXPECT_EQ(text.substr(0, 26), "+-----------------------+-");
    EXPECT_NE(text.find("\n| Placeholder           |      "), std::string::npos);
}

TEST(OpsFactory, OperatorReportRoundTripsAsPlainAsciiYaml) {
    velkor::testing::TempDir dir;
    auto saved = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    dir.write("orta_op_info.yaml", "stale: true\n");
    OpsFactory::dump_layerset();
    std::string first = read_file_bytes("orta_op_info.yaml");
    OpsFactory::dump_layerset();
    std::string second = read_file_bytes("orta_op_info.yaml");
    std::filesystem::current_path(saved);

    EXPECT_EQ(first, second);
    EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    YAML::Node report = YAML::Load(first);
    ASSERT_TRUE(report.IsMap());
    EXPECT_EQ(report.size(), 52u);
    std::vector<std::string> keys;
    for (const auto& entry : report) keys.push_back(entry.first.as<std::string>());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    for (const auto& row : OpsFactory::OPS_MAP()) {
        if (!row.is_tf_op) {
            EXPECT_FALSE(report[std::string(row.type)]) << row.type;
            continue;
        }
        EXPECT_EQ(report[std::string(row.type)].as<std::string>(), row.note()) << row.type;
    }
    EXPECT_EQ(report["Placeholder"].as<std::string>(), "");
    EXPECT_FALSE(report["stale"]);
}

}  // namespace
}  // namespace velkor::v150::layerset
