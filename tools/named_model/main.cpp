// Writes models whose configuration names many of their nodes under one check's keys, one
// model per count given.
//
//   make_named_model <directory> <names>... [--check identity_chain|inputs|relu_chain|fc_chain|conv_chain|bn_chain|mean_chain]
//                    [--generation v180|v150|v100]
#include <iostream>

#include <CLI/CLI.hpp>

#include "args.h"
#include "named_model.h"

int main(int argc, char** argv) {
    CLI::App app{"make_named_model: models whose configuration names many nodes, for measuring the checks of the names"};
    std::string dir;
    std::vector<int64_t> counts;
    velkor::tools::NamedOptions options;
    std::vector<std::string> checks;
    for (const auto& check : velkor::tools::named_checks()) checks.push_back(check.name);
    app.add_option("directory", dir, "where the files go")->required();
    app.add_option("names", counts, "how many nodes the configuration names")->required()->check(CLI::PositiveNumber);
    app.add_option("--check", options.check, "which keys name them")->check(CLI::IsMember(checks));
    app.add_option("--generation", options.generation, "the road the configuration compiles on")
        ->check(CLI::IsMember({"v180", "v150", "v100"}));
    if (const auto code = velkor::tools::parse_args(app, argc, argv)) return *code;
    try {
        for (const int64_t names : counts) {
            options.names = names;
            std::cout << velkor::tools::write_named_model(dir, options).config.string() << "\n";
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
