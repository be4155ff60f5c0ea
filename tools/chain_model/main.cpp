// Writes chains of depthwise/pointwise convolution pairs with their scale records and
// configurations, one chain per length given.
//
//   make_chain_model <directory> <pairs>... [--kind conv|conv_bias|relu|inputs|outputs] [--channels C] [--size S] [--format int8|int16]
//                    [--output c_code|raw] [--generation v180|v150|v100]
#include <iostream>

#include <CLI/CLI.hpp>

#include "args.h"
#include "chain_model.h"

int main(int argc, char** argv) {
    CLI::App app{"make_chain_model: chains of depthwise/pointwise convolution pairs for measuring the compile"};
    std::string dir;
    std::vector<int64_t> lengths;
    velkor::tools::ChainOptions options;
    app.add_option("directory", dir, "where the files go")->required();
    app.add_option("pairs", lengths, "chain lengths, in pairs (or Relu ops)")->required()->check(CLI::PositiveNumber);
    app.add_option("--kind", options.kind,
                   "conv: depthwise/pointwise pairs; conv_bias: each convolution with a BiasAdd; relu: Relu ops; inputs: that many inputs added; outputs: "
                   "that many inputs, each through a Relu to an output")
        ->check(CLI::IsMember({"conv", "conv_bias", "relu", "inputs", "outputs"}));
    app.add_option("--channels", options.channels, "channels of every layer")->check(CLI::PositiveNumber);
    app.add_option("--size", options.size, "height and width of the input")->check(CLI::Range(3, 4096));
    app.add_option("--format", options.format, "format of the scale records")->check(CLI::IsMember({"int8", "int16"}));
    app.add_option("--output", options.output, "output type of the configuration")->check(CLI::IsMember({"c_code", "raw"}));
    app.add_option("--generation", options.generation, "v180, v150: convolution pairs; v100: fully-connected layers")
        ->check(CLI::IsMember({"v180", "v150", "v100"}));
    if (const auto code = velkor::tools::parse_args(app, argc, argv)) return *code;
    try {
        for (const int64_t pairs : lengths) {
            options.pairs = pairs;
            const auto files = velkor::tools::write_chain_model(dir, options);
            std::cout << files.config.string() << ": " << pairs << (options.generation == "v100" ? " layers, " : " pairs, ") << files.weights << " weights\n";
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
