#include <algorithm>

#include <yaml-cpp/yaml.h>

#include "velkor/common/run_files.h"
#include "velkor/v150/layerset.h"

namespace velkor::v150::layerset {

namespace {

template <class T>
std::unique_ptr<OpsBase> create(std::string name, AttrMap attrs, RefManager& aliasbook) {
    return std::make_unique<T>(std::move(name), std::move(attrs), aliasbook);
}

// The row of node type `type` for class `T`, which brings its traits: a class without them
// has no row.
template <class T>
OpsMapRow row(std::string type, bool is_tf_op) {
    return {std::move(type), &create<T>, is_tf_op, &T::TRAITS};
}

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
    row<OpsPlaceholder>("Placeholder", true),
    row<OpsConst>("Const", true),
    row<OpsIdentity>("Identity", true),
    row<OpsReshape>("Reshape", true),
    row<OpsSqueeze>("Squeeze", true),
    row<OpsExpandDims>("ExpandDims", true),
    row<OpsMatMul>("MatMul", true),
    row<OpsBatchMatMulV2>("BatchMatMulV2", true),
    row<OpsConv2D>("Conv2D", true),
    row<OpsDepthwiseConv2dNative>("DepthwiseConv2dNative", true),
    row<OpsTranspose>("Transpose", true),
    row<OpsAdd>("Add", true),
    row<OpsAddV2>("AddV2", true),
    row<OpsSub>("Sub", true),
    row<OpsMul>("Mul", true),
    row<OpsDiv>("Div", true),
    row<OpsDiv>("RealDiv", true),
    row<OpsBiasAdd>("BiasAdd", true),
    row<OpsRelu>("Relu", true),
    row<OpsRelu6>("Relu6", true),
    row<OpsSelu>("Selu", true),
    row<OpsSigmoid>("Sigmoid", true),
    row<OpsTanh>("Tanh", true),
    row<OpsConcat>("Concat", true),
    row<OpsConcatV2>("ConcatV2", true),
    row<OpsStridedSlice>("StridedSlice", true),
    row<OpsSlice>("Slice", true),
    row<OpsSum>("Sum", true),
    row<OpsMean>("Mean", true),
    row<OpsMaxPool>("MaxPool", true),
    row<OpsAvgPool>("AvgPool", true),
    row<OpsLog>("Log", true),
    row<OpsExp>("Exp", true),
    row<OpsPow>("Pow", true),
    row<OpsShape>("Shape", true),
    row<OpsSquare>("Square", true),
    row<OpsSqrt>("Sqrt", true),
    row<OpsReciprocal>("Reciprocal", true),
    row<OpsNeg>("Neg", true),
    row<OpsRsqrt>("Rsqrt", true),
    row<OpsSplit>("Split", true),
    row<OpsPack>("Pack", true),
    row<OpsFusedBatchNorm>("FusedBatchNorm", true),
    row<OpsFusedBatchNorm>("FusedBatchNormV2", true),
    row<OpsFusedBatchNorm>("FusedBatchNormV3", true),
    row<OpsSpaceToBatchND>("SpaceToBatchND", true),
    row<OpsBatchToSpaceND>("BatchToSpaceND", true),
    row<OpsPad>("Pad", true),
    row<OpsSquaredDifference>("SquaredDifference", true),
    row<OpsMaximum>("Maximum", true),
    row<OpsMinimum>("Minimum", true),
    row<OpsSubSplit>("SubSplit", false),
    row<OpsFp16ToFp32>("Fp16ToFp32", false),
    row<OpsCopy>("Copy", false),
    row<OpsAbs>("Abs", true),
    row<OpsMatMulBiasAdd>("MatMulBiasAdd", false),
    row<OpsConv2DBiasAdd>("Conv2DBiasAdd", false),
    row<OpsDepthwiseConv2dBiasAdd>("DepthwiseConv2dBiasAdd", false),
};

OpCreator OpsFactory::get_op_by_type(const std::string& op_type) {
    for (const auto& row : OPS_MAP)
        if (row.type == op_type) return row.obj;
    return nullptr;
}

TextTable OpsFactory::get_ops_note() {
    TextTable table({OPS_FIELD, NOTE_FIELD});
    for (const OpsMapRow* row : listed_types()) table.add_row({row->type, std::string(row->note())});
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
    for (const OpsMapRow* row : rows)
        out << YAML::Key << row->type << YAML::Value << YAML::DoubleQuoted << std::string(row->note());
    out << YAML::EndMap;
    return std::string(out.c_str()) + "\n";
}

void OpsFactory::dump_layerset() {
    check_output_path(config(), LAYERSET_REPORT, "the operator list");
    write_file_atomic(LAYERSET_REPORT, layerset_yaml());
}

}  // namespace velkor::v150::layerset
