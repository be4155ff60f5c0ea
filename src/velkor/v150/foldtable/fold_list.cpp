#include "velkor/v150/foldtable.h"

namespace velkor::v150::foldtable {

namespace {

using namespace v180::foldrules;

struct Rules {
    FoldMatMulBiasAdd matmul_biasadd{false};
    FoldConv2DBiasAdd conv2d_biasadd{false};
    FoldDepthwiseConv2dBiasAdd depthwise_biasadd{false};
    FoldConv2dDilation conv2d_dilation;
    FoldDepthwiseConv2dDilation depthwise_dilation;
    FoldFusedBatchNorm batch_norm;
};

const Rules& rules() {
    static const Rules r;
    return r;
}

}  // namespace

const std::vector<const FoldBase*>& fold_class_list() {
    static const std::vector<const FoldBase*> list = {&rules().matmul_biasadd,  &rules().conv2d_biasadd,
                                                      &rules().depthwise_biasadd, &rules().conv2d_dilation,
                                                      &rules().depthwise_dilation, &rules().batch_norm};
    return list;
}

const std::vector<const FoldBase*>& quant_fold_class_list() {
    static const std::vector<const FoldBase*> list = {&rules().matmul_biasadd, &rules().conv2d_biasadd};
    return list;
}

}  // namespace velkor::v150::foldtable
