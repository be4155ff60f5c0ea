// The weight-cache survey of a model's convolutions and the advice on the cache size.
#include <gtest/gtest.h>

#include "graph_checks.h"
#include "velkor/common/config.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/tf/logging.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::v122::graphpolish {
namespace {

struct Layer {
    const char* op;  // "Conv2D" or "DepthwiseConv2dNative"
    Shape filter;
    bool bias;
};

tf::GraphDef model(const std::vector<Layer>& layers) {
    tf::GraphBuilder b;
    const auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 64});
    for (size_t i = 0; i < layers.size(); ++i) {
        const std::string name = "conv" + std::to_string(i);
        const auto w = tf::golden::weights(b, name + "/w", layers[i].filter, 1);
        b.op(layers[i].op, name, {x, w}).attr("T", tf::DT_FLOAT).attr("strides", {1, 1, 1, 1}).attr("padding", "SAME");
        if (layers[i].bias) b.op("BiasAdd", name + "/b", {name, "bias"}).attr("T", tf::DT_FLOAT);
    }
    b.op("Relu", "r", {x}).attr("T", tf::DT_FLOAT);
    return b.graph();
}

TEST(WeightCache, Survey) {
    struct Case {
        const char* what;
        std::vector<Layer> layers;
        bool compress, parallel;
        int64_t min_size, max_size;
    };
    const Case cases[] = {
        {"no convolution", {}, false, false, 0, 0},
        {"depthwise alone", {{"DepthwiseConv2dNative", {3, 3, 32, 1}, false}}, false, false, 576, 576},
        {"depthwise with bias, compression plays no part", {{"DepthwiseConv2dNative", {3, 3, 32, 1}, true}}, true, false, 640, 640},
        {"the kernel size does not count", {{"Conv2D", {3, 3, 16, 32}, false}}, false, false, 32, 1024},
        {"a 1x1 kernel gives the same", {{"Conv2D", {1, 1, 16, 32}, false}}, false, false, 32, 1024},
        {"8-bit weights", {{"Conv2D", {1, 1, 16, 32}, false}}, true, false, 16, 512},
        {"bias bytes after the alignment", {{"Conv2D", {1, 1, 3, 32}, true}}, false, false, 10, 256},
        {"largest of each", {{"Conv2D", {1, 1, 30, 3}, false}, {"DepthwiseConv2dNative", {1, 1, 50, 1}, false}}, false,
         false, 100, 184},
        {"parallel convolutions count twice, depthwise once",
         {{"Conv2D", {1, 1, 30, 3}, false}, {"DepthwiseConv2dNative", {1, 1, 50, 1}, false}}, false, true, 128, 368},
    };
    for (const Case& c : cases) {
        tf::GraphDef g = model(c.layers);
        const WeightCacheNeed need = get_weight_max_min_size(g, {}, c.compress, c.parallel);
        EXPECT_EQ(need.min_size, c.min_size) << c.what;
        EXPECT_EQ(need.max_size, c.max_size) << c.what;
    }

    // A filter read through an Identity is noted and left out.
    tf::GraphBuilder b;
    const auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 16});
    const auto read = b.op("Identity", "w/read", {tf::golden::weights(b, "w", {1, 1, 16, 64}, 1)}).attr("T", tf::DT_FLOAT);
    b.op("Conv2D", "c", {x, read}).attr("T", tf::DT_FLOAT).attr("strides", {1, 1, 1, 1}).attr("padding", "SAME");
    std::vector<std::string> lines;
    tf::logging::ScopedSink sink([&](const std::string& line) { lines.push_back(line); });
    const WeightCacheNeed need = get_weight_max_min_size(b.graph(), {}, false, false);
    EXPECT_EQ(need.min_size, 0);
    EXPECT_EQ(lines, std::vector<std::string>{"Didn't find expected conv Constant input to 'c', found 'w/read' (Identity) "
                                              "instead. Maybe because freeze_graph wasn't run first?"});
}

TEST(WeightCache, Advice) {
    const std::string warn =
        "[WARN] A cache size of 512B is too small to move the weights into the cache, which may result in the model "
        "running relatively slowly!\n";
    struct Case {
        int64_t min_size, max_size, cache;
        bool use_data_cache;
        bool use_cache;
        std::string printed;
    };
    const Case cases[] = {
        {0, 900, 512, false, false, ""},
        {0, 900, 512, true, false, ""},
        {512, 900, 512, false, true, "[INFO] The recommended cache size is at least 512 B and at most 900 B.\n\n"},
        {513, 900, 512, false, false, warn + "[INFO] The recommended cache size is at least 513 B and at most 900 B.\n\n"},
        {600, 900, 512, false, false, warn + "[INFO] The recommended cache size is at least 600 B and at most 900 B.\n\n"},
        {600, 900, 512, true, false, warn + "[INFO] The recommended cache size is at least 600 B.\n\n"},
    };
    for (const Case& c : cases) {
        Config config;
        config.set("USE_DATA_CACHE", c.use_data_cache ? "true" : "false");
        ConfigScope scope(config);
        ::testing::internal::CaptureStdout();
        const bool use_cache = global_use_cache(c.min_size, c.max_size, c.cache);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(use_cache, c.use_cache) << c.min_size;
        EXPECT_EQ(printed, c.printed) << c.min_size;
    }
}

}  // namespace
}  // namespace velkor::v122::graphpolish
