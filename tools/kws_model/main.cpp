// Writes generated keyword-spotting graphs of three shapes and three sizes, their features,
// and for each road a configuration with the scale records calibrated from the features.
//
//   make_kws_model <directory> [--shapes DNN,CNN,DS_CNN,LSTM,GRU] [--sizes S,M,L]
//                  [--generations v180,v150,v100] [--samples N] [--seed N] [--output c_code|raw]
#include <iostream>

#include <CLI/CLI.hpp>

#include "args.h"
#include "kws_model.h"
#include "velkor/common/error.h"

int main(int argc, char** argv) {
    CLI::App app{"make_kws_model: keyword-spotting graphs with random weights, for measuring compiles"};
    std::string dir;
    std::vector<std::string> shapes = {"DNN", "CNN", "DS_CNN"}, sizes = {"S", "M", "L"}, generations = {"v180", "v150"};
    std::string output = "c_code";
    int samples = 8;
    uint32_t seed = 1;
    app.add_option("directory", dir, "where the files go")->required();
    app.add_option("--shapes", shapes, "model shapes")->delimiter(',')->check(CLI::IsMember({"DNN", "CNN", "DS_CNN", "LSTM", "GRU"}));
    app.add_option("--sizes", sizes, "model sizes")->delimiter(',')->check(CLI::IsMember({"S", "M", "L"}));
    app.add_option("--generations", generations, "compile roads to write configurations and scales for")
        ->delimiter(',')
        ->check(CLI::IsMember({"v180", "v150", "v100"}));
    app.add_option("--output", output, "output type of the configurations")->check(CLI::IsMember({"c_code", "raw"}));
    app.add_option("--samples", samples, "lines of each features file")->check(CLI::PositiveNumber);
    app.add_option("--seed", seed, "seed of the weights and features");
    if (const auto code = velkor::tools::parse_args(app, argc, argv)) return *code;
    try {
        for (const auto& shape : shapes)
            for (const auto& size : sizes) {
                velkor::tools::KwsFiles files = velkor::tools::write_kws_model(
                    dir, {velkor::tools::parse_kws_shape(shape), velkor::tools::parse_kws_size(size), seed});
                std::cout << files.model.string() << ": " << files.weights << " weights\n";
                for (const auto& generation : generations)
                    if (velkor::tools::kws_road_takes(files.shape, generation))
                        std::cout << velkor::tools::add_kws_road(dir, files, generation, samples, output).config.string() << "\n";
            }
    } catch (const velkor::ProcessExit& e) {
        return e.code;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
