#include "velkor/v100/ops/activation.h"
#include "velkor/v100/ops/arith.h"
#include "velkor/v100/ops/concat.h"
#include "velkor/v100/ops/control_flow.h"
#include "velkor/v100/ops/conv2d.h"
#include "velkor/v100/ops/data_move.h"
#include "velkor/v100/ops/factory.h"
#include "velkor/v100/ops/inputs.h"
#include "velkor/v100/ops/layout.h"
#include "velkor/v100/ops/log_softmax.h"
#include "velkor/v100/ops/matmul.h"
#include "velkor/v100/ops/mcu_binary.h"
#include "velkor/v100/ops/pool.h"
#include "velkor/v100/ops/reduce.h"
#include "velkor/v100/ops/slice.h"
#include "velkor/v100/ops/tensor_array.h"
#include "velkor/v100/ops/unary.h"

namespace velkor::v100::ops {

namespace {

template <class T>
OpsMapRow row(std::string type, bool is_tf_op) {
    return opkit::make_row<OpsMapRow, T>(std::move(type), is_tf_op);
}

const char* const OPS_FIELD = "ZOL_OPS (TENSORFLOW)";
const char* const LAYERSET_REPORT = "zol_op_info.yaml";

}  // namespace

const std::vector<OpsMapRow>& OpsFactory::OPS_MAP() {
    static const std::vector<OpsMapRow> rows = {
        row<OpsPlaceholder>("Placeholder", true),
        row<OpsConst>("Const", true),
        row<OpsIdentity>("Identity", true),
        row<OpsMatMul>("MatMul", true),
        row<OpsAdd>("Add", true),
        row<OpsAdd>("AddV2", true),
        row<OpsSub>("Sub", true),
        row<OpsMul>("Mul", true),
        row<OpsDiv>("Div", true),
        row<OpsSoftmax>("Softmax", true),
        row<OpsSigmoid>("Sigmoid", true),
        row<OpsTanh>("Tanh", true),
        row<OpsRelu>("Relu", true),
        row<OpsRelu6>("Relu6", true),
        row<OpsSelu>("Selu", true),
        row<OpsShape>("Shape", true),
        row<OpsFill>("Fill", true),
        row<OpsStridedSlice>("StridedSlice", true),
        row<OpsConcat>("Concat", true),
        row<OpsConcatV2>("ConcatV2", true),
        row<OpsBiasAdd>("BiasAdd", true),
        row<OpsSplit>("Split", true),
        row<OpsPack>("Pack", true),
        row<OpsConv2D>("Conv2D", true),
        row<OpsMaxPool>("MaxPool", true),
        row<OpsAvgPool>("AvgPool", true),
        row<OpsRank>("Rank", true),
        row<OpsRange>("Range", true),
        row<OpsReshape>("Reshape", true),
        row<OpsGather>("Gather", true),
        row<OpsGatherV2>("GatherV2", true),
        row<OpsSum>("Sum", true),
        row<OpsCast>("Cast", true),
        row<OpsSqueeze>("Squeeze", true),
        row<OpsLess>("Less", true),
        row<OpsReciprocal>("Reciprocal", true),
        row<OpsSquare>("Square", true),
        row<OpsRsqrt>("Rsqrt", true),
        row<OpsNeg>("Neg", true),
        row<OpsTensorArrayV3>("TensorArrayV3", true),
        row<OpsTensorArrayWriteV3>("TensorArrayWriteV3", true),
        row<OpsTensorArrayReadV3>("TensorArrayReadV3", true),
        row<OpsTensorArrayScatterV3>("TensorArrayScatterV3", true),
        row<OpsTensorArraySizeV3>("TensorArraySizeV3", true),
        row<OpsTensorArrayGatherV3>("TensorArrayGatherV3", true),
        row<OpsSwitch>("Switch", true),
        row<OpsMerge>("Merge", true),
        row<OpsEnter>("Enter", true),
        row<OpsExit>("Exit", true),
        row<OpsLoopCond>("LoopCond", true),
        row<OpsNextIteration>("NextIteration", true),
        row<OpsValueCopy>("ValueCopy", false),
        row<OpsPad>("Pad", true),
        row<OpsLog>("Log", true),
        row<OpsEqual>("Equal", true),
        row<OpsStopGradient>("StopGradient", true),
        row<OpsRealDiv>("RealDiv", true),
        row<OpsSqrt>("Sqrt", true),
        row<OpsMean>("Mean", true),
        row<OpsExpandDims>("ExpandDims", true),
        row<OpsSquaredDifference>("SquaredDifference", true),
        row<OpsUnpack>("Unpack", true),
        row<OpsAddN>("AddN", true),
        row<OpsTranspose>("Transpose", true),
        row<OpsSlice>("Slice", true),
        row<OpsPow>("Pow", true),
        row<OpsLogicalAnd>("LogicalAnd", true),
        row<OpsLogicalOr>("LogicalOr", true),
        row<OpsLogicalXor>("LogicalXor", true),
        row<OpsLogicalNot>("LogicalNot", true),
        row<OpsProd>("Prod", true),
        row<OpsPrint>("Print", true),
        row<OpsLogSoftmax>("LogSoftmax", true),
        row<OpsMax>("Max", true),
        row<OpsMin>("Min", true),
        row<OpsFloorDiv>("FloorDiv", true),
        row<OpsFloorMod>("FloorMod", true),
        row<OpsDepthwiseConv2dNative>("DepthwiseConv2dNative", true),
        row<OpsConv2DBackpropInput>("Conv2DBackpropInput", true),
        row<OpsMaximum>("Maximum", true),
        row<OpsMinimum>("Minimum", true),
        row<OpsGreaterEqual>("GreaterEqual", true),
        row<OpsLessEqual>("LessEqual", true),
        row<OpsAssert>("Assert", true),
        row<OpsTile>("Tile", true),
        row<OpsAll>("All", true),
        row<OpsAny>("Any", true),
        row<OpsBatchMatMul>("BatchMatMul", true),
        row<OpsBatchMatMul>("BatchMatMulV2", true),
        row<OpsReverseV2>("ReverseV2", true),
        row<OpsExp>("Exp", true),
        row<OpsSelect>("Select", true),
        row<OpsListDiff>("ListDiff", true),
        row<OpsAbs>("Abs", true),
        row<OpsSpaceToBatchND>("SpaceToBatchND", true),
        row<OpsBatchToSpaceND>("BatchToSpaceND", true),
    };
    return rows;
}

OpCreator OpsFactory::get_op_by_type(const std::string& op_type) { return opkit::find_creator(OPS_MAP(), op_type); }

TextTable OpsFactory::get_ops_note() { return opkit::ops_note_table(OPS_FIELD, opkit::tf_op_notes(OPS_MAP())); }

std::string OpsFactory::layerset_yaml() { return opkit::ops_note_yaml(opkit::tf_op_notes(OPS_MAP())); }

void OpsFactory::dump_layerset() { opkit::write_ops_note_yaml(LAYERSET_REPORT, opkit::tf_op_notes(OPS_MAP())); }

}  // namespace velkor::v100::ops
