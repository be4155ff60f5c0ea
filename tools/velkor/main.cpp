// velkor: the command line.
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v100/dotline.h"
#include "velkor/v150/layerset.h"
#include "velkor/v122/compiler.h"

namespace {

using velkor::Config;

struct RoadOptions {
    std::string config_file;
    std::vector<std::string> sets;
    std::string generation;
};

void add_road_options(CLI::App* cmd, RoadOptions& options, const std::vector<std::string>& generations,
                      const std::string& generation_help) {
    cmd->add_option("-c,--config", options.config_file, "configuration file (YAML)")->required();
    cmd->add_option("--set", options.sets, "override one key: KEY=VALUE (VALUE is YAML); may repeat");
    cmd->add_option("--generation", options.generation, generation_help)->check(CLI::IsMember(generations));
}

void load_config(const RoadOptions& options) {
    Config cfg = Config::load_file(options.config_file, options.sets);
    if (!options.generation.empty()) cfg.set("GENERATION", options.generation);
    Config::install(std::move(cfg));
}

void print_keys() {
    for (const auto& key : velkor::config_keys())
        std::cout << fmt::format("{:<24} {:<40} default {}\n    {}\n", key.name, velkor::key_type_name(key.type),
                                 key.default_yaml[0] ? key.default_yaml : "(empty)", key.doc);
}

int list_ops(bool yaml) {
    using velkor::v150::layerset::OpsFactory;
    try {
        if (!yaml) {
            std::cout << OpsFactory::get_ops_note().render() << std::endl;
            return 0;
        }
        OpsFactory::dump_layerset();
        std::cout << "orta_op_info.yaml written" << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cout << velkor::failure_text(e.what()) << std::endl;
        return 1;
    }
}

// Runs one road; every failure ends as an "[ERROR] " line, "Error! Now Exit..." and status 1.
int run_road(const RoadOptions& options, void (*road)()) {
    using velkor::v100::dotline::SubInfo;
    try {
        load_config(options);
        road();
        SubInfo::shutdown();
        return 0;
    } catch (const velkor::ProcessExit& exit) {
        SubInfo::shutdown();
        return exit.code;
    } catch (const std::exception& e) {
        SubInfo::shutdown();
        std::cout << velkor::failure_text(e.what()) << "\nError! Now Exit..." << std::endl;
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "velkor: ahead-of-time compiler for neural processing units.\n"
        "Two roads, both driven by one YAML configuration:\n"
        "  run    compile a frozen TensorFlow graph (MODEL_FILE) into NPU command words, a weight\n"
        "         image and the memory layout, written to OUTPUT_FILE as C source (OUTPUT_TYPE\n"
        "         c_code) or one binary container (raw), with memory reports on the way.\n"
        "  quant  calibrate int8/int16 quantisation scales from sample features (with\n"
        "         --generation v120: the fraction bits of every tensor, Q records).\n"
        "  keys   list every configuration key with its type and default.\n"
        "  ops    list the supported operators and their constraints."};
    app.require_subcommand(1);

    RoadOptions run_options, quant_options;
    CLI::App* run_cmd = app.add_subcommand("run", "compile the configured model");
    add_road_options(run_cmd, run_options, {"v180", "v150"}, "compile driver: v180 (default) or v150");
    CLI::App* quant_cmd = app.add_subcommand("quant", "calibrate quantisation scales for the configured model");
    add_road_options(quant_cmd, quant_options, {"v180", "v150", "v120"},
                     "v180 (default) or v150 scales; v120 fraction bits (Q records)");
    CLI::App* keys_cmd = app.add_subcommand("keys", "list the configuration keys");
    bool ops_yaml = false;
    CLI::App* ops_cmd = app.add_subcommand("ops", "list the supported operators and their constraints");
    ops_cmd->add_flag("--yaml", ops_yaml, "write the list to orta_op_info.yaml in the working directory instead");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    if (*run_cmd) return run_road(run_options, &velkor::v122::compiler::run);
    if (*quant_cmd) return run_road(quant_options, &velkor::v122::compiler::quant);
    if (*keys_cmd) print_keys();
    if (*ops_cmd) return list_ops(ops_yaml);
    return 0;
}
