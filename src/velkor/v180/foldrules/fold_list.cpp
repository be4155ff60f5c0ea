#include "velkor/v180/foldrules.h"

namespace velkor::v180::foldrules {

const std::vector<const FoldBase*>& fold_class_list() {
    static const FoldMatMulBiasAdd matmul_biasadd;
    static const FoldConv2DBiasAdd conv2d_biasadd;
    static const FoldDepthwiseConv2dBiasAdd depthwise_biasadd;
    static const FoldConv2dDilation conv2d_dilation;
    static const FoldDepthwiseConv2dDilation depthwise_dilation;
    static const FoldFusedBatchNorm batch_norm;
    static const std::vector<const FoldBase*> rules = {&matmul_biasadd,  &conv2d_biasadd,     &depthwise_biasadd,
                                                       &conv2d_dilation, &depthwise_dilation, &batch_norm};
    return rules;
}

}  // namespace velkor::v180::foldrules
