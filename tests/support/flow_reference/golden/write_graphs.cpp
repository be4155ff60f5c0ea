// Writes what the independent engine reads for the golden values: for each loop of
// ../flow_graphs.h its graph "<name>.pb", its input "<name>.input.json" and a line "name shape
// fetches" on standard output; then LSTM_S's input, "lstm_s.input.json". Built and run by
// regenerate.sh.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/flow_reference/flow_graphs.h"
#include "support/real_models.h"

using namespace velkor::testing;
using namespace velkor::testing::flow_graphs;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: write_graphs DIR\n";
        return 2;
    }
    const std::string dir = argv[1];
    // Shortest round-trip text: the engine reads the very floats the tests feed.
    const auto write_values = [&](const std::string& name, const std::vector<double>& values) {
        std::ofstream(dir + "/" + name) << fmt::format("[{}]\n", fmt::join(values, ","));
    };
    for (const GoldenLoop& loop : kGoldenLoops) {
        GraphBuilder b;
        loop.build(b);
        b.write(dir + "/" + loop.name + ".pb");
        write_values(std::string(loop.name) + ".input.json", golden_loop_input(loop));
        std::cout << fmt::format("{} {} {}\n", loop.name, fmt::join(loop.input, ","), fmt::join(loop.fetches, ","));
    }
    write_values("lstm_s.input.json", normal_features(sample_size(LSTM_S), kLstmSeed, kLstmDeviation));
}
