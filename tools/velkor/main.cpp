// velkor: the command line.
#include <algorithm>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/compile.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "args.h"
#include "standard_output.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/common/heap.h"
#include "velkor/v100/dotline.h"
#include "velkor/v100/ops.h"
#include "velkor/v150/layerset.h"
#include "velkor/v122/compiler.h"
#include "velkor/kit/drivecontract.h"

namespace {

using velkor::Config;

struct RoadOptions {
    std::string config_file;
    std::vector<std::string> sets;
    std::string generation;
    std::string refused;  // why --generation was refused, the value shown as any text a user gave
};

// `uncalibrated`: generations whose drivers have no calibration road, refused by `quant` saying so.
void add_road_options(CLI::App* cmd, RoadOptions& options, const std::vector<std::string>& generations,
                      const std::string& generation_help, const std::vector<std::string>& uncalibrated = {}) {
    cmd->add_option("-c,--config", options.config_file, "configuration file (YAML)")->required();
    cmd->add_option("--set", options.sets, "override one key: KEY=VALUE (VALUE is YAML); may repeat");
    const auto taken = [generations, uncalibrated](const std::string& value) -> std::string {
        const auto among = [&](const std::vector<std::string>& list) {
            return std::find(list.begin(), list.end(), value) != list.end();
        };
        if (among(generations)) return "";
        if (among(uncalibrated))
            return value + " has no calibration road: it reads no scale file, so compile with velkor run alone";
        return fmt::format("{} not in {{{}}}", velkor::shown(value, {.quote = 0}), fmt::join(generations, ","));
    };
    const std::string listed = fmt::format("{{{}}}", fmt::join(generations, ","));
    cmd->add_option("--generation", options.generation, generation_help)
        ->check(CLI::Validator([taken, &options](std::string& value) { return options.refused = taken(value); }, listed));
}

// --generation is the last override: the file's INPUT_DATA is checked for the road it takes.
void load_config(const RoadOptions& options) {
    std::vector<std::string> sets = options.sets;
    if (!options.generation.empty()) sets.push_back("GENERATION=" + options.generation);
    Config::install(Config::load_file(options.config_file, sets));
}

// The GENERATION a configuration without the key compiles for.
std::string default_generation() {
    for (const auto& key : velkor::config_keys())
        if (std::string_view(key.name) == "GENERATION") return key.default_yaml;
    return "";
}

// One line per key (name, type, the roads that read it, default), then its meaning. The table is
// made whole, its formats parsed when velkor is built, and handed over in one write. Its buffer
// stays in a frame of its own, off a road's stack.
[[gnu::noinline]] void print_keys() {
    fmt::memory_buffer table;
    const auto out = std::back_inserter(table);
    fmt::format_to(out, FMT_COMPILE("{:<28} {:<40} {:<24} {}\n"), "key", "type", "roads", "default");
    for (const auto& key : velkor::config_keys())
        fmt::format_to(out, FMT_COMPILE("{:<28} {:<40} {:<24} {}\n    {}\n"), key.name, velkor::key_type_name(key.type),
                       velkor::roads_text(key.roads), key.default_yaml[0] ? key.default_yaml : "(empty)", key.doc);
    std::cout.write(table.data(), static_cast<std::streamsize>(table.size()));
}

// The usage lines: `run` takes the generations of the registered drivers, `quant` those of the
// drivers with a calibration road and v120.
std::string usage_text(const std::vector<std::string>& drivers, const std::vector<std::string>& calibrations) {
    return fmt::format(
        "usage: velkor run   -c model.yaml [--set KEY=VALUE ...] [--generation {}]\n"
        "       velkor quant -c model.yaml [--set KEY=VALUE ...] [--generation {}]\n"
        "       velkor keys\n"
        "       velkor ops [--yaml] [--generation v180|v150|v100]\n"
        "velkor --help and velkor <command> --help explain each.\n",
        fmt::join(drivers, "|"), fmt::join(calibrations, "|"));
}

// A command line that does not parse: one "[ERROR] " line and the usage, status 2 (1 is a
// compile that failed).
int usage_error(std::string why, const std::string& usage) {
    std::replace(why.begin(), why.end(), '\n', ' ');
    std::cerr << "[ERROR] " << why << "\n" << usage;
    return 2;
}

// Puts a command's outputs in place once everything that can fail has run and its report has
// arrived: the line that says it succeeded is the last write, then standard output is closed and
// checked. Before the line, each output's target is looked at again (what another process made
// of it since its check: a folder in its place), and one the commit could not replace fails the
// command as any other fault does, every file as it was. A report that did not arrive whole fails
// the command (main says why) and leaves every file as it was; a reader that has read the line,
// and stops, can no longer end the command before its files are in place, nor can a signal: from
// the line on, one waits for the files. A failure of the commit itself, which these looks leave to
// what changes in the moments between, is said on standard error.
int commit_outputs(velkor::RunOutputs& outputs, velkor::tools::StandardOutput& out) {
    try {
        outputs.check_targets();
    } catch (const std::exception& e) {
        std::cout << velkor::failure_text(e) << "\nError! Now Exit..." << std::endl;
        return 1;
    }
    const velkor::SignalsHeld held;
    if (out.close(outputs.take_last_words())) return 1;
    try {
        outputs.commit();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << velkor::failure_text(e) << "\nError! Now Exit..." << std::endl;
        return 1;
    }
}

// The operator-note table of one op layer, or its report written to `report`, put in place only
// once its notice has arrived, as a road's outputs are. In a frame of its own, as print_keys.
template <class Factory>
[[gnu::noinline]] int list_ops(bool yaml, const char* report, velkor::tools::StandardOutput& out) {
    try {
        if (!yaml) {
            std::cout << Factory::get_ops_note().render() << std::endl;
            return 0;
        }
        velkor::RunOutputs outputs;
        Factory::dump_layerset();
        velkor::RunOutputs::say_last(std::string(report) + " written\n");
        return commit_outputs(outputs, out);
    } catch (const std::exception& e) {
        std::cout << velkor::failure_text(e) << "\nError! Now Exit..." << std::endl;
        return 1;
    }
}

// Runs one road; every failure ends as an "[ERROR] " line, "Error! Now Exit..." and status 1,
// but an override that is not KEY=VALUE, a command line that does not parse. A road's files
// are put in place only once its report has arrived.
int run_road(const char* command, const RoadOptions& options, void (*road)(), const std::string& usage,
             velkor::tools::StandardOutput& out) {
    using velkor::v100::dotline::SubInfo;
    const char* step = "reading the configuration";
    try {
        try {
            load_config(options);
        } catch (const velkor::ValueError& e) {
            return usage_error(fmt::format("velkor {}: {}", command, std::string_view(e.what()).substr(8)), usage);
        }
        step = "";  // the road names its own steps
        velkor::RunOutputs outputs;
        road();
        SubInfo::shutdown();
        return commit_outputs(outputs, out);
    } catch (const velkor::ProcessExit& exit) {
        SubInfo::shutdown();
        return exit.code;
    } catch (const std::exception& e) {
        SubInfo::shutdown();
        std::cout << velkor::failure_text(e, step) << "\nError! Now Exit..." << std::endl;
        return 1;
    }
}

// A command line as parsed: the command it names and its options, or the status of a line that
// ends at its parse (a usage error, --help).
struct ParsedCommand {
    enum class Kind { Ended, Run, Quant, Keys, Ops } kind = Kind::Ended;
    int status = 0;
    RoadOptions options;  // of run or quant
    bool ops_yaml = false;
    std::string ops_generation;
    std::string usage;
};

// Parsed in a frame of its own, gone before the command runs: the parser and its options took
// some 3 KB of the stack under every road, whose deepest frames (reading the configuration) share
// 24 KiB with the environment at `ulimit -s 24`.
[[gnu::noinline]] ParsedCommand parse_command(int argc, char** argv) {
    ParsedCommand parsed;
    const auto ended = [&parsed](int status) {
        parsed.status = status;
        return std::move(parsed);
    };
    CLI::App app{
        "velkor: ahead-of-time compiler for neural processing units.\n"
        "Four commands; run and quant are driven by one YAML configuration:\n"
        "  run    compile a frozen TensorFlow graph (MODEL_FILE) into NPU command words, a weight\n"
        "         image and the memory layout, written to OUTPUT_FILE as C source (OUTPUT_TYPE\n"
        "         c_code) or one binary container (raw), with memory reports on the way.\n"
        "  quant  calibrate int8/int16 quantisation scales from sample features (with\n"
        "         --generation v120: the fraction bits of every tensor, Q records).\n"
        "  keys   list every configuration key with its type, the roads that read it and its default.\n"
        "  ops    list the supported operators and their constraints."};
    app.require_subcommand(1);

    // The generations the command line takes are those whose drivers this build registers.
    velkor::v122::compiler::register_builtin_drivers();
    const std::vector<std::string> drivers = velkor::kit::drivecontract::registered_generations();
    const std::string drivers_text = velkor::kit::drivecontract::generations_text(drivers);
    const std::vector<std::string> calibrators = velkor::kit::drivecontract::calibrating_generations();
    std::vector<std::string> calibrations = calibrators;
    calibrations.push_back("v120");
    RoadOptions& options = parsed.options;
    CLI::App* run_cmd = app.add_subcommand("run", "compile the configured model");
    CLI::App* quant_cmd = app.add_subcommand("quant", "calibrate quantisation scales for the configured model");
    CLI::App* keys_cmd = app.add_subcommand("keys", "list the configuration keys");
    CLI::App* ops_cmd = app.add_subcommand("ops", "list the supported operators and their constraints");
    // Only the command the line names gets its options: the help, or one command, builds no
    // other command's options.
    const std::string_view named = argc > 1 ? argv[1] : "";
    if (named == "run")
        add_road_options(run_cmd, options, drivers,
                         fmt::format("compile driver: {} (default {})", drivers_text, default_generation()));
    if (named == "quant") {
        std::vector<std::string> uncalibrated;
        for (const std::string& driver : drivers)
            if (std::find(calibrators.begin(), calibrators.end(), driver) == calibrators.end()) uncalibrated.push_back(driver);
        add_road_options(quant_cmd, options, calibrations,
                         fmt::format("{} scales (default {}); v120 fraction bits (Q records)",
                                     velkor::kit::drivecontract::generations_text(calibrators), default_generation()),
                         uncalibrated);
    }
    if (named == "ops") {
        ops_cmd->add_flag("--yaml", parsed.ops_yaml,
                          "write the list to orta_op_info.yaml (zol_op_info.yaml for v100) in the working directory instead");
        ops_cmd->add_option("--generation", parsed.ops_generation, "operator set: v100, or v180 and v150 (the default, one set)")
            ->check(CLI::IsMember({"v180", "v150", "v100"}));
    }

    parsed.usage = usage_text(drivers, calibrations);
    const std::string& usage = parsed.usage;
    const std::vector<std::string> commands = {"run", "quant", "keys", "ops"};
    if (argc < 2) return ended(usage_error("a command is required: run, quant, keys or ops", usage));
    if (argv[1][0] != '-' && std::find(commands.begin(), commands.end(), argv[1]) == commands.end())
        return ended(usage_error(
            fmt::format("unknown command {}: the commands are run, quant, keys and ops", velkor::shown(argv[1])), usage));
    try {
        velkor::tools::parse(app, argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return ended(app.exit(e));  // --help
        const auto subcommands = app.get_subcommands();
        if (subcommands.empty())
            return ended(usage_error(
                fmt::format("unknown option {}: a command comes first: run, quant, keys or ops", velkor::shown(argv[1])), usage));
        // An unregistered --generation names the registered ones: "--generation: x not in {v180,v150}";
        // the refusal is ours, its value shown already. Any other text is the parser's.
        const bool ours = dynamic_cast<const CLI::ValidationError*>(&e) && !options.refused.empty();
        return ended(usage_error(fmt::format("velkor {}: {}", subcommands.front()->get_name(),
                                             ours ? "--generation: " + options.refused : velkor::tools::parse_error_text(e)),
                                 usage));
    }
    using Kind = ParsedCommand::Kind;
    parsed.kind = *run_cmd ? Kind::Run : *quant_cmd ? Kind::Quant : *keys_cmd ? Kind::Keys : *ops_cmd ? Kind::Ops : Kind::Ended;
    return parsed;
}

int run_command(int argc, char** argv, velkor::tools::StandardOutput& out) {
    velkor::settle_heap();
    velkor::set_exit_after_job(true);
    const ParsedCommand command = parse_command(argc, argv);
    switch (command.kind) {
    case ParsedCommand::Kind::Ended:
        return command.status;
    case ParsedCommand::Kind::Run:
        return run_road("run", command.options, &velkor::v122::compiler::run, command.usage, out);
    case ParsedCommand::Kind::Quant:
        return run_road("quant", command.options, &velkor::v122::compiler::quant, command.usage, out);
    case ParsedCommand::Kind::Keys:
        print_keys();
        return 0;
    case ParsedCommand::Kind::Ops:
        if (command.ops_generation == "v100") return list_ops<velkor::v100::ops::OpsFactory>(command.ops_yaml, "zol_op_info.yaml", out);
        return list_ops<velkor::v150::layerset::OpsFactory>(command.ops_yaml, "orta_op_info.yaml", out);
    }
    return 0;
}

}  // namespace

// Every command's report must have arrived: one that was lost is said on standard error, the
// only channel left, and fails the command. Memory that ran out outside a road (a command line
// parsed, a table printed) is said as a road says it.
int main(int argc, char** argv) {
    velkor::handle_terminating_signals();
    velkor::tools::StandardOutput out;
    int status = 1;
    try {
        status = run_command(argc, argv, out);
    } catch (const std::bad_alloc&) {
        std::cout << "[ERROR] out of memory\nError! Now Exit..." << std::endl;
    }
    if (const int err = out.close()) {
        std::cerr << "[ERROR] cannot write the standard output: " << std::strerror(err) << std::endl;
        return 1;
    }
    return status;
}
