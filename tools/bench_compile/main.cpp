// Whole compiles of any configuration file (the bundled example by default), from model reading
// to the written output, against their floor: the protobuf parse of the model's bytes, the MD5 of
// the model that the output records and writing the output's bytes, measured in the same run (the
// parse and MD5 before the compile, on the heap it meets, the writing after it; with --fresh each
// in a fresh process of its own, as the compile is). Times are the process's CPU time (user and
// system, every thread: work moved to another thread or into the kernel still counts), wall
// time beside them, median and range over repeated runs (7 by default). Beside them the peak
// resident memory of one compile and its floor, the peak of reading and parsing the model
// alone, both per weight, with the heap set up as the command line sets it. The warm peak is
// that of a later compile, with the heap's free memory handed back before it. With --fresh,
// every compile and every parse runs in a fresh process of this program: each meets the cold
// heap a command-line compile meets, where in one process later compiles reuse the memory
// earlier ones freed (which flatters the smaller models when growth is measured), and its first
// compile gives the fresh peak beside the warm one. Given several models, the growth of the cost
// with the weight count, and with the node count, is fitted as a power law; chains of several
// lengths get their own fits of the time and of the peak, per road. --kws generates
// keyword-spotting graphs of the shapes and sizes given and compiles each on every road that
// takes it (the recurrent shapes on v100 only, the batch-normed CNN and DS_CNN not on v100;
// v100 compiles the whole model to `labels_softmax`). --op-chains compiles chains of Relu ops (one op-unit command each, no
// weights); --scale-records reads scale files of that many records, as a ratio to the JSON
// parse of the same text; --config-load reads configurations of that many thousand map entries
// (INPUT_DATA among them, checked against as many INPUT_OPS), of list values of that many MB and
// of that many MB of brackets, per byte and per name, as a ratio to reading the file's bytes, and
// their peak memory per byte of the file; --named-checks compiles models whose configuration names
// that many of their nodes under one check's keys against the same compile without those keys,
// and fits the growth of what the names cost. --input-chains compiles models of that many inputs
// added one after the other on each road of --chain-generation, and fits the growth of the CPU
// time in the input count per road. --startup measures the start-up instead: the CPU time of
// `velkor --help` as a process, against `/bin/true` in the same run.
//
//   bench_compile [-n REPEATS] [--fresh] [--chains 100,1000,10000 [--chain-format int8|int16]
//                 [--chain-output c_code|raw] [--chain-channels C] [--chain-kind conv|conv_bias]
//                 [--chain-generation v180,v150,v100]] [--input-chains 1000,2000,4000,8000,16000]
//                 [--kws S,M,L [--kws-shapes DNN,CNN,DS_CNN,LSTM,GRU] [--kws-generations v180,v150,v100]
//                 [--kws-output c_code|raw]] [--op-chains 10000,40000] [--scale-records 10000,200000]
//                 [--config-load 1,10,100] [--named-checks 1000,100000 [--named-check-kinds identity_chain,...]]
//                 [config.yaml ...]
//   bench_compile --startup [-n REPEATS]
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "args.h"
#include "chain_model.h"
#include "example_model.h"
#include "kws_model.h"
#include "measure.h"
#include "named_model.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/common/heap.h"
#include "velkor/tf/graph.h"
#include "velkor/v122/compiler.h"
#include "velkor/v122/graphpolish.h"
#include "velkor/v180/ops.h"

namespace {

namespace fs = std::filesystem;
using namespace velkor::bench;

struct Job {
    std::string label;
    std::string config;
    std::string config_dir;  // empty: the configuration file's own directory
    std::string chain{};     // chains of one road, whose growth is fitted together; empty: none
    int64_t layers = 0;      // of a chain
    std::string input_road{};  // input chains of one road, fitted together in their input count
    int64_t inputs = 0;        // of an input chain
};

struct Result {
    std::string label, chain, input_road;
    int64_t layers = 0;
    int64_t inputs = 0;
    int64_t weights = 0;
    int64_t nodes = 0;
    // Process CPU of the compile and of its floor, with the floor's parts; wall ms of the compile.
    Spread cpu, wall, floor, parse, md5, write, ratio;
    // Peaks above the start in MB: the first compile of a process (fresh only), the file-backed
    // pages (program code, mostly) that compile faulted in, and a later compile (warm); the
    // floors are the same for reading and parsing the model alone.
    Spread peak, file_pages, warm_peak, floor_peak, warm_floor_peak;
};

// Elements of the model's constants: the weights a compile carries.
int64_t const_elements(const velkor::tf::GraphDef& graph) {
    int64_t count = 0;
    for (const auto& node : graph.node()) {
        if (node.op() != "Const") continue;
        const auto* value = velkor::tf::find_attr(node, "value");
        if (value && value->has_tensor()) count += velkor::tf::num_elements(velkor::tf::shape_from_proto(value->tensor().tensor_shape()));
    }
    return count;
}

// The compile prints its reports; they would only slow the terminal down. They go to a scratch
// file, where a failed compile's "[ERROR] " lines are read back to say why.
class QuietStdout {
public:
    QuietStdout() : saved_(dup(STDOUT_FILENO)), kept_(velkor::bench::scratch_file()) {
        std::fflush(stdout);
        std::cout.flush();
        const int target = kept_ >= 0 ? kept_ : open("/dev/null", O_WRONLY);
        dup2(target, STDOUT_FILENO);
        if (kept_ < 0) close(target);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        std::cout.flush();
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        if (kept_ >= 0) close(kept_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

    // What the compile said was wrong, or a plain "the compile failed".
    std::string failure() {
        std::fflush(stdout);
        std::cout.flush();
        const std::string why = kept_ >= 0 ? velkor::bench::failure_lines(kept_) : "";
        return why.empty() ? "the compile failed" : why;
    }

private:
    int saved_;
    int kept_;
};

void install_config(const Job& job) {
    std::vector<std::string> overrides = {"QUIET=true"};
    if (!job.config_dir.empty()) overrides.push_back("CONFIG_DIR=" + job.config_dir);
    velkor::Config::install(velkor::Config::load_file(job.config, overrides));
}

// The model's MD5 as the compile takes it, for its share of the compile.
void model_md5(const std::string& bytes) { velkor::v122::graphpolish::md5_hex(bytes); }

// A file's bytes from the start of a page, as the file's start is: the kernel's copy of them into
// its page cache then runs at its fastest, as a floor's should. Placed as the heap places them,
// it runs several times slower at some places on some processors (AtomicFile::aligned_start).
class PageAlignedBytes {
public:
    explicit PageAlignedBytes(const std::string& bytes)
        : size_(bytes.size()), data_(static_cast<char*>(std::aligned_alloc(kPage, padded(bytes.size()))), &std::free) {
        if (!data_) throw std::bad_alloc();
        std::copy(bytes.begin(), bytes.end(), data_.get());
    }
    std::string_view view() const { return {data_.get(), size_}; }

private:
    static constexpr size_t kPage = 4096;
    static size_t padded(size_t n) { return std::max(kPage, (n + kPage - 1) / kPage * kPage); }
    size_t size_;
    std::unique_ptr<char, decltype(&std::free)> data_;
};

// Process CPU ms of writing the bytes of the files a compile wrote, as it writes them: each
// through a temporary file renamed over the copy the run before left, as a compile replaces the
// output of the run before it. Replacing a copy this process wrote a moment earlier costs less
// than replacing an older file, and would flatter the ratio. The first run has no copy to
// replace and writes one first; the last run takes the copies away.
double write_floor_ms(const std::vector<std::string>& written, bool last) {
    std::vector<std::pair<std::string, PageAlignedBytes>> copies;
    for (const std::string& path : written) {
        copies.emplace_back(path + ".floor", PageAlignedBytes(velkor::read_file_bytes(path)));
        if (!fs::exists(copies.back().first)) velkor::write_file_atomic(copies.back().first, copies.back().second.view());
    }
    const double ms = measure_process([&] {
        for (const auto& [path, bytes] : copies) velkor::write_file_atomic(path, bytes.view());
    }).cpu_ms;
    if (last)
        for (const auto& copy : copies) fs::remove(copy.first);
    return ms;
}

// A whole compile, as the command line runs it: {cpu ms, wall ms, peak bytes above the start,
// file-backed bytes faulted in, peak of a second compile}; the files it wrote in `written`.
std::vector<double> compile_figures(std::vector<std::string>& written) {
    QuietStdout quiet;
    Cost cost;
    const int64_t file_before = status_bytes("RssFile");
    // The command line's process ends with the compile: the driver's objects are left to the
    // exit, and taken apart here only once measured.
    velkor::set_exit_after_job(true);
    int64_t growth = 0;
    std::optional<std::string> failure;
    try {
        growth = peak_growth([&] {
            // The files are put in place within the compile measured, as the command line does.
            velkor::RunOutputs outputs;
            cost = measure_process([&] {
                velkor::v122::compiler::run();
                outputs.commit();
            });
            written = outputs.written();
        });
    } catch (const velkor::ProcessExit&) {
        failure = quiet.failure();
    }
    velkor::set_exit_after_job(false);
    velkor::destroy_left();
    if (failure) throw std::runtime_error(*failure);
    const int64_t file_pages = status_bytes("RssFile") - file_before;
    const int64_t warm = warm_peak_growth([] { velkor::v122::compiler::run(); });
    return {cost.cpu_ms, cost.wall_ms, static_cast<double>(growth), static_cast<double>(file_pages), static_cast<double>(warm)};
}

// The files a compile wrote, one path a line: how a fresh process that measured the compile
// tells the one that measures writing them.
void save_written(const std::string& list, const std::vector<std::string>& written) {
    std::string text;
    for (const std::string& path : written) text += path + "\n";
    velkor::write_file_atomic(list, text);
}

std::vector<std::string> load_written(const std::string& list) {
    std::vector<std::string> written;
    std::istringstream lines(velkor::read_file_bytes(list));
    for (std::string path; std::getline(lines, path);) written.push_back(path);
    return written;
}

// One run: of reading and parsing the model ({peak bytes above the start the first time, and
// again}); of the floor's parse and MD5 ({parse cpu ms, MD5 cpu ms}); of a whole compile ({cpu
// ms, wall ms, peak bytes above the start, file-backed bytes faulted in, peak of a second
// compile}, and the files it wrote in `written`); or of writing those files ({write cpu ms}).
// In a fresh process each meets what a command-line compile meets: code not yet run, a cold
// heap, and for the write, kernel paths cold from other work (a file written right after
// another costs about half as much).
std::vector<double> run(const Job& job, const std::string& what, bool last, std::vector<std::string>& written) {
    if (what == "write") return {write_floor_ms(written, last)};
    install_config(job);
    if (what == "compile") return compile_figures(written);
    velkor::tf::parse_graph_def("");  // the library's first-use set-up is not the parse's cost
    const std::string path = velkor::config().get_path("MODEL_FILE");
    if (what == "parse") {
        const auto read_and_parse = [&] {
            const std::string bytes = velkor::read_file_bytes(path);
            velkor::tf::GraphDef g = velkor::tf::parse_graph_def(bytes);
        };
        const int64_t floor = peak_growth(read_and_parse);
        const int64_t warm_floor = warm_peak_growth(read_and_parse);
        return {static_cast<double>(floor), static_cast<double>(warm_floor)};
    }
    // Each on a heap whose free pages went back, as the compile meets it: the pages the last run
    // freed would otherwise make the parse cheap.
    const std::string bytes = velkor::read_file_bytes(path);
    velkor::return_all_free_pages();
    const double parse = measure_process([&] { velkor::tf::GraphDef g = velkor::tf::parse_graph_def(bytes); }).cpu_ms;
    const double md5 = measure_process([&] { model_md5(bytes); }).cpu_ms;
    velkor::return_all_free_pages();
    return {parse, md5};
}

Result bench(const Job& job, int repeats, bool fresh) {
    install_config(job);
    const std::string bytes = velkor::read_file_bytes(velkor::config().get_path("MODEL_FILE"));
    const velkor::tf::GraphDef graph = velkor::tf::parse_graph_def(bytes);
    Result result;
    result.label = job.label;
    result.chain = job.chain;
    result.layers = job.layers;
    result.input_road = job.input_road;
    result.inputs = job.inputs;
    result.weights = const_elements(graph);
    result.nodes = graph.node_size();
    // With --fresh, the compile and each part of its floor run in fresh processes of their own
    // (run). The written files pass from the compile's process to the write's through a list.
    std::vector<std::string> written;
    const std::string written_list =
        (fs::temp_directory_path() / ("velkor-bench-written-" + std::to_string(getpid()))).string();
    const auto once = [&](const std::string& what, bool last) {
        std::vector<std::string> args = {"--run", what, "--config-dir", job.config_dir, "--written-list", written_list, job.config};
        if (last) args.push_back("--last-run");
        return fresh ? run_fresh(args) : run(job, what, last, written);
    };
    constexpr double kMB = 1 << 20;
    std::vector<double> cpu, wall, floor, parse, md5, write, ratio, peak, file_pages, warm_peak, floor_peak, warm_floor_peak;
    for (int r = 0; r < repeats; ++r) {
        const bool last = r + 1 == repeats;
        const auto read = once("parse", last);
        const auto parts = once("floor", last);
        const auto compile = once("compile", last);
        const auto wrote = once("write", last);
        if (read.size() != 2 || parts.size() != 2 || compile.size() != 5 || wrote.size() != 1)
            throw std::runtime_error("the measured run reported too little");
        const double floor_ms = parts[0] + parts[1] + wrote[0];
        cpu.push_back(compile[0]);
        wall.push_back(compile[1]);
        floor.push_back(floor_ms);
        parse.push_back(parts[0]);
        md5.push_back(parts[1]);
        write.push_back(wrote[0]);
        ratio.push_back(compile[0] / floor_ms);
        peak.push_back(compile[2] / kMB);
        file_pages.push_back(compile[3] / kMB);
        warm_peak.push_back(compile[4] / kMB);
        floor_peak.push_back(read[0] / kMB);
        warm_floor_peak.push_back(read[1] / kMB);
    }
    result.cpu = spread(cpu);
    result.wall = spread(wall);
    result.floor = spread(floor);
    result.parse = spread(parse);
    result.md5 = spread(md5);
    result.write = spread(write);
    result.ratio = spread(ratio);
    result.peak = spread(peak);
    result.file_pages = spread(file_pages);
    result.warm_peak = spread(warm_peak);
    result.floor_peak = spread(floor_peak);
    result.warm_floor_peak = spread(warm_floor_peak);
    fs::remove(written_list);
    return result;
}

// `velkor --help` against `/bin/true`, alternated, `repeats` times each.
int bench_startup(int repeats) {
    const std::string velkor = (fs::read_symlink("/proc/self/exe").parent_path() / "velkor").string();
    std::vector<double> help, floor, ratio;
    for (int r = 0; r < repeats; ++r) {
        const double t = process_cpu_ms({"/bin/true"});
        const double h = process_cpu_ms({velkor, "--help"});
        floor.push_back(t);
        help.push_back(h);
        ratio.push_back(h / t);
    }
    std::printf("process CPU ms (user + system), median [min-max] over %d runs, alternated\n", repeats);
    std::printf("%-16s %s\n", "/bin/true", text(spread(floor)).c_str());
    std::printf("%-16s %s\n", "velkor --help", text(spread(help)).c_str());
    std::printf("%-16s %s\n", "ratio", text(spread(ratio), "%.2f").c_str());
    return 0;
}

// Reading a scale file of `count` records, as a ratio to the JSON parse of its text.
void bench_scale_file(const fs::path& dir, int64_t count, int repeats) {
    std::vector<velkor::v180::ops::ScaleRecord> records;
    for (int64_t i = 0; i < count; ++i)
        records.push_back({"layer_" + std::to_string(i), i, 1.0 / 4096, 8.0, velkor::v180::numkit::Format::Int16});
    fs::create_directories(dir);
    const std::string path = (dir / ("scales_" + std::to_string(count) + ".json")).string();
    velkor::v180::ops::write_scale_file(path, records);
    const std::string text = velkor::read_file_bytes(path);
    std::vector<double> cpu, ratio;
    for (int r = 0; r < repeats; ++r) {
        const double floor = measure([&] { const auto doc = nlohmann::json::parse(text); }).cpu_ms;
        const double read = measure([&] { const auto read = velkor::v180::ops::read_scale_file(path); }).cpu_ms;
        cpu.push_back(read);
        ratio.push_back(read / floor);
    }
    std::printf("%-24s %12lld  %-32s %-22s\n", ("scale file " + std::to_string(count)).c_str(), static_cast<long long>(count),
                velkor::bench::text(spread(cpu)).c_str(), velkor::bench::text(spread(ratio), "%.1f").c_str());
    std::fflush(stdout);
}

// The median CPU of reading one shape of configuration at each count of names it holds, for the
// growth of its cost in that count.
using NameCounts = std::vector<std::pair<std::string, std::vector<std::pair<double, double>>>>;

void add_point(NameCounts& counts, const std::string& shape, double names, double cpu) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == shape; });
    if (it == counts.end()) it = counts.insert(counts.end(), {shape, {}});
    it->second.emplace_back(names, cpu);
}

// Configurations of `scale` x 1,000 map entries, of as many INPUT_DATA lists checked against as
// many INPUT_OPS as the file is read, of a list value of `scale` MB, and of `scale` MB of brackets
// that the reading refuses at its bound, each read as a compile reads it (and refused where it is
// refused) against reading its bytes alone: the cost per byte, and the peak of memory over the
// file's size, stay flat however large the text; the shapes of many names give their cost per
// name, whose growth in the count `counts` gathers.
void bench_config_load(const fs::path& dir, int64_t scale, int repeats, NameCounts& counts) {
    fs::create_directories(dir);
    const int64_t entries = scale * 1000;
    const size_t megabytes = static_cast<size_t>(scale) << 20;
    std::string inputs = "INPUT_OPS:\n", ratios = "PRUNE_OPS_RATIO:\n", data = "INPUT_DATA:\n";
    for (int64_t i = 0; i < entries; ++i)
        inputs += fmt::format("  a{}: [1]\n", i), ratios += fmt::format("  w{}: 10\n", i), data += fmt::format("  a{}: [0.5]\n", i);
    // INPUT_DATA on the road that reads it.
    data = "GENERATION: v100\n" + data;
    std::string samples = "GENERATION: v100\nINPUT_DATA:\n  x: [";
    while (samples.size() < megabytes) samples += "0.5, -1.25e-3, ";
    samples += "1]\n";
    struct Case {
        std::string name;
        std::string text;
        int64_t names;  // 0: a shape of bytes, not of names
    };
    const Case shapes[] = {
        {fmt::format("INPUT_OPS {}", entries), inputs, entries},
        {fmt::format("PRUNE_OPS_RATIO {}", entries), ratios, entries},
        {fmt::format("INPUT_DATA/OPS {}", entries), inputs + data, entries},
        {fmt::format("INPUT_DATA {} MB", scale), samples, 0},
        {fmt::format("brackets {} MB", scale), "OUTPUT_OPS: [" + std::string(megabytes, '[') + "\n", 0}};
    for (const auto& [shape, text, names] : shapes) {
        const std::string path = (dir / "load.yaml").string();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        std::vector<double> cpu, per_byte, ratio, peak, per_name;
        for (int r = 0; r < repeats; ++r) {
            const double floor = measure([&] { const std::string bytes = velkor::read_file_bytes(path); }).cpu_ms;
            double read = 0;
            const int64_t grown = velkor::bench::warm_peak_growth([&] {
                read = measure([&] {
                           try {
                               velkor::Config::load_file(path);
                           } catch (const velkor::Error&) {
                           }
                       }).cpu_ms;
            });
            cpu.push_back(read);
            per_byte.push_back(read * 1e6 / static_cast<double>(text.size()));
            ratio.push_back(read / floor);
            peak.push_back(static_cast<double>(grown) / static_cast<double>(text.size()));
            if (names) per_name.push_back(read * 1e3 / static_cast<double>(names));
        }
        if (names) add_point(counts, shape.substr(0, shape.rfind(' ')), static_cast<double>(names), spread(cpu).median);
        std::printf("%-24s %10zu  %-32s %-24s %-22s %-22s %s\n", shape.c_str(), text.size(), velkor::bench::text(spread(cpu)).c_str(),
                    velkor::bench::text(spread(per_byte), "%.1f").c_str(), velkor::bench::text(spread(ratio), "%.1f").c_str(),
                    velkor::bench::text(spread(peak), "%.2f").c_str(),
                    names ? velkor::bench::text(spread(per_name), "%.3f").c_str() : "-");
        std::fflush(stdout);
    }
}

// Least squares on the logarithms: y ~ x^exponent; none for fewer than two points.
std::optional<double> fitted_exponent(const std::vector<std::pair<double, double>>& xy) {
    std::vector<std::pair<double, double>> points;
    for (const auto& [x, y] : xy)
        if (x > 0 && y > 0) points.emplace_back(std::log(x), std::log(y));
    if (points.size() < 2) return std::nullopt;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [x, y] : points) sx += x, sy += y, sxx += x * x, sxy += x * y;
    const double n = static_cast<double>(points.size());
    const double denominator = n * sxx - sx * sx;
    if (denominator <= 0) return std::nullopt;
    return (n * sxy - sx * sy) / denominator;
}

// The fitted exponent of each shape's CPU in its count of names, and from each count to the next.
void print_name_growth(const NameCounts& counts, const char* what) {
    if (counts.empty()) return;
    std::printf("\ngrowth of %s in the count of names: exponent of the CPU, fitted over all counts, and from each count to the next\n",
                what);
    for (const auto& [shape, points] : counts) {
        std::vector<std::pair<double, double>> sorted = points;
        std::sort(sorted.begin(), sorted.end());
        std::string steps;
        for (size_t i = 1; i < sorted.size(); ++i) {
            const auto e = fitted_exponent({sorted[i - 1], sorted[i]});
            steps += fmt::format("  {:.0f}->{:.0f}: {}", sorted[i - 1].first, sorted[i].first, e ? fmt::format("{:.2f}", *e) : "-");
        }
        const auto e = fitted_exponent(sorted);
        std::printf("%-32s fitted %s;%s\n", shape.c_str(), e ? fmt::format("{:.2f}", *e).c_str() : "-", steps.c_str());
    }
}

// Process CPU ms of one whole compile of `config`, its files put in place, as the command line
// compiles it.
double compile_cpu_ms(const std::string& config) {
    install_config({"", config, ""});
    QuietStdout quiet;
    velkor::set_exit_after_job(true);
    double ms = 0;
    std::optional<std::string> failure;
    try {
        velkor::RunOutputs outputs;
        ms = measure_process([&] {
                 velkor::v122::compiler::run();
                 outputs.commit();
             }).cpu_ms;
    } catch (const velkor::ProcessExit&) {
        failure = quiet.failure();
    }
    velkor::set_exit_after_job(false);
    velkor::destroy_left();
    if (failure) throw std::runtime_error(*failure);
    return ms;
}

// Compiles of models whose configuration names `names` of their nodes under one check's keys
// (tools/named_model), on each road that takes the check, against their floor: the same compile
// with those keys left out, alternated with it. The difference is what the names cost; per name it
// stays flat while every check and use of the names is linear, and its growth in the count is fitted.
void bench_named_checks(const fs::path& dir, const std::vector<int64_t>& sizes, const std::vector<std::string>& wanted,
                        int repeats) {
    std::printf("\nnamed settings: process CPU ms of the compile, median [min-max] over %d; the floor: the same compile "
                "without the keys that name,\nalternated with it; the names' cost: the compile less its floor\n",
                repeats);
    std::printf("%-16s %-5s %8s  %-28s %-28s %-22s %s\n", "check", "road", "names", "compile CPU ms", "floor CPU ms",
                "names' us per name", "keys");
    NameCounts cost;
    for (const velkor::tools::NamedCheck& check : velkor::tools::named_checks()) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), check.name) == wanted.end()) continue;
        for (const std::string& generation : check.generations)
            for (const int64_t names : sizes) {
                try {
                    const auto files = velkor::tools::write_named_model(dir, {check.name, names, generation});
                    std::vector<double> compile, floor, per_name;
                    for (int r = 0; r < repeats; ++r) {
                        floor.push_back(compile_cpu_ms(files.floor.string()));
                        compile.push_back(compile_cpu_ms(files.config.string()));
                        per_name.push_back((compile.back() - floor.back()) * 1e3 / static_cast<double>(names));
                    }
                    const Spread named = spread(per_name);
                    add_point(cost, check.name + " " + generation, static_cast<double>(names),
                              named.median * static_cast<double>(names));
                    std::printf("%-16s %-5s %8lld  %-28s %-28s %-22s %s\n", check.name.c_str(), generation.c_str(),
                                static_cast<long long>(names), text(spread(compile)).c_str(), text(spread(floor)).c_str(),
                                text(named, "%.3f").c_str(), check.keys.c_str());
                } catch (const std::exception& e) {
                    std::printf("%-16s %-5s %8lld  %s\n", check.name.c_str(), generation.c_str(), static_cast<long long>(names),
                                e.what());
                }
                std::fflush(stdout);
            }
    }
    print_name_growth(cost, "the names' cost");
}

void print_growth(const std::vector<Result>& results, const char* what, int64_t Result::*size) {
    std::vector<std::pair<double, double>> points;
    for (const Result& r : results) points.emplace_back(static_cast<double>(r.*size), r.cpu.median);
    if (const auto exponent = fitted_exponent(points))
        std::printf("CPU cost grows as %s^%.3f over these models\n", what, *exponent);
}

// The chains of each road: the exponents of the compile's CPU and of its peak (the fresh one
// when measured, else the warm one) in the layer count, from each length to the next and over
// all of them.
void print_chain_growth(const std::vector<Result>& results, bool fresh) {
    std::vector<std::string> chains;
    for (const Result& r : results)
        if (!r.chain.empty() && std::find(chains.begin(), chains.end(), r.chain) == chains.end()) chains.push_back(r.chain);
    if (chains.empty()) return;
    std::printf("\ngrowth of the chains in their layer count: exponents of process CPU and of the %s peak\n",
                fresh ? "fresh" : "warm");
    for (const std::string& chain : chains) {
        std::vector<const Result*> lengths;
        for (const Result& r : results)
            if (r.chain == chain) lengths.push_back(&r);
        std::sort(lengths.begin(), lengths.end(), [](const Result* a, const Result* b) { return a->layers < b->layers; });
        std::vector<std::pair<double, double>> cpu, peak;
        for (const Result* r : lengths) {
            cpu.emplace_back(static_cast<double>(r->layers), r->cpu.median);
            peak.emplace_back(static_cast<double>(r->layers), (fresh ? r->peak : r->warm_peak).median);
        }
        const auto cell = [](std::optional<double> e) {
            char text[32];
            std::snprintf(text, sizeof text, e ? "%.2f" : "-", e.value_or(0.0));
            return std::string(text);
        };
        std::string steps;
        for (size_t i = 1; i < lengths.size(); ++i)
            steps += fmt::format("  {}->{}: CPU {}, peak {}", lengths[i - 1]->layers, lengths[i]->layers,
                                 cell(fitted_exponent({cpu[i - 1], cpu[i]})), cell(fitted_exponent({peak[i - 1], peak[i]})));
        std::printf("%-16s fitted: CPU %s, peak %s;%s\n", chain.c_str(), cell(fitted_exponent(cpu)).c_str(),
                    cell(fitted_exponent(peak)).c_str(), steps.c_str());
    }
}

// The input chains of each road: the exponent of the compile's CPU in the input count, from each
// count to the next and fitted over all of them.
void print_input_growth(const std::vector<Result>& results) {
    std::vector<std::string> roads;
    for (const Result& r : results)
        if (!r.input_road.empty() && std::find(roads.begin(), roads.end(), r.input_road) == roads.end())
            roads.push_back(r.input_road);
    if (roads.empty()) return;
    std::printf("\ngrowth of the input chains in their input count: exponents of process CPU\n");
    for (const std::string& road : roads) {
        std::vector<const Result*> counts;
        for (const Result& r : results)
            if (r.input_road == road) counts.push_back(&r);
        std::sort(counts.begin(), counts.end(), [](const Result* a, const Result* b) { return a->inputs < b->inputs; });
        std::vector<std::pair<double, double>> cpu;
        for (const Result* r : counts) cpu.emplace_back(static_cast<double>(r->inputs), r->cpu.median);
        const auto cell = [](std::optional<double> e) { return e ? fmt::format("{:.2f}", *e) : std::string("-"); };
        std::string steps;
        for (size_t i = 1; i < counts.size(); ++i)
            steps += fmt::format("  {}->{}: {}", counts[i - 1]->inputs, counts[i]->inputs,
                                 cell(fitted_exponent({cpu[i - 1], cpu[i]})));
        std::printf("%-16s fitted: CPU %s;%s\n", road.c_str(), cell(fitted_exponent(cpu)).c_str(), steps.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"bench_compile: whole compiles against their floor (parse, MD5, writing the output), in process CPU"};
    int repeats = 7;
    bool fresh = false;
    std::vector<int64_t> chains, op_chains, scale_records, config_load, input_chains;
    std::vector<std::string> kws_sizes, kws_shapes = {"DNN", "CNN", "DS_CNN", "LSTM", "GRU"},
                                        kws_generations = {"v180", "v150", "v100"}, chain_generations = {"v180"};
    std::string kws_output = "c_code";
    bool startup = false;
    velkor::tools::ChainOptions chain;
    std::vector<std::string> configs;
    std::string child_run, config_dir;
    int report_fd = -1;
    app.add_option("-n,--repeats", repeats, "compiles per configuration")->check(CLI::PositiveNumber);
    app.add_flag("--fresh", fresh, "run every compile and parse in a fresh process, with a cold heap");
    app.add_option("--chains", chains, "also generate and compile chains of these many layers (depthwise/pointwise pairs)")
        ->delimiter(',')
        ->check(CLI::PositiveNumber);
    app.add_option("--chain-format", chain.format, "format of the chains' scale records")->check(CLI::IsMember({"int8", "int16"}));
    app.add_option("--chain-output", chain.output, "output type of the chains")->check(CLI::IsMember({"c_code", "raw"}));
    app.add_option("--chain-channels", chain.channels, "channels of every layer of the chains")->check(CLI::PositiveNumber);
    app.add_option("--chain-kind", chain.kind, "layers of the v180 and v150 chains: conv, or conv_bias (each convolution with a BiasAdd)")
        ->check(CLI::IsMember({"conv", "conv_bias"}));
    app.add_option("--kws", kws_sizes, "also generate keyword-spotting graphs of these sizes and compile each on its roads")
        ->delimiter(',')
        ->check(CLI::IsMember({"S", "M", "L"}));
    app.add_option("--kws-shapes", kws_shapes, "shapes of the keyword-spotting graphs")
        ->delimiter(',')
        ->check(CLI::IsMember({"DNN", "CNN", "DS_CNN", "LSTM", "GRU"}));
    app.add_option("--kws-generations", kws_generations, "roads of the keyword-spotting graphs")
        ->delimiter(',')
        ->check(CLI::IsMember({"v180", "v150", "v100"}));
    app.add_option("--kws-output", kws_output, "output type of the keyword-spotting graphs")
        ->check(CLI::IsMember({"c_code", "raw"}));
    app.add_flag("--startup", startup, "measure velkor --help against /bin/true instead");
    app.add_option("--op-chains", op_chains, "also generate and compile chains of these many Relu ops")
        ->delimiter(',')
        ->check(CLI::PositiveNumber);
    app.add_option("--scale-records", scale_records, "also read scale files of these many records")
        ->delimiter(',')
        ->check(CLI::PositiveNumber);
    app.add_option("--config-load", config_load, "also read configurations of this many thousand map entries, MB of list values and MB of brackets")
        ->delimiter(',')
        ->check(CLI::PositiveNumber);
    std::vector<int64_t> named_sizes;
    std::vector<std::string> named_kinds;
    std::vector<std::string> check_names;
    for (const auto& check : velkor::tools::named_checks()) check_names.push_back(check.name);
    app.add_option("--named-checks", named_sizes,
                   "also compile models whose configuration names this many nodes, against the same compile without the names")
        ->delimiter(',')
        ->check(CLI::PositiveNumber);
    app.add_option("--named-check-kinds", named_kinds, "the checks of --named-checks (default: all)")
        ->delimiter(',')
        ->check(CLI::IsMember(check_names));
    app.add_option("--chain-generation", chain_generations,
                   "roads of the chains; v180, v150: depthwise/pointwise pairs; v100: that many fully-connected layers")
        ->delimiter(',')
        ->check(CLI::IsMember({"v180", "v150", "v100"}));
    app.add_option("--input-chains", input_chains,
                   "also generate and compile models of these many inputs added one after the other, on each road of "
                   "--chain-generation")
        ->delimiter(',')
        ->check(CLI::PositiveNumber);
    app.add_option("configs", configs, "configuration files (default: the bundled example)");
    // One measured run in a fresh process (run_fresh).
    app.add_option("--run", child_run)->group("")->check(CLI::IsMember({"parse", "floor", "compile", "write"}));
    app.add_option("--config-dir", config_dir)->group("");
    std::string written_list;
    app.add_option("--written-list", written_list)->group("");
    bool last_run = false;
    app.add_flag("--last-run", last_run)->group("");
    app.add_option("--report-fd", report_fd)->group("");
    if (const auto code = velkor::tools::parse_args(app, argc, argv)) return *code;
    velkor::settle_heap();
    if (startup) return bench_startup(repeats);

    if (!child_run.empty()) {
        try {
            if (configs.size() != 1 || report_fd < 0 || written_list.empty()) return 2;
            std::vector<std::string> written;
            if (child_run == "write") written = load_written(written_list);
            const std::vector<double> figures = run({"", configs[0], config_dir}, child_run, last_run, written);
            if (child_run == "compile") save_written(written_list, written);
            report_figures(report_fd, figures);
            return 0;
        } catch (const std::exception& e) {
            velkor::bench::report_failure(report_fd, e.what());
            return 1;
        } catch (...) {
            return 1;
        }
    }

    const fs::path scratch = fs::temp_directory_path() / ("velkor-bench-compile-" + std::to_string(getpid()));
    std::vector<Job> jobs;
    for (const auto& config : configs) jobs.push_back({config, config, ""});
    if (configs.empty() && chains.empty() && kws_sizes.empty() && op_chains.empty() && scale_records.empty() &&
        config_load.empty() && input_chains.empty() && named_sizes.empty()) {
        velkor::examples::write_example_model(scratch);
        jobs.push_back({"example", std::string(VELKOR_SOURCE_DIR) + "/examples/example.yaml", scratch.string()});
    }
    for (const std::string& generation : chain_generations)
        for (const int64_t pairs : chains) {
            chain.pairs = pairs;
            chain.generation = generation;
            const std::string road = (chain.kind == "conv_bias" && generation != "v100" ? "bias chain " : "chain ") + generation;
            jobs.push_back({road + " " + std::to_string(pairs), velkor::tools::write_chain_model(scratch, chain).config.string(),
                            "", road, pairs});
        }
    for (const auto& generation : kws_generations)
        for (const auto& shape_text : kws_shapes)
            for (const auto& size : kws_sizes) {
                const velkor::tools::KwsShape shape = velkor::tools::parse_kws_shape(shape_text);
                if (!velkor::tools::kws_road_takes(shape, generation)) continue;
                QuietStdout quiet;  // the calibration of the scale records prints its progress
                velkor::tools::KwsFiles files =
                    velkor::tools::write_kws_model(scratch, {shape, velkor::tools::parse_kws_size(size)});
                const auto& road = velkor::tools::add_kws_road(scratch, files, generation, 8, kws_output);
                jobs.push_back({files.name + " " + generation, road.config.string(), ""});
            }

    velkor::tools::ChainOptions relu = chain;
    relu.kind = "relu";
    relu.channels = 8;
    relu.generation = "v180";
    for (const int64_t ops : op_chains) {
        relu.pairs = ops;
        jobs.push_back({"Relu chain " + std::to_string(ops), velkor::tools::write_chain_model(scratch, relu).config.string(), ""});
    }

    velkor::tools::ChainOptions summed = chain;
    summed.kind = "inputs";
    summed.channels = 8;
    for (const std::string& generation : chain_generations)
        for (const int64_t count : input_chains) {
            summed.pairs = count;
            summed.generation = generation;
            const std::string road = "inputs " + generation;
            Job job{road + " " + std::to_string(count), velkor::tools::write_chain_model(scratch, summed).config.string(), ""};
            job.input_road = road;
            job.inputs = count;
            jobs.push_back(std::move(job));
        }

    std::printf("process CPU ms (user + system, every thread) and wall ms, median [min-max] over %d compiles%s;\n"
                "the floor, measured in the same run: the parse of the model's bytes and its MD5 before the compile, writing the\n"
                "output's bytes after it%s\n",
                repeats, fresh ? ", each in a fresh process" : " in one process", fresh ? ", each also in a fresh process" : "");
    std::printf("%-20s %10s %7s  %-28s %-28s %-28s %-26s %s\n", "model", "weights", "nodes", "compile CPU ms", "wall ms",
                "floor CPU ms", "parse / MD5 / write ms", "compile / floor");
    std::vector<Result> results;
    int status = 0;
    for (const Job& job : jobs) {
        try {
            const Result r = bench(job, repeats, fresh);
            const std::string parts = fmt::format("{:.2f} / {:.2f} / {:.2f}", r.parse.median, r.md5.median, r.write.median);
            std::printf("%-20s %10lld %7lld  %-28s %-28s %-28s %-26s %s\n", r.label.c_str(), static_cast<long long>(r.weights),
                        static_cast<long long>(r.nodes), text(r.cpu).c_str(), text(r.wall).c_str(), text(r.floor).c_str(),
                        parts.c_str(), text(r.ratio, "%.2f").c_str());
            std::fflush(stdout);
            results.push_back(r);
        } catch (const velkor::ProcessExit&) {
            std::printf("%-20s the compile failed\n", job.label.c_str());
            status = 1;
        } catch (const std::exception& e) {
            std::printf("%-20s %s\n", job.label.c_str(), e.what());
            status = 1;
        }
    }

    // A process's first compile faults in the program's code and tables, a fixed cost: the
    // fresh figure holds them (the file-backed pages beside it, most of them code), the warm
    // one, a later compile with the heap's free memory handed back, does not.
    std::printf("\npeak resident MB above the start (B/weight), median over %d; floor: reading and parsing the model alone\n",
                repeats);
    std::printf("%-20s %-22s %-20s %-22s %-22s %s\n", "model", "fresh compile", "of it file pages", "warm compile",
                "fresh floor", "warm floor");
    for (const Result& r : results) {
        const auto mb = [&](const Spread& s) {
            char cell[64];
            std::snprintf(cell, sizeof cell, "%.1f (%.1f)", s.median,
                          r.weights ? s.median * (1 << 20) / static_cast<double>(r.weights) : 0.0);
            return std::string(cell);
        };
        char file_pages[32];
        std::snprintf(file_pages, sizeof file_pages, "%.1f", r.file_pages.median);
        std::printf("%-20s %-22s %-20s %-22s %-22s %s\n", r.label.c_str(), fresh ? mb(r.peak).c_str() : "-",
                    fresh ? file_pages : "-", mb(r.warm_peak).c_str(), fresh ? mb(r.floor_peak).c_str() : "-",
                    mb(r.warm_floor_peak).c_str());
    }
    std::printf("\n");
    print_growth(results, "weights", &Result::weights);
    print_growth(results, "nodes", &Result::nodes);
    print_chain_growth(results, fresh);
    print_input_growth(results);
    if (!scale_records.empty()) {
        std::printf("\nscale file reading: thread CPU ms, median [min-max] over %d reads\n", repeats);
        std::printf("%-24s %12s  %-32s %-22s\n", "file", "records", "thread CPU ms", "ratio to JSON parse");
        for (const int64_t count : scale_records) bench_scale_file(scratch, count, repeats);
    }
    if (!config_load.empty()) {
        std::printf("\nconfiguration reading: thread CPU, median [min-max] over %d reads\n", repeats);
        std::printf("%-24s %10s  %-32s %-24s %-22s %-22s %s\n", "file", "bytes", "thread CPU ms", "ns per byte",
                    "ratio to reading bytes", "peak per byte", "us per name");
        NameCounts counts;
        for (const int64_t scale : config_load) bench_config_load(scratch, scale, repeats, counts);
        print_name_growth(counts, "the reading");
    }
    if (!named_sizes.empty()) bench_named_checks(scratch, named_sizes, named_kinds, repeats);
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return status;
}
