// Generated keyword-spotting graphs for measuring whole compiles and calibrations: the three
// shapes of the shared S models (fully connected, convolutional, depthwise-separable
// convolutional) and two recurrent ones (LSTM and GRU cells in dynamic_rnn's loop, for the v100
// road only), each at three sizes, with random weights, a features file, and for each compile
// road a configuration and, on the v180 and v150 roads, the scale records calibrated from those
// features.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velkor::tools {

enum class KwsShape { Dnn, Cnn, DsCnn, Lstm, Gru };
enum class KwsSize { S, M, L };

struct KwsOptions {
    KwsShape shape = KwsShape::Dnn;
    KwsSize size = KwsSize::S;
    uint32_t seed = 1;
};

// Where a road cuts the graph: its input (a placeholder of `shape`) and its output.
struct KwsCut {
    std::string input;
    std::vector<int64_t> shape;
    std::string output;
};

// One compile road of a generated model: its cut, configuration, features and scale file.
struct KwsRoad {
    std::string generation;  // "v180", "v150" or "v100"
    KwsCut cut;
    std::filesystem::path config, features, scales;
};

struct KwsFiles {
    KwsShape shape = KwsShape::Dnn;
    std::string name;  // "DNN_S", "CNN_M", "DS_CNN_L", "LSTM_S"
    std::filesystem::path model;
    // The whole model from its input placeholder to the layer before the Softmax: the cut of the
    // v150 road. The v180 road takes no depthwise convolution with SAME padding, so a DS_CNN
    // stops there after its first layer; the v150 road runs a first convolution of one input
    // channel as a depthwise one, which takes no more than 256 channels, so DS_CNN_L starts
    // there after its first layer.
    KwsCut whole, v180_cut, v150_cut;
    // Settings a model needs on both roads (CNN_L: MAC_ROW_UNIT 32, since its low-rank layer
    // reads more rows than the MAC weight tiles of 16 rows can loop over).
    std::string settings;
    int64_t weights = 0;  // elements of the model's float constants
    std::vector<KwsRoad> roads;
};

// "DNN", "CNN", "DS_CNN", "LSTM" or "GRU" and "S", "M" or "L"; an "[ERROR] " for any other text.
KwsShape parse_kws_shape(const std::string& text);
KwsSize parse_kws_size(const std::string& text);
std::string kws_name(KwsShape shape, KwsSize size);

// Writes <name>.pb into `dir`; fills everything of KwsFiles but the roads.
KwsFiles write_kws_model(const std::filesystem::path& dir, const KwsOptions& options);

// Whether the road `generation` takes models of `shape`: the recurrent ones run on v100 only, and
// v100 takes no batch norm, which the CNN and DS_CNN models hold.
bool kws_road_takes(KwsShape shape, const std::string& generation);

// Writes, for the cut of the road, <name>_<generation>_feats.csv (`samples` lines of random
// features) and <name>_<generation>.yaml, which compiles the model on that road, to `output`
// (OUTPUT_TYPE c_code or raw). On v180 and v150 with int16 data, and the scale records
// <name>_<generation>_scales.json calibrated from the features in this process; on v100 the
// whole model to its Softmax, in the hardware float format. Adds the road to `files`.
const KwsRoad& add_kws_road(const std::filesystem::path& dir, KwsFiles& files, const std::string& generation,
                            int samples = 8, const std::string& output = "c_code");

// Writes `samples` lines of random features of `count` values each into `path`.
void write_kws_features(const std::filesystem::path& path, int64_t count, int samples, uint32_t seed);

}  // namespace velkor::tools
