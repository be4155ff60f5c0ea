// The commands under valgrind's memcheck read clean: a compile to C source and to the container, a
// calibration, a compile that draws its histograms, and the node lister, both where memcheck puts
// its own operator new and delete in place of the program's and where it leaves the program's,
// whose store of small blocks then hands every block to the C library for memcheck to watch.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "example_model.h"
#include "support/cli.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;

struct MemcheckCommand {
    const char* name;
    const char* program;  // beside velkor
    const char* args;
};

const MemcheckCommand kMemcheckCommands[] = {
    {"run to C source", "velkor", "run -c example.yaml --set OUTPUT_FILE=out.c"},
    {"run to the container", "velkor", "run -c example.yaml --set OUTPUT_TYPE=raw --set OUTPUT_FILE=out.bin"},
    {"quant", "velkor", "quant -c example.yaml --set IN_FEATS_FILE=features.csv --set SCALE_FILE=calibrated.json"},
    {"run with SAVE_HIST", "velkor",
     "run -c example.yaml --set SAVE_HIST=true --set SAVE_HIST_DIR=hist --set OUTPUT_FILE=drawn.c"},
    {"list_graph_nodes", "list_graph_nodes", "example_model.pb --input input=1,10,10,4"},
};

// How memcheck takes the program's operators: its own in their place (its default), or the
// program's left to run.
struct MemcheckWay {
    const char* name;
    const char* options;
};
const MemcheckWay kMemcheckWays[] = {
    {"its own operators", ""},
    {"the program's operators", "--soname-synonyms=somalloc=nouserintercepts"},
};

struct MemcheckRun {
    CliResult result;
    std::string log;
};

// The blocks memcheck saw handed out, from its "total heap usage: N allocs" line; -1 without one.
long long heap_allocs(const std::string& log) {
    std::smatch match;
    if (!std::regex_search(log, match, std::regex("total heap usage: ([0-9,]+) allocs"))) return -1;
    std::string digits = match[1];
    std::erase(digits, ',');
    return std::stoll(digits);
}

TEST(Memcheck, EveryCommandReadsCleanWhicheverOperatorsServe) {
#ifdef VELKOR_SANITIZED
    GTEST_SKIP() << "valgrind does not run a program built with the sanitizers";
#endif
    const CliResult found = run_shell("command -v valgrind");
    if (found.exit_code != 0) GTEST_SKIP() << "valgrind is not installed";
    const std::string valgrind = found.output.substr(0, found.output.find('\n'));

    // Each run in a folder of its own: the outputs of one are no other's inputs.
    constexpr size_t kCommands = std::size(kMemcheckCommands), kWays = std::size(kMemcheckWays);
    TempDir dir;
    std::vector<fs::path> places;
    for (size_t i = 0; i < kCommands * kWays; ++i) {
        places.push_back(dir / fmt::format("run{}", i));
        fs::create_directories(places.back() / "hist");
        examples::write_example_model(places.back());
        fs::copy_file(fs::path(VELKOR_SOURCE_DIR) / "examples" / "example.yaml", places.back() / "example.yaml");
        std::ofstream(places.back() / "features.csv") << lcg_features(4, 1 * 10 * 10 * 4, 7);
    }
    std::vector<MemcheckRun> runs(places.size());
    for_each_parallel(
        runs.size(),
        [&](size_t i) {
            const MemcheckCommand& command = kMemcheckCommands[i % kCommands];
            const MemcheckWay& way = kMemcheckWays[i / kCommands];
            // Leaks are errors only where nothing points to the block: the command line leaves
            // what a job built to the exit, and the graph's strings are held by tagged pointers,
            // which memcheck takes for possibly lost.
            const fs::path log = places[i] / "memcheck.log";
            runs[i].result = run_program(valgrind,
                                         fmt::format("--tool=memcheck --error-exitcode=99 --leak-check=full "
                                                     "--show-leak-kinds=definite --errors-for-leak-kinds=definite {} "
                                                     "--log-file='{}' '{}' {}",
                                                     way.options, log.string(),
                                                     (fs::path(VELKOR_CLI).parent_path() / command.program).string(),
                                                     command.args),
                                         places[i]);
            std::ostringstream text;
            text << std::ifstream(log).rdbuf();
            runs[i].log = text.str();
        },
        5);

    for (size_t i = 0; i < runs.size(); ++i) {
        const MemcheckCommand& command = kMemcheckCommands[i % kCommands];
        const MemcheckWay& way = kMemcheckWays[i / kCommands];
        // 99 for an error memcheck found, else the command's own status.
        EXPECT_EQ(runs[i].result.exit_code, 0) << command.name << " under memcheck with " << way.name << ":\n"
                                               << runs[i].result.output << runs[i].log;
    }
    // Where the program's operators run, the store stands aside: memcheck sees about as many blocks
    // as its own operators hand out, not the few the program takes from the C library for itself.
    for (size_t c = 0; c < kCommands; ++c) {
        const long long own = heap_allocs(runs[c].log), program = heap_allocs(runs[kCommands + c].log);
        EXPECT_GT(own, 0) << runs[c].log;
        EXPECT_GT(program, own / 2) << kMemcheckCommands[c].name << ": memcheck saw " << program
                                    << " blocks handed out by the program's operators, " << own << " by its own";
    }
}

}  // namespace
}  // namespace velkor::testing
