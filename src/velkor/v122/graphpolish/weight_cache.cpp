// How much weight cache a model's convolutions need, and the advice on the cache size.
#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v122/graphpolish.h"
#include "velkor/v122/graphpolish/split_common.h"
#include "velkor/v180/numkit.h"

namespace velkor::v122::graphpolish {

using v180::numkit::align_8B;
using v180::numkit::S16_SIZE;
using v180::numkit::S8_SIZE;

// A Conv2D's kernel height and width do not enter its figures; a depthwise filter counts whole.
WeightCacheNeed get_weight_max_min_size(const tf::GraphDef& input_graph, const ShapeMap&, bool conv2d_compress,
                                        bool parallel_weight_conv) {
    const detail::NodeMap input_node_map = detail::build_node_map(input_graph);
    int64_t conv2d_weight_min_size = 0, conv2d_weight_max_size = 0, dsconv2d_weight_max_size = 0;
    for (const tf::NodeDef& node : input_graph.node()) {
        const bool depthwise = node.op() == "DepthwiseConv2dNative";
        if (node.op() != "Conv2D" && !depthwise) continue;
        const tf::NodeDef& weights_op = node_from_map(input_node_map, detail::input_at(node, 1));
        if (weights_op.op() != "Const") {
            detail::log_weights_not_const(node, weights_op);
            continue;
        }
        const Shape weights_shape = values_from_const(weights_op).shape();
        if (weights_shape.size() < 4)
            error("{} {} has a filter of shape {}, 4 dimensions expected", node.op(), node.name(),
                  shape_text(weights_shape));
        const int64_t weight_height = weights_shape[0], weight_width = weights_shape[1];
        const int64_t in_channels = weights_shape[2], out_channels = weights_shape[3];
        const bool has_biasadd = conv_has_biasadd(input_graph, node.name());

        if (depthwise) {
            const int64_t elements =
                weight_height * weight_width * in_channels * out_channels + (has_biasadd ? in_channels * out_channels : 0);
            dsconv2d_weight_max_size = std::max(dsconv2d_weight_max_size, elements * S16_SIZE);
            continue;
        }
        const int64_t size = conv2d_compress ? S8_SIZE : S16_SIZE;
        int64_t min_size = align_8B(in_channels * size);
        int64_t max_size = align_8B(in_channels * out_channels * size);
        if (has_biasadd) {
            min_size += S16_SIZE;
            max_size += out_channels * S16_SIZE;
        }
        conv2d_weight_min_size = std::max(conv2d_weight_min_size, min_size);
        conv2d_weight_max_size = std::max(conv2d_weight_max_size, max_size);
    }

    // Parallel convolutions hold two filters at once; a depthwise filter is never doubled.
    const int64_t factor = parallel_weight_conv ? 2 : 1;
    WeightCacheNeed need;
    need.min_size = std::max(dsconv2d_weight_max_size, factor * conv2d_weight_min_size);
    need.max_size = std::max(need.min_size, factor * conv2d_weight_max_size);
    return need;
}

bool global_use_cache(int64_t min_size, int64_t max_size, int64_t max_cache_size) {
    if (min_size == 0) return false;
    bool use_cache = true;
    if (min_size > max_cache_size) {
        std::cout << fmt::format("[WARN] A cache size of {}B is too small to move the weights into the cache, which may "
                                 "result in the model running relatively slowly!",
                                 max_cache_size)
                  << "\n";
        use_cache = false;
    }
    if (config().get_bool("USE_DATA_CACHE"))
        std::cout << fmt::format("[INFO] The recommended cache size is at least {} B.\n", min_size) << "\n";
    else
        std::cout << fmt::format("[INFO] The recommended cache size is at least {} B and at most {} B.\n", min_size, max_size)
                  << "\n";
    std::cout.flush();
    return use_cache;
}

}  // namespace velkor::v122::graphpolish
