// The commands under resource limits, each run as a child of its own: at every MiB of address
// space from where the program's own code first runs up to where it succeeds, and on a stack of
// 64 KiB, a command gives its result whole, or it stops with one "[ERROR] " line (with the exit
// notice, for velkor), status 1 and nothing written: never a crash, a "[BUG] " or a library's exit.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <csignal>

#include "chain_model.h"
#include "support/cli.h"
#include "support/crypto_roads.h"
#include "support/readme.h"
#include "support/real_models.h"
#include "velkor/common/fileio.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;

const fs::path& velkor_program() {
    static const fs::path program = VELKOR_CLI;
    return program;
}

const fs::path& lister_program() {
    static const fs::path program = fs::path(VELKOR_CLI).parent_path() / "list_graph_nodes";
    return program;
}

// One command: velkor or the node lister, its words, and the configuration it reads (cfg.yaml
// in the folder it runs in), whose inputs are named by absolute paths and whose outputs land
// in that folder.
struct Command {
    std::string title;
    fs::path program;
    std::vector<std::string> args;
    std::string config;
};

bool is_lister(const Command& command) { return command.program == lister_program(); }

// What one run did: its status, what it printed with the run's folder written "<dir>" and the
// progress dots left out, and the files it left in its folder (by name, the compile's time stamp
// blanked).
struct Outcome {
    int status = -1;
    std::string out, err;
    std::map<std::string, std::string> files;
};

// Each entry of the folder by name: a folder as such, a file by its size and a hash of its bytes
// (the C source of a long chain holds tens of MB).
std::map<std::string, std::string> folder_files(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string& seen = files[fs::relative(entry.path(), dir).string()];
        if (!entry.is_regular_file()) continue;
        const std::string bytes = without_stamp(read_file_bytes(entry.path().string()));
        seen = fmt::format("{} bytes, hash {:016x}", bytes.size(), std::hash<std::string>{}(bytes));
    }
    return files;
}

std::string in_any_folder(std::string text, const fs::path& dir) {
    const std::string name = dir.string();
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at))
        text.replace(at, name.size(), "<dir>");
    return text;
}

// The command in a fresh folder that holds its configuration and an empty hist/.
Outcome run_once(const Command& command, const ChildLimits& limits) {
    TempDir dir;
    dir.write("cfg.yaml", command.config);
    fs::create_directory(dir / "hist");
    const ChildResult result = run_child(command.program, command.args, dir.path(), limits);
    return {result.status, in_any_folder(without_dots(result.out), dir.path()), in_any_folder(without_dots(result.err), dir.path()),
            folder_files(dir.path())};
}

// Below the address space the program's image needs, the loader fails to map it, or crashes
// before it can say so, or the runtime ends the start-up.
bool failed_before_main(const Outcome& seen) {
    const bool loader = seen.err.find("error while loading shared libraries") != std::string::npos ||
                        seen.err.find("cannot allocate TLS data structures for initial thread") != std::string::npos;
    return (seen.status == 127 && loader) ||
           (seen.status == 134 && seen.err.find("terminate called without an active exception") != std::string::npos) ||
           (seen.status == 128 + SIGSEGV && seen.out.empty() && seen.err.empty());
}

// Why `seen` is neither what the command gives without a limit (`free`) nor a refusal of the
// limit's: status 1, one "[ERROR] " line, for velkor the exit notice after it, nothing printed on
// the lister's standard output, no "[BUG] ", and no file changed. Empty when it is one of them.
std::string fault_of(const Command& command, const Outcome& seen, const Outcome& free, const Outcome& untouched) {
    const std::string all = seen.out + seen.err;
    const std::string printed = all.size() > 2000 ? all.substr(0, 2000) + "...\n" : all;
    if (seen.status == 0) {
        if (seen.out != free.out || seen.err != free.err) return "it printed otherwise than without a limit:\n" + printed;
        if (seen.files != free.files) return "its outputs differ from those it writes without a limit";
        return "";
    }
    const std::vector<std::string> errors = lines_starting(all, "[ERROR] ");
    if (seen.status != 1 || errors.size() != 1 || all.find("[BUG] ") != std::string::npos)
        return fmt::format("status {}, {} \"[ERROR] \" lines:\n{}", seen.status, errors.size(), printed);
    if (!is_lister(command) && seen.out.find(errors[0] + "\nError! Now Exit...\n") == std::string::npos)
        return "no exit notice after its error:\n" + printed;
    if (is_lister(command) && !seen.out.empty()) return "it failed with a listing on standard output:\n" + printed;
    if (seen.files != untouched.files) return "it failed and left files behind: " + errors[0];
    // The inputs are those the command succeeds with: a limit is no fault of the key or the model.
    for (const char* blame : {"MODEL_DECRYPT_KEY", "cannot be decrypted", "encrypted model", "is not a graph"})
        if (errors[0].find(blame) != std::string::npos) return "it blamed an input for the limit: " + errors[0];
    return "";
}

// The command under every `step` KiB of address space from `step` up, the loader's failures below
// the first limit its own code meets passed over, until it has succeeded at three limits in a row.
void sweep_memory(const Command& command, int64_t step = 1024) {
    SCOPED_TRACE(command.title);
    const Outcome free = run_once(command, {});
    ASSERT_EQ(free.status, 0) << free.out << free.err;
    const Outcome untouched = [&] {
        TempDir dir;
        dir.write("cfg.yaml", command.config);
        fs::create_directory(dir / "hist");
        return Outcome{0, "", "", folder_files(dir.path())};
    }();
    const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
    constexpr int64_t kTop = int64_t{4096} << 10;
    int64_t own = 0, succeeds = 0;
    int in_a_row = 0;
    std::vector<std::string> faults;
    for (int64_t from = step; in_a_row < 3 && from <= kTop; from += step * threads) {
        std::vector<Outcome> outcomes(threads);
        for_each_parallel(
            threads, [&](size_t i) { outcomes[i] = run_once(command, {.memory_kib = from + step * static_cast<int64_t>(i)}); },
            threads);
        for (size_t i = 0; i < outcomes.size(); ++i) {
            const int64_t kib = from + step * static_cast<int64_t>(i);
            if (!own && failed_before_main(outcomes[i])) continue;
            if (!own) own = kib;
            if (const std::string fault = fault_of(command, outcomes[i], free, untouched); !fault.empty())
                faults.push_back(fmt::format("{} KiB: {}", kib, fault));
            in_a_row = outcomes[i].status == 0 ? in_a_row + 1 : 0;
            if (outcomes[i].status == 0 && !succeeds) succeeds = kib;
            if (outcomes[i].status != 0) succeeds = 0;
        }
    }
    ASSERT_GT(own, 0) << "the program's code never ran";
    ASSERT_GE(in_a_row, 3) << "no success up to " << (kTop >> 10) << " MiB";
    EXPECT_EQ(faults, std::vector<std::string>{}) << command.title;
    std::cout << command.title << ": its own code from " << own << " KiB, its result from " << succeeds << " KiB\n";
}

// A stack of `kib` KiB changes nothing a command gives; with `environment`, run in it, both ways,
// and at no random offset of the stack.
std::string stack_fault(const Command& command, int64_t kib = 64, const std::vector<std::string>* environment = nullptr) {
    const Outcome free = run_once(command, {.environment = environment, .fixed_stack = environment != nullptr});
    const Outcome small = run_once(command, {.stack_kib = kib, .environment = environment, .fixed_stack = environment != nullptr});
    if (small.status == free.status && small.out == free.out && small.err == free.err && small.files == free.files) return "";
    return fmt::format("{}: status {} (without the limit {}):\n{}{}", command.title, small.status, free.status, small.out, small.err);
}

// Inputs shared by the runs, generated at the first use in a test program, removed at its exit.
struct Inputs {
    Inputs() {
        const auto chain = velkor::tools::write_chain_model(dir.path(), {.pairs = 100000, .kind = "relu"});
        chain_model = chain.model;
        chain_scales = chain.scales;
        features = dir.write("chain_feats.csv", lcg_features(4, 8 * 8 * 152, 5));
    }
    TempDir dir;
    fs::path chain_model, chain_scales, features;
};

const Inputs& inputs() {
    static const Inputs made;
    return made;
}

std::string chain_config(const fs::path& model, const std::string& output) {
    const Inputs& in = inputs();
    return fmt::format(
        "MODEL_FILE: {}\nINPUT_OPS:\n  input: [1, 8, 8, 152]\nOUTPUT_OPS: [{}]\nOUTPUT_FILE: out.c\nDATA_COMPRESS_ENABLE: false\n"
        "IN_FEATS_FILE: {}\n",
        model.string(), output, in.features.string());
}

std::string real_config(const RealModel& model) {
    const fs::path features = inputs().dir / (std::string(model.file) + ".csv");
    if (!fs::exists(features)) inputs().dir.write(features.filename().string(), lcg_features(4, sample_size(model), 9));
    return fmt::format("MODEL_FILE: {}\nINPUT_OPS: {{{}: {}}}\nOUTPUT_OPS: [{}]\nOUTPUT_FILE: out.c\nIN_FEATS_FILE: {}\n",
                       model_path(model.file).string(), model.input, shape_text(model.shape), model.output,
                       (inputs().dir / (std::string(model.file) + ".csv")).string());
}

// The real graph's scale records from a calibration without a limit, which its runs read; empty
// when the models folder is absent.
std::string real_scales(const RealModel& model) {
    if (models_dir().empty()) return "";
    const fs::path scales = inputs().dir / (std::string(model.file) + ".json");
    if (!fs::exists(scales)) {
        TempDir dir;
        dir.write("cfg.yaml", real_config(model) + "SCALE_FILE: " + scales.string() + "\n");
        const ChildResult quant = run_child(velkor_program(), {"quant", "-c", "cfg.yaml"}, dir.path(), {});
        EXPECT_EQ(quant.status, 0) << quant.out << quant.err;
    }
    return scales.string();
}

// The 100,000-op chain and a real graph under each command. The calibration of the chain is cut
// at its 1,000th op, after the whole graph is read: it evaluates the graph up to every layer it
// records, and 100,000 of them would take hours.
std::vector<Command> run_commands() {
    std::vector<Command> commands = {
        {"run of the 100,000-op chain with SAVE_HIST", velkor_program(),
         {"run", "-c", "cfg.yaml", "--set", "SAVE_HIST=true", "--set", "SAVE_HIST_DIR=hist"},
         chain_config(inputs().chain_model, "relu_100000") + "SCALE_FILE: " + inputs().chain_scales.string() + "\n"}};
    if (!models_dir().empty())
        commands.push_back({"run of CNN_S", velkor_program(), {"run", "-c", "cfg.yaml"},
                            real_config(CNN_S) + "SCALE_FILE: " + real_scales(CNN_S) + "\n"});
    return commands;
}

std::vector<Command> quant_commands() {
    std::vector<Command> commands = {{"quant of the 100,000-op chain cut at its 1,000th op", velkor_program(),
                                      {"quant", "-c", "cfg.yaml"},
                                      chain_config(inputs().chain_model, "relu_1000") + "SCALE_FILE: new_scales.json\n"}};
    if (!models_dir().empty())
        commands.push_back(
            {"quant of CNN_S", velkor_program(), {"quant", "-c", "cfg.yaml"}, real_config(CNN_S) + "SCALE_FILE: new_scales.json\n"});
    return commands;
}

std::vector<Command> list_commands() {
    std::vector<Command> commands = {
        {"list_graph_nodes of the 100,000-op chain", lister_program(), {inputs().chain_model.string()}, ""}};
    if (!models_dir().empty())
        commands.push_back({"list_graph_nodes of CNN_S", lister_program(),
                            {model_path(CNN_S.file).string(), "--input", "Reshape_1=1,49,10,1"}, ""});
    return commands;
}

#ifdef VELKOR_SANITIZED
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the sanitizers' shadow memory takes terabytes of address space"
#else
#define SKIP_UNDER_SANITIZERS() static_cast<void>(0)
#endif

TEST(ResourceLimits, RunAtEveryMemoryLimit) {
    SKIP_UNDER_SANITIZERS();
    for (const Command& command : run_commands()) sweep_memory(command);
}

TEST(ResourceLimits, QuantAtEveryMemoryLimit) {
    SKIP_UNDER_SANITIZERS();
    for (const Command& command : quant_commands()) sweep_memory(command);
}

TEST(ResourceLimits, ListGraphNodesAtEveryMemoryLimit) {
    SKIP_UNDER_SANITIZERS();
    for (const Command& command : list_commands()) sweep_memory(command);
}

// The histograms, drawn by the drawing module, under the same limits: a real graph's weights at
// every memory limit, and on a stack of 64 KiB.
TEST(ResourceLimits, SaveHistUnderMemoryAndStackLimits) {
    if (models_dir().empty()) GTEST_SKIP() << "no models folder";
    const Command command{"run of CNN_S with SAVE_HIST", velkor_program(),
                          {"run", "-c", "cfg.yaml", "--set", "SAVE_HIST=true", "--set", "SAVE_HIST_DIR=hist"},
                          real_config(CNN_S) + "SCALE_FILE: " + real_scales(CNN_S) + "\n"};
    EXPECT_EQ(stack_fault(command), "");
    SKIP_UNDER_SANITIZERS();
    sweep_memory(command);
}

// The commands a real graph of each family takes, on every road, from the README's table of
// the families with its cut.
std::vector<Command> real_graph_commands() {
    std::vector<Command> commands;
    for (const std::vector<std::string>& cells : readme_table("### The keyword-spotting families")) {
        if (cells.size() < 3) continue;
        std::vector<std::string> graphs, cut;
        for (const TextPiece& piece : text_pieces(cells[0]))
            if (piece.code) graphs.push_back(piece.text);
        for (size_t cell = 1; cell <= 2; ++cell)
            for (const TextPiece& piece : text_pieces(cells[cell]))
                if (piece.code) cut.push_back(piece.text);
        if (cut.size() != 2) continue;
        int64_t width = 1;
        for (const auto& input : YAML::Load(cut[0]))
            for (const auto& dim : input.second) width *= dim.as<int64_t>();
        for (const std::string& graph : graphs) {
            const fs::path features = inputs().dir.write(graph + ".csv", lcg_features(4, width, 3));
            const std::string config = fmt::format("MODEL_FILE: {}\nINPUT_OPS: {}\nOUTPUT_OPS: {}\nIN_FEATS_FILE: {}\n",
                                                   model_path(graph + ".pb").string(), cut[0], cut[1], features.string());
            const std::string scales = (inputs().dir / graph).string();
            for (const char* road : {"v180", "v150"}) {
                const std::string records = "SCALE_FILE: " + scales + "_" + road + ".json\n";
                commands.push_back({graph + " quant " + road, velkor_program(), {"quant", "-c", "cfg.yaml", "--generation", road},
                                    config + "SCALE_FILE: new_scales.json\n"});
                commands.push_back({graph + " run " + road, velkor_program(), {"run", "-c", "cfg.yaml", "--generation", road},
                                    config + records + "OUTPUT_FILE: out.c\n"});
            }
            commands.push_back({graph + " quant v120", velkor_program(), {"quant", "-c", "cfg.yaml", "--generation", "v120"},
                                config + "SCALE_FILE: q.json\n"});
            commands.push_back({graph + " run v100", velkor_program(), {"run", "-c", "cfg.yaml", "--generation", "v100"},
                                config + "OUTPUT_FILE: out.c\n"});
            commands.push_back({graph + " list_graph_nodes", lister_program(), {model_path(graph + ".pb").string()}, ""});
        }
    }
    return commands;
}

// The commands of real_graph_commands, with the scale records their runs read made once, by
// calibrations without a limit; none without the models folder.
const std::vector<Command>& calibrated_real_graph_commands() {
    static const std::vector<Command> real = [] {
        if (models_dir().empty()) return std::vector<Command>{};
        std::vector<Command> commands = real_graph_commands();
        std::vector<const Command*> calibrations;
        for (const Command& command : commands)
            if (command.title.ends_with("quant v180") || command.title.ends_with("quant v150")) calibrations.push_back(&command);
        for_each_parallel(calibrations.size(), [&](size_t i) {
            const Command& quant = *calibrations[i];
            const std::string graph = quant.title.substr(0, quant.title.find(' '));
            const std::string road = quant.title.substr(quant.title.size() - 4);
            TempDir dir;
            std::string config = quant.config;
            config.replace(config.find("new_scales.json"), 15, (inputs().dir / (graph + "_" + road + ".json")).string());
            dir.write("cfg.yaml", config);
            run_child(velkor_program(), quant.args, dir.path(), {});
        });
        return commands;
    }();
    return real;
}

// Every command on a stack of 64 KiB, which the threads it starts (the progress dots, the
// calibration's helpers) take their stacks' size from too: every real graph on every road, and
// the 100,000-op chain, whose walks over the graph a recursion would take deepest.
TEST(ResourceLimits, EveryCommandOnA64KiBStack) {
    std::vector<Command> commands = {
        {"the 100,000-op chain run v180", velkor_program(), {"run", "-c", "cfg.yaml"},
         chain_config(inputs().chain_model, "relu_100000") + "SCALE_FILE: " + inputs().chain_scales.string() + "\n"},
        {"the 100,000-op chain run v150", velkor_program(), {"run", "-c", "cfg.yaml", "--generation", "v150"},
         chain_config(inputs().chain_model, "relu_100000") + "SCALE_FILE: " + inputs().chain_scales.string() + "\n"},
        {"the 100,000-op chain run v100", velkor_program(), {"run", "-c", "cfg.yaml", "--generation", "v100"},
         chain_config(inputs().chain_model, "relu_100000")},
        {"the 100,000-op chain list_graph_nodes", lister_program(), {inputs().chain_model.string()}, ""},
        {"keys", velkor_program(), {"keys"}, ""},
        {"ops --yaml", velkor_program(), {"ops", "--yaml"}, ""},
        {"ops --generation v100 --yaml", velkor_program(), {"ops", "--generation", "v100", "--yaml"}, ""},
    };
    for (const char* road : {"v180", "v150", "v120"})
        commands.push_back({std::string("the 100,000-op chain cut at its 1,000th op quant ") + road, velkor_program(),
                            {"quant", "-c", "cfg.yaml", "--generation", road},
                            chain_config(inputs().chain_model, "relu_1000") + "SCALE_FILE: new_scales.json\n"});
    const std::vector<Command>& real = calibrated_real_graph_commands();
    commands.insert(commands.end(), real.begin(), real.end());
    std::vector<std::string> faults(commands.size());
    for_each_parallel(commands.size(), [&](size_t i) { faults[i] = stack_fault(commands[i]); });
    faults.erase(std::remove(faults.begin(), faults.end(), ""), faults.end());
    EXPECT_EQ(faults, std::vector<std::string>{});
}

// An environment of 3.8 KB, as a shell's may be (PATH, HOME, LANG, an LS_COLORS of 1.75 KB and
// 2 KB more), and a variable of 8 KiB that stands for the kernel's largest random offset of the
// stack, which the runs are given none of: what a run meets at the worst offset, at every run.
// With `capabilities`, the crypto library is told of fewer features than it finds (CryptoRoad).
std::vector<std::string> worst_offset_environment(const char* capabilities = nullptr) {
    std::string colours = "LS_COLORS=";
    while (colours.size() < 1750) colours += "*.tar=01;31:";
    colours.resize(1750);
    std::vector<std::string> environment = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/root", "LANG=C.UTF-8", colours,
                                            "MORE=" + std::string(2048, 'm'), "STACK_OFFSET=" + std::string(8192, 'o')};
    if (capabilities) environment.push_back(std::string("OPENSSL_ia32cap=") + capabilities);
    return environment;
}

// The images written on a stack of 24 KiB, a C source and a container on each road and of an
// encrypted model, in an environment of 3.8 KB at the worst offset of the stack: velkor's own
// frames are small (no buffer of 16 KiB there, the command line's parser gone before the road),
// whatever the weights' element formats. The chains' int16 weights are converted as they are
// written; the real graphs are run as they come. The environment and the offset take 12 KiB of the
// 24 before `main`; the compile's deepest frames (reading the configuration) about 8 more. The
// decryption module is loaded and called on a stack of its own, whatever road the crypto library
// takes on this processor: each is run. Drawing histograms needs more: the drawing module's load, in
// the C library, goes deeper.
TEST(ResourceLimits, ImagesOnA24KiBStack) {
#ifdef VELKOR_SANITIZED
    GTEST_SKIP() << "the sanitizers' frames, with their guard zones, are several times larger";
#endif
    TempDir models;
    const std::vector<std::string> plain = worst_offset_environment();
    std::vector<std::vector<std::string>> by_road;
    for (const CryptoRoad& road : kCryptoRoads) by_road.push_back(worst_offset_environment(road.capabilities));
    // Each command with the environment it runs in.
    std::vector<std::pair<Command, const std::vector<std::string>*>> commands;
    for (const char* road : {"v180", "v150", "v100"}) {
        const auto chain = velkor::tools::write_chain_model(models.path(), {.pairs = 8, .generation = road});
        // Its inputs named by absolute paths; its output lands in the run's folder.
        std::string config = read_file_bytes(chain.config.string());
        for (const std::string key : {"MODEL_FILE: ", "SCALE_FILE: "})
            if (const size_t at = config.find(key); at != std::string::npos) config.insert(at + key.size(), models.path().string() + "/");
        for (const char* type : {"c_code", "raw"})
            commands.push_back({{fmt::format("chain {} {}", road, type), velkor_program(),
                                 {"run", "-c", "cfg.yaml", "--set", std::string("OUTPUT_TYPE=") + type}, config},
                                &plain});
    }
    TempDir sealed;
    if (have_openssl()) {
        ASSERT_EQ(prepare_encrypted_model(sealed.path()), "");
        const std::string config = fmt::format(
            "GENERATION: v150\nMODEL_FILE: {0}/model.enc\nMODEL_ENCRYPTED: true\nMODEL_DECRYPT_KEY: {0}/private.pem\n"
            "INPUT_OPS: {{x: [1, 4, 4, 8]}}\nOUTPUT_OPS: [y]\nOUTPUT_FILE: out.c\n",
            sealed.path().string());
        for (size_t r = 0; r < std::size(kCryptoRoads); ++r) {
            const CryptoRoad& road = kCryptoRoads[r];
            const std::string named = road.capabilities ? std::string(", ") + road.name : "";
            for (const char* type : {"c_code", "raw"})
                commands.push_back({{fmt::format("encrypted v150 {}{}", type, named), velkor_program(),
                                     {"run", "-c", "cfg.yaml", "--set", std::string("OUTPUT_TYPE=") + type}, config},
                                    &by_road[r]});
        }
    } else {
        std::cout << "no openssl command: the encrypted model is not made, nor run here\n";
    }
    for (const Command& command : calibrated_real_graph_commands()) {
        if (command.title.find(" run ") == std::string::npos) continue;
        commands.push_back({command, &plain});
        Command raw = command;
        raw.title += " raw";
        raw.args.insert(raw.args.end(), {"--set", "OUTPUT_TYPE=raw"});
        commands.push_back({raw, &plain});
    }
    std::vector<std::string> faults(commands.size());
    for_each_parallel(commands.size(), [&](size_t i) { faults[i] = stack_fault(commands[i].first, 24, commands[i].second); });
    faults.erase(std::remove(faults.begin(), faults.end(), ""), faults.end());
    EXPECT_EQ(faults, std::vector<std::string>{});
}

// The model of `plain` encrypted for the key pair in `sealed` (made by prepare_encrypted_model), by
// the README's recipe, into `dir`/model.enc.
void encrypt_for(const fs::path& sealed, const fs::path& plain, const fs::path& dir) {
    fs::copy_file(plain, dir / "model.pb");
    fs::copy_file(sealed / "public.pem", dir / "public.pem");
    const std::string command = fmt::format("cd '{}' && bash -eu '{}' >recipe.log 2>&1", dir.string(), (sealed / "recipe2.sh").string());
    ASSERT_EQ(std::system(command.c_str()), 0) << read_file_bytes((dir / "recipe.log").string());
}

// The encrypted road at every 64 KiB of address space, where the decryption module's allocations
// and those of the crypto library under it fail in turn, as they read the key, set up the
// unwrapping, unwrap and decrypt: each run gives the image, or says that memory ran out, never
// that the key or the model is at fault.
TEST(ResourceLimits, EncryptedRunAtEvery64KiBOfMemory) {
    SKIP_UNDER_SANITIZERS();
    if (!have_openssl()) GTEST_SKIP() << "no openssl command: no encrypted model";
    TempDir sealed;
    ASSERT_EQ(prepare_encrypted_model(sealed.path()), "");
    const std::string key = fmt::format("GENERATION: v150\nMODEL_ENCRYPTED: true\nMODEL_DECRYPT_KEY: {}/private.pem\n",
                                        sealed.path().string());
    std::vector<Command> commands = {
        {"run of an encrypted model to the container", velkor_program(), {"run", "-c", "cfg.yaml"},
         key + fmt::format("MODEL_FILE: {}/model.enc\nINPUT_OPS: {{x: [1, 4, 4, 8]}}\nOUTPUT_OPS: [y]\nOUTPUT_TYPE: raw\n"
                           "OUTPUT_FILE: out.bin\n",
                           sealed.path().string())}};
    TempDir dnn;
    for (const Command& command : calibrated_real_graph_commands()) {
        if (command.title != "DNN_S run v150") continue;
        encrypt_for(sealed.path(), model_path("DNN_S.pb"), dnn.path());
        std::string config = command.config;
        const size_t at = config.find("MODEL_FILE: "), end = config.find('\n', at);
        config.replace(at, end - at, "MODEL_FILE: " + (dnn / "model.enc").string());
        commands.push_back({"run of the encrypted DNN_S to the container", velkor_program(),
                            {"run", "-c", "cfg.yaml", "--set", "OUTPUT_TYPE=raw"}, key + config});
    }
    for (const Command& command : commands) sweep_memory(command, 64);
}

}  // namespace
}  // namespace velkor::testing
