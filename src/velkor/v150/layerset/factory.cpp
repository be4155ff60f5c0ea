#include "velkor/common/fileio.h"
#include "velkor/v150/layerset.h"

namespace velkor::v150::layerset {

namespace {

template <class T>
OpsMapRow row(std::string type, bool is_tf_op) {
    return opkit::make_row<OpsMapRow, T>(std::move(type), is_tf_op);
}

const char* const OPS_FIELD = "ORTA_OPS (TENSORFLOW)";
const char* const LAYERSET_REPORT = "orta_op_info.yaml";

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

TextTable OpsFactory::get_ops_note() { return opkit::ops_note_table(OPS_FIELD, opkit::tf_op_notes(OPS_MAP)); }

std::string OpsFactory::layerset_yaml() { return opkit::ops_note_yaml(opkit::tf_op_notes(OPS_MAP)); }

void OpsFactory::dump_layerset() { write_file_atomic(LAYERSET_REPORT, layerset_yaml()); }

}  // namespace velkor::v150::layerset
