// Generated models for measuring how the compile's cost grows: a chain of depthwise and
// pointwise convolution pairs, or of Relu ops (one op-unit command each), with its scale
// records and a configuration that compiles it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace velkor::tools {

struct ChainOptions {
    int64_t pairs = 10;      // pairs, layers or Relu ops
    int64_t channels = 152;  // 23,256 weights per pair (23,104 per v100 layer)
    int64_t size = 8;        // height and width of the input
    std::string format = "int16";  // of every scale record: int8 or int16
    std::string output = "c_code";  // OUTPUT_TYPE: c_code or raw
    // "v180" or "v150": convolution pairs with scale records; "v100": `pairs` fully-connected layers.
    std::string generation = "v180";
    // conv: depthwise/pointwise pairs; conv_bias: the same, each convolution with a BiasAdd; relu:
    // Relu ops (v180); inputs: `pairs` inputs [1, channels] summed by Adds (every road); outputs:
    // `pairs` inputs [1, channels], each through a Relu to an output of its own (every road)
    std::string kind = "conv";
};

struct ChainFiles {
    std::filesystem::path model, scales, config;
    int64_t weights = 0;
};

// input [1, size, size, channels] -> pairs x (1x1 depthwise convolution; 1x1 convolution
// keeping the channels), the last pointwise convolution the output; of kind conv_bias, a BiasAdd
// behind each convolution; or, of kind relu, `pairs` Relu ops one after the other. Writes
// <stem>.pb, <stem>_scales.json and <stem>.yaml (output to <stem>.c or .bin) into `dir`, the stem
// chain_<pairs>, bias_chain_<pairs> or relu_chain_<pairs> (with v150_ before <pairs> for v150,
// whose configuration names its generation).
// For generation v100: input [1, channels] -> pairs x MatMul by a constant [channels, channels],
// the last the output; chain_v100_<pairs>.pb and .yaml (GENERATION v100, no scale file).
// Of kind inputs, on any generation: x_1 ... x_<pairs> [1, channels] added one after the other,
// inputs_<generation>_<pairs>.pb and .yaml (with its scale file but on v100); of kind outputs,
// x_<i> -> relu_<i>, every Relu an output, outputs_<generation>_<pairs>.
ChainFiles write_chain_model(const std::filesystem::path& dir, const ChainOptions& options);

}  // namespace velkor::tools
