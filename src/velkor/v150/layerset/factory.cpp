#include <algorithm>

#include <yaml-cpp/yaml.h>

#include "velkor/common/fileio.h"
#include "velkor/v150/layerset.h"

namespace velkor::v150::layerset {

namespace {

template <class T>
std::unique_ptr<OpsBase> create(std::string name, AttrMap attrs, RefManager& aliasbook) {
    return std::make_unique<T>(std::move(name), std::move(attrs), aliasbook);
}

// The notes are shown to users as they stand; a note of several lines has one line feed
// between two lines.
const char* const NOTE_A = "第2个参数数值必须编译时确定";
const char* const NOTE_B = "第1个参数的Batch必须小于256";
const char* const NOTE_C =
    "第2个参数（权重）数值必须编译时确定\n"
    "第1个参数的Batch必须小于256\n"
    "数据格式只支持NHWC\n"
    "input channel为1时，只支持VALID，卷积核H*W<=49，H<=11，W<=11，stride<=4\n"
    "input channel不为1时，卷积核H<=15，W<=15，stride<=15";
const char* const NOTE_D =
    "第2个参数（权重）数值必须编译时确定\n"
    "第1个参数的Batch必须小于256\n"
    "数据格式只支持NHWC\n"
    "卷积核H*W<=49，H<=11，W<=11，stride<=4";
const char* const NOTE_E =
    "第2个参数数值必须编译时确定\n"
    "只支持二维转置或可以当成二维转置的操作";
const char* const NOTE_F = "维度信息必须编译时确定";
const char* const NOTE_G =
    "数据格式只支持NHWC\n"
    "池化窗口H和W范围必须是1-15\n"
    "池化窗口H和W不能都是1\n"
    "池化窗口H和stride_h必须相同，池化窗口W和stride_w必须相同";
const char* const NOTE_H =
    "第2个参数（指数）数值必须编译时确定\n"
    "第1个参数（数据）必须大于0";
const char* const NOTE_I = "只支持转成卷积dilation>1的情况";
const char* const NOTE_J = "两个输入Tensor必须shape一致";

const char* const OPS_FIELD = "ORTA_OPS (TENSORFLOW)";
const char* const NOTE_FIELD = "NOTE";
const char* const LAYERSET_REPORT = "orta_op_info.yaml";

// The TensorFlow types, in table order.
std::vector<const OpsMapRow*> listed_types() {
    std::vector<const OpsMapRow*> rows;
    for (const auto& row : OpsFactory::OPS_MAP)
        if (row.is_tf_op) rows.push_back(&row);
    return rows;
}

}  // namespace

const std::vector<OpsMapRow> OpsFactory::OPS_MAP = {
    {"Placeholder", &create<OpsPlaceholder>, true, ""},
    {"Const", &create<OpsConst>, true, ""},
    {"Identity", &create<OpsIdentity>, true, ""},
    {"Reshape", &create<OpsReshape>, true, NOTE_A},
    {"Squeeze", &create<OpsSqueeze>, true, ""},
    {"ExpandDims", &create<OpsExpandDims>, true, NOTE_A},
    {"MatMul", &create<OpsMatMul>, true, NOTE_B},
    {"BatchMatMulV2", &create<OpsBatchMatMulV2>, true, NOTE_B},
    {"Conv2D", &create<OpsConv2D>, true, NOTE_C},
    {"DepthwiseConv2dNative", &create<OpsDepthwiseConv2dNative>, true, NOTE_D},
    {"Transpose", &create<OpsTranspose>, true, NOTE_E},
    {"Add", &create<OpsAdd>, true, ""},
    {"AddV2", &create<OpsAddV2>, true, ""},
    {"Sub", &create<OpsSub>, true, ""},
    {"Mul", &create<OpsMul>, true, ""},
    {"Div", &create<OpsDiv>, true, ""},
    {"RealDiv", &create<OpsDiv>, true, ""},
    {"BiasAdd", &create<OpsBiasAdd>, true, ""},
    {"Relu", &create<OpsRelu>, true, ""},
    {"Relu6", &create<OpsRelu6>, true, ""},
    {"Selu", &create<OpsSelu>, true, ""},
    {"Sigmoid", &create<OpsSigmoid>, true, ""},
    {"Tanh", &create<OpsTanh>, true, ""},
    {"Concat", &create<OpsConcat>, true, NOTE_F},
    {"ConcatV2", &create<OpsConcatV2>, true, NOTE_F},
    {"StridedSlice", &create<OpsStridedSlice>, true, NOTE_F},
    {"Slice", &create<OpsSlice>, true, NOTE_F},
    {"Sum", &create<OpsSum>, true, NOTE_F},
    {"Mean", &create<OpsMean>, true, NOTE_F},
    {"MaxPool", &create<OpsMaxPool>, true, NOTE_G},
    {"AvgPool", &create<OpsAvgPool>, true, NOTE_G},
    {"Log", &create<OpsLog>, true, ""},
    {"Exp", &create<OpsExp>, true, ""},
    {"Pow", &create<OpsPow>, true, NOTE_H},
    {"Shape", &create<OpsShape>, true, ""},
    {"Square", &create<OpsSquare>, true, ""},
    {"Sqrt", &create<OpsSqrt>, true, ""},
    {"Reciprocal", &create<OpsReciprocal>, true, ""},
    {"Neg", &create<OpsNeg>, true, ""},
    {"Rsqrt", &create<OpsRsqrt>, true, ""},
    {"Split", &create<OpsSplit>, true, ""},
    {"Pack", &create<OpsPack>, true, ""},
    {"FusedBatchNorm", &create<OpsFusedBatchNorm>, true, ""},
    {"FusedBatchNormV2", &create<OpsFusedBatchNorm>, true, ""},
    {"FusedBatchNormV3", &create<OpsFusedBatchNorm>, true, ""},
    {"SpaceToBatchND", &create<OpsSpaceToBatchND>, true, NOTE_I},
    {"BatchToSpaceND", &create<OpsBatchToSpaceND>, true, NOTE_I},
    {"Pad", &create<OpsPad>, true, ""},
    {"SquaredDifference", &create<OpsSquaredDifference>, true, NOTE_J},
    {"Maximum", &create<OpsMaximum>, true, ""},
    {"Minimum", &create<OpsMinimum>, true, ""},
    {"SubSplit", &create<OpsSubSplit>, false, ""},
    {"Fp16ToFp32", &create<OpsFp16ToFp32>, false, ""},
    {"Copy", &create<OpsCopy>, false, ""},
    {"Abs", &create<OpsAbs>, true, ""},
    {"MatMulBiasAdd", &create<OpsMatMulBiasAdd>, false, ""},
    {"Conv2DBiasAdd", &create<OpsConv2DBiasAdd>, false, ""},
    {"DepthwiseConv2dBiasAdd", &create<OpsDepthwiseConv2dBiasAdd>, false, ""},
};

OpCreator OpsFactory::get_op_by_type(const std::string& op_type) {
    for (const auto& row : OPS_MAP)
        if (row.type == op_type) return row.obj;
    return nullptr;
}

TextTable OpsFactory::get_ops_note() {
    TextTable table({OPS_FIELD, NOTE_FIELD});
    for (const OpsMapRow* row : listed_types()) table.add_row({row->type, row->note});
    table.set_align(OPS_FIELD, 'l');
    table.set_align(NOTE_FIELD, 'l');
    table.set_sortby(OPS_FIELD);
    return table;
}

std::string OpsFactory::layerset_yaml() {
    std::vector<const OpsMapRow*> rows = listed_types();
    std::sort(rows.begin(), rows.end(), [](const OpsMapRow* a, const OpsMapRow* b) { return a->type < b->type; });
    // Plain ASCII: other characters and line feeds are escaped inside double quotes.
    YAML::Emitter out;
    out.SetOutputCharset(YAML::EscapeNonAscii);
    out << YAML::BeginMap;
    for (const OpsMapRow* row : rows) out << YAML::Key << row->type << YAML::Value << YAML::DoubleQuoted << row->note;
    out << YAML::EndMap;
    return std::string(out.c_str()) + "\n";
}

void OpsFactory::dump_layerset() { write_file_atomic(LAYERSET_REPORT, layerset_yaml()); }

}  // namespace velkor::v150::layerset
