// Two outputs of one run that would take one entry of one folder, however their paths reach it
// and whatever another process does in their folder meanwhile: the run is refused with one
// "[ERROR] " that names both, and the folder is left as it was; outputs of entries of their own are
// never refused, not even entries that are one file. No output lands on a file the run reads.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chain_model.h"
#include "example_model.h"
#include "support/cli.h"
#include "support/mounts.h"
#include "support/ramp.h"
#include "support/scale_rows.h"
#include "support/small_models.h"
#include "velkor/common/fileio.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;

const char* const kHistogramConfig =
    "MODEL_FILE: example_model.pb\nSCALE_FILE: scales.json\nINPUT_OPS:\n  input: [1, 10, 10, 4]\n"
    "OUTPUT_OPS: [pointwise]\nOUTPUT_TYPE: c_code\nOUTPUT_FILE: example_model.c\n"
    "SAVE_HIST: true\nSAVE_HIST_DIR: hist\n";

// A graph of two weights whose names differ only where the histogram's file name replaces
// characters, with a scale record for every node, in place of the example.
void write_twin_weights(const TempDir& dir, const std::function<void(tf::GraphBuilder&)>& build) {
    tf::GraphBuilder b;
    build(b);
    b.write((dir / "example_model.pb").string());
    std::vector<ScaleRow> rows;
    for (const auto& node : b.graph().node()) rows.push_back({node.name(), 1.0 / 256, 128, v180::numkit::Format::Int16});
    write_scale_rows(dir, rows);
}

// Two convolutions by "pointwise/weights" and "pointwise_weights".
void twin_filters(tf::GraphBuilder& b) {
    b.placeholder("input", tf::DT_FLOAT, Shape{1, 10, 10, 4});
    const std::vector<int64_t> unit = {1, 1, 1, 1};
    conv_layer(b, "first", "input", {"pointwise/weights", {1, 1, 4, 4}, 0.125, unit, "VALID", "NHWC"});
    conv_layer(b, "pointwise", "first", {"pointwise_weights", {1, 1, 4, 4}, 0.25, unit, "VALID", "NHWC"});
}

// Two matrix products by the frozen variables "fc1/W" and "fc1_W", read as "fc1/W/read" and
// "fc1_W/read".
void twin_variables(tf::GraphBuilder& b) {
    auto x = b.placeholder("input", tf::DT_FLOAT, Shape{1, 8});
    const auto variable = [&](const std::string& name) {
        return float_op(b, "Identity", name + "/read", {b.constant(name, tf::DT_FLOAT, {8, 8}, ramp(64, 7, 0.125))});
    };
    float_op(b, "MatMul", "fc1", {x, variable("fc1/W")}).attr("transpose_a", false).attr("transpose_b", false);
    float_op(b, "MatMul", "pointwise", {"fc1", variable("fc1_W")}).attr("transpose_a", false).attr("transpose_b", false);
}

struct SharedFileCase {
    const char* name;
    std::function<void(const TempDir&)> prepare;  // what the case adds to the example and hist/
    std::string args;
    // The two outputs as the message names them, the first checked first; "@" is the folder.
    std::string first, second;
};

const std::string kHistogram = "the SAVE_HIST histogram of pointwise/weights @/hist/pointwise_weights.jpg";

const SharedFileCase kSharedFiles[] = {
    {"output named as a histogram", nullptr, "--set OUTPUT_FILE=hist/pointwise_weights.jpg",
     "OUTPUT_FILE @/hist/pointwise_weights.jpg", kHistogram},
    {"container named as a histogram on v150", nullptr,
     "--generation v150 --set OUTPUT_TYPE=raw --set OUTPUT_FILE=hist/pointwise_weights.jpg",
     "OUTPUT_FILE @/hist/pointwise_weights.jpg", kHistogram},
    {"output through a link to a histogram not made yet",
     [](const TempDir& dir) { fs::create_symlink("hist/pointwise_weights.jpg", dir / "out.c"); },
     "--set OUTPUT_FILE=out.c", "OUTPUT_FILE @/out.c", kHistogram},
    {"output through a link to an older histogram",
     [](const TempDir& dir) {
         dir.write("hist/pointwise_weights.jpg", "older histogram");
         fs::create_symlink(dir / "hist/pointwise_weights.jpg", dir / "out.c");
     },
     "--set OUTPUT_FILE=out.c", "OUTPUT_FILE @/out.c", kHistogram},
    {"output through ..", nullptr, "--set OUTPUT_FILE=hist/sub/../pointwise_weights.jpg",
     "OUTPUT_FILE @/hist/sub/../pointwise_weights.jpg", kHistogram},
    {"histograms through a linked folder", [](const TempDir& dir) { fs::create_directory_symlink("hist", dir / "drawn"); },
     "--set SAVE_HIST_DIR=drawn --set OUTPUT_FILE=hist/pointwise_weights.jpg", "OUTPUT_FILE @/hist/pointwise_weights.jpg",
     "the SAVE_HIST histogram of pointwise/weights @/drawn/pointwise_weights.jpg"},
    {"two filters to one histogram", [](const TempDir& dir) { write_twin_weights(dir, twin_filters); }, "",
     "the SAVE_HIST histogram of pointwise/weights @/hist/pointwise_weights.jpg",
     "the SAVE_HIST histogram of pointwise_weights @/hist/pointwise_weights.jpg"},
    {"two filters to one histogram on v150", [](const TempDir& dir) { write_twin_weights(dir, twin_filters); },
     "--generation v150", "the SAVE_HIST histogram of pointwise/weights @/hist/pointwise_weights.jpg",
     "the SAVE_HIST histogram of pointwise_weights @/hist/pointwise_weights.jpg"},
    {"two variables to one histogram", [](const TempDir& dir) { write_twin_weights(dir, twin_variables); },
     "--set 'INPUT_OPS={input: [1, 8]}'", "the SAVE_HIST histogram of fc1/W/read @/hist/fc1_W_read.jpg",
     "the SAVE_HIST histogram of fc1_W/read @/hist/fc1_W_read.jpg"},
};

std::string in_folder(std::string text, const fs::path& dir) {
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) text.replace(at, 1, dir.string());
    return text;
}

// Replaces each "@" of `text` by `at` and each "%" by `other`.
std::string in_folders(std::string text, const fs::path& at, const fs::path& other) {
    for (size_t i = text.find('%'); i != std::string::npos; i = text.find('%', i + 1)) text.replace(i, 1, other.string());
    return in_folder(text, at);
}

TEST(DistinctOutputs, TwoOutputsOfOneFileAreRefusedNamingBothAndNothingIsWritten) {
    for (const SharedFileCase& c : kSharedFiles) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        examples::write_example_model(dir.path());
        dir.write("cfg.yaml", kHistogramConfig);
        fs::create_directories(dir / "hist/sub");
        if (c.prepare) c.prepare(dir);
        const auto before = snapshot(dir.path());
        const CliResult result = run_velkor("run -c cfg.yaml " + c.args, dir.path());
        EXPECT_EQ(result.exit_code, 1) << result.output;
        const std::string expected =
            "[ERROR] " + in_folder(c.first, dir.path()) + " and " + in_folder(c.second, dir.path()) +
            " are one file: one would replace the other";
        EXPECT_EQ(lines_starting(result.output, "[ERROR] "), std::vector<std::string>{expected}) << result.output;
        EXPECT_NE(result.output.find(expected + "\nError! Now Exit...\n"), std::string::npos) << result.output;
        EXPECT_EQ(differences(before, snapshot(dir.path())), "");
    }
}

// Entries that are one file (hard links of one another) are outputs of their own, each replaced by
// its own rename: older histograms linked so, and the output linked to one of them, make a run that
// succeeds and leaves each entry a file of its own. An output that is a hard link of the model is
// refused, as the model itself is, and nothing is written.
TEST(DistinctOutputs, EntriesThatAreOneFileAreOutputsOfTheirOwnButNeverAnInput) {
    TempDir dir;
    velkor::tools::write_chain_model(dir.path(), {.pairs = 2});
    dir.write("h/pw_1_weights.jpg", "older histogram");
    fs::create_hard_link(dir / "h/pw_1_weights.jpg", dir / "h/pw_2_weights.jpg");
    fs::create_hard_link(dir / "h/pw_1_weights.jpg", dir / "out.c");
    fs::create_hard_link(dir / "chain_2.pb", dir / "model_link.c");
    const std::string command = "run -c chain_2.yaml --set SAVE_HIST=true --set SAVE_HIST_DIR=h --set OUTPUT_FILE=";
    const auto before = snapshot(dir.path());
    const CliResult refused = run_velkor(command + "model_link.c", dir.path());
    EXPECT_EQ(refused.exit_code, 1) << refused.output;
    EXPECT_EQ(lines_starting(refused.output, "[ERROR] "),
              std::vector<std::string>{"[ERROR] OUTPUT_FILE " + (dir / "model_link.c").string() + " is MODEL_FILE " +
                                       (dir / "chain_2.pb").string() + ": writing it would overwrite an input, in --set"})
        << refused.output;
    EXPECT_EQ(differences(before, snapshot(dir.path())), "");

    const CliResult result = run_velkor(command + "out.c", dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(lines_starting(result.output, "[ERROR] "), std::vector<std::string>{}) << result.output;
    for (const char* name : {"h/pw_1_weights.jpg", "h/pw_2_weights.jpg", "out.c"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs::hard_link_count(dir / name), 1u);
        const std::string bytes = read_file_bytes((dir / name).string());
        EXPECT_NE(bytes.find(std::string(name) == "out.c" ? "unsigned char" : "\xFF\xD8\xFF"), std::string::npos) << bytes.substr(0, 40);
    }
}

// An output named as an input or another output of its folder but for case and Unicode
// normalisation, which a folder that ignores them takes for the same entry whatever inode each
// spelling gets, is refused as that file is, before any work; one in another folder is written.
struct NamedAlikeCase {
    const char* name;
    std::string args;
    std::string refusal;  // "@" is the folder; empty: the run writes its files
};

const NamedAlikeCase kNamedAlike[] = {
    {"the model", "run -c cfg.yaml --set OUTPUT_FILE=EXAMPLE_MODEL.PB",
     "OUTPUT_FILE @/EXAMPLE_MODEL.PB is MODEL_FILE @/example_model.pb: writing it would overwrite an input, in --set"},
    {"the scale file", "run -c cfg.yaml --set OUTPUT_FILE=Scales.Json",
     "OUTPUT_FILE @/Scales.Json is SCALE_FILE @/scales.json: writing it would overwrite an input, in --set"},
    {"the features", "run -c cfg.yaml --set OUTPUT_FILE=FEATS.csv",
     "OUTPUT_FILE @/FEATS.csv is IN_FEATS_FILE @/feats.csv: writing it would overwrite an input, in --set"},
    {"the configuration", "run -c cfg.yaml --set OUTPUT_FILE=CFG.YAML",
     "OUTPUT_FILE @/CFG.YAML is the configuration file cfg.yaml: writing it would overwrite an input, in --set"},
    {"the features as the scale records", "quant -c cfg.yaml --set SCALE_FILE=Feats.CSV",
     "SCALE_FILE @/Feats.CSV is IN_FEATS_FILE @/feats.csv: writing it would overwrite an input, in --set"},
    {"a histogram", "run -c cfg.yaml --set OUTPUT_FILE=hist/POINTWISE_WEIGHTS.JPG",
     "OUTPUT_FILE @/hist/POINTWISE_WEIGHTS.JPG and the SAVE_HIST histogram of pointwise/weights @/hist/pointwise_weights.jpg "
     "are one file: one would replace the other"},
    {"an accented model in capitals", "run -c cfg.yaml --set MODEL_FILE=mod\xC3\xA8le.pb --set OUTPUT_FILE=MOD\xC3\x88LE.PB",
     "OUTPUT_FILE @/MOD\\u00C8LE.PB is MODEL_FILE @/mod\\u00E8le.pb: writing it would overwrite an input, in --set"},
    {"an accented model, its accent apart", "run -c cfg.yaml --set MODEL_FILE=mod\xC3\xA8le.pb --set OUTPUT_FILE=MODE\xCC\x80LE.PB",
     "OUTPUT_FILE @/MODE\\u0300LE.PB is MODEL_FILE @/mod\\u00E8le.pb: writing it would overwrite an input, in --set"},
    {"the model's name in another folder", "run -c cfg.yaml --set OUTPUT_FILE=hist/EXAMPLE_MODEL.PB", ""},
};

// Each case in a folder of its own under `root`: the example with its features, older histograms
// and, for the accented cases, the model under an accented name too.
void expect_names_alike_refused(const fs::path& root) {
    for (size_t i = 0; i < std::size(kNamedAlike); ++i) {
        const NamedAlikeCase& c = kNamedAlike[i];
        SCOPED_TRACE(c.name);
        const fs::path dir = root / ("case" + std::to_string(i));
        fs::create_directories(dir / "hist");
        examples::write_example_model(dir);
        fs::copy_file(dir / "example_model.pb", dir / "mod\xC3\xA8le.pb");
        std::ofstream(dir / "cfg.yaml") << kHistogramConfig << "IN_FEATS_FILE: feats.csv\n";
        std::ofstream(dir / "feats.csv") << lcg_features(20, 400, 11);
        std::ofstream(dir / "hist/pointwise_weights.jpg") << "older histogram";
        const auto before = snapshot(dir);
        const CliResult result = run_velkor(c.args, dir);
        if (c.refusal.empty()) {
            EXPECT_EQ(result.exit_code, 0) << result.output;
            EXPECT_NE(read_file_bytes((dir / "hist/EXAMPLE_MODEL.PB").string()).find("unsigned char"), std::string::npos);
            continue;
        }
        const std::string expected = "[ERROR] " + in_folder(c.refusal, dir);
        EXPECT_EQ(result.exit_code, 1) << result.output;
        EXPECT_EQ(lines_starting(result.output, "[ERROR] "), std::vector<std::string>{expected}) << result.output;
        EXPECT_NE(result.output.find(expected + "\nError! Now Exit...\n"), std::string::npos) << result.output;
        EXPECT_EQ(differences(before, snapshot(dir)), "");
    }
}

TEST(DistinctOutputs, NamesAlikeButForCaseAreOneFileInAnyFolder) {
    TempDir dir;
    expect_names_alike_refused(dir.path());
}

// On such a folder the same runs replaced the model, the features, the configuration and a
// histogram with the output, and said they succeeded.
TEST(DistinctOutputs, NamesAlikeButForCaseAreOneFileOnACaseInsensitiveFolder) {
    TempDir dir;
    const CaseInsensitiveFolder folder(dir.path());
    if (!folder.mounted()) GTEST_SKIP() << "no case-insensitive folder here: " << folder.why();
    ASSERT_TRUE(fs::exists(folder.path() / "."));
    std::ofstream(folder.path() / "probe") << "probe";
    ASSERT_TRUE(fs::exists(folder.path() / "PROBE")) << "the folder tells case apart";
    fs::remove(folder.path() / "probe");
    expect_names_alike_refused(folder.path());
}

// There, each spelling of a folder on the way has an inode of its own too: an output whose path is
// an input's or another output's but for case in any folder, past its links, is refused as that
// file is, before any work. A path alike on another file system, or one of another folder, is
// written. Before, these runs replaced the model, the scale file, the features, the configuration
// or a histogram with the output, and said they succeeded.
TEST(DistinctOutputs, PathsAlikeButForCaseInAnyFolderAreOneFileOnACaseInsensitiveFolder) {
    TempDir dir;
    const CaseInsensitiveFolder folder(dir.path());
    if (!folder.mounted()) GTEST_SKIP() << "no case-insensitive folder here: " << folder.why();
    // "@" is the case's folder on exFAT, "%" the test's folder, which tells case apart.
    const struct {
        const char* name;
        const char* model;  // where the model lies, in the case's folder but for "%"
        std::string args, refusal;  // empty refusal: the run writes OUTPUT_FILE
    } cases[] = {
        {"the model in a folder of another case", "M/dnn_s.pb", "--set OUTPUT_FILE=@/m/dnn_s.pb",
         "OUTPUT_FILE @/m/dnn_s.pb is MODEL_FILE @/M/dnn_s.pb: writing it would overwrite an input, in --set"},
        {"the model in folders and a name of another case", "P/Q/dnn_s.pb", "--set OUTPUT_FILE=@/p/q/DNN_S.PB",
         "OUTPUT_FILE @/p/q/DNN_S.PB is MODEL_FILE @/P/Q/dnn_s.pb: writing it would overwrite an input, in --set"},
        {"the model's folder through a link spelt in capitals", "m/dnn_s.pb", "--set OUTPUT_FILE=%/L/dnn_s.pb",
         "OUTPUT_FILE %/L/dnn_s.pb is MODEL_FILE @/m/dnn_s.pb: writing it would overwrite an input, in --set"},
        {"a histogram's folder in capitals", "dnn_s.pb",
         "--set SAVE_HIST=true --set SAVE_HIST_DIR=@/h --set OUTPUT_FILE=@/H/pointwise_weights.jpg",
         "OUTPUT_FILE @/H/pointwise_weights.jpg and the SAVE_HIST histogram of pointwise/weights @/h/pointwise_weights.jpg are "
         "one file: one would replace the other"},
        {"the scale file", "dnn_s.pb", "--set OUTPUT_FILE=@/s/scales.json",
         "OUTPUT_FILE @/s/scales.json is SCALE_FILE @/S/scales.json: writing it would overwrite an input, in --set"},
        {"the features", "dnn_s.pb", "--set OUTPUT_FILE=@/f/Feats.csv",
         "OUTPUT_FILE @/f/Feats.csv is IN_FEATS_FILE @/F/feats.csv: writing it would overwrite an input, in --set"},
        {"the configuration", "dnn_s.pb", "--set OUTPUT_FILE=@/c/cfg.yaml",
         "OUTPUT_FILE @/c/cfg.yaml is the configuration file @/C/cfg.yaml: writing it would overwrite an input, in --set"},
        {"the model's path on another file system", "%/MNT/dnn_s.pb", "--set OUTPUT_FILE=%/mnt/dnn_s.pb", ""},
        {"the model's name in another folder", "M/dnn_s.pb", "--set OUTPUT_FILE=@/S/dnn_s.pb", ""},
    };
    const auto placed = [&](const std::string& text, const fs::path& at) { return in_folders(text, at, dir.path()); };
    fs::create_directory_symlink(folder.path() / "case2/M", dir / "L");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path at = folder.path() / ("case" + std::to_string(i));
        const fs::path model = placed(c.model[0] == '%' ? c.model : "@/" + std::string(c.model), at);
        for (const char* sub : {"S", "F", "C", "h"}) fs::create_directories(at / sub);
        fs::create_directories(model.parent_path());
        examples::write_example_model(at);
        fs::copy_file(at / "example_model.pb", model);  // across file systems for one case
        fs::remove(at / "example_model.pb");
        fs::rename(at / "scales.json", at / "S/scales.json");
        std::ofstream(at / "F/feats.csv") << lcg_features(20, 400, 11);
        std::ofstream(at / "C/cfg.yaml") << "MODEL_FILE: " << model.string() << "\nSCALE_FILE: " << (at / "S/scales.json").string()
                                          << "\nIN_FEATS_FILE: " << (at / "F/feats.csv").string()
                                          << "\nINPUT_OPS:\n  input: [1, 10, 10, 4]\nOUTPUT_OPS: [pointwise]\nOUTPUT_TYPE: c_code\n";
        const auto before = snapshot(dir.path());
        const CliResult result = run_velkor("run -c " + (at / "C/cfg.yaml").string() + " " + placed(c.args, at), at);
        if (c.refusal.empty()) {
            EXPECT_EQ(result.exit_code, 0) << result.output;
            const std::string output = placed(c.args.substr(c.args.find('=') + 1), at);
            EXPECT_NE(read_file_bytes(output).find("unsigned char"), std::string::npos);
            EXPECT_NE(read_file_bytes(model.string()).find("Placeholder"), std::string::npos) << "the model was replaced";
            continue;
        }
        const std::string expected = "[ERROR] " + placed(c.refusal, at);
        EXPECT_EQ(result.exit_code, 1) << result.output;
        EXPECT_EQ(lines_starting(result.output, "[ERROR] "), std::vector<std::string>{expected}) << result.output;
        EXPECT_NE(result.output.find(expected + "\nError! Now Exit...\n"), std::string::npos) << result.output;
        EXPECT_EQ(differences(before, snapshot(dir.path())), "");
    }
}

// What a run of the example with its model `model` and the settings `args` must do where an output
// reaches, through another mount, a file the run reads: be refused with `refusal` ("[ERROR] " and
// the rest) before any work, every file in `dir` as it was; with no refusal, write `output` and keep
// the model.
void expect_through_mounts(const fs::path& dir, const fs::path& cfg, const std::string& model, const std::string& args,
                           const std::string& refusal, const std::string& output) {
    const auto before = snapshot(dir);
    const std::string graph = read_file_bytes(model);
    const CliResult result = run_velkor("run -c " + cfg.string() + " --set MODEL_FILE=" + model + " " + args, cfg.parent_path());
    EXPECT_TRUE(read_file_bytes(model) == graph) << "the model was replaced";
    if (refusal.empty()) {
        EXPECT_EQ(result.exit_code, 0) << result.output;
        EXPECT_NE(read_file_bytes(output).find("unsigned char"), std::string::npos);
        return;
    }
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_EQ(lines_starting(result.output, "[ERROR] "), std::vector<std::string>{refusal}) << result.output;
    EXPECT_NE(result.output.find(refusal + "\nError! Now Exit...\n"), std::string::npos) << result.output;
    EXPECT_EQ(differences(before, snapshot(dir)), "");
}

// The example's configuration and scale file in `dir`, its model moved to `model` (in `dir`).
fs::path write_example_at(const fs::path& dir, const fs::path& model) {
    examples::write_example_model(dir);
    fs::create_directories((dir / model).parent_path());
    fs::rename(dir / "example_model.pb", dir / model);
    std::ofstream(dir / "cfg.yaml") << "SCALE_FILE: scales.json\nINPUT_OPS:\n  input: [1, 10, 10, 4]\nOUTPUT_OPS: [pointwise]\n"
                                       "OUTPUT_TYPE: c_code\n";
    return dir / "cfg.yaml";
}

// Through a bind mount, two paths of one folder differ by more than case (B/w3 and w1/w2/w3), and on
// exFAT each spelling has an inode of its own: their path on disk, the bind's root joined to the
// path below it, tells them for one. An output through a bind onto the model, or onto a histogram
// of the run, is refused as that file is, before any work; one of another name, or in another
// folder, is written. Before, each of the refused runs replaced the model or the histogram with the
// C source and said it succeeded.
TEST(DistinctOutputs, OneFileThroughBindMountsIsOneFileOnACaseInsensitiveFolder) {
    std::string why;
    if (!private_mounts(why)) GTEST_SKIP() << "no mount namespace of the test's own here: " << why;
    TempDir dir;
    const CaseInsensitiveFolder folder(dir.path());
    if (!folder.mounted()) GTEST_SKIP() << "no case-insensitive folder here: " << folder.why();
    // "@" is the case's folder on exFAT, "%" the bind (B in the test's folder, or b on the volume).
    const struct {
        const char* name;
        const char* bound;  // what the bind shows, in the case's folder
        bool on_volume;     // the bind's point is a folder of the volume itself
        std::string model, args, refusal;  // empty refusal: the run writes OUTPUT_FILE
    } cases[] = {
        {"the output through a bind of the model's folders in capitals", "W1/W2", false, "@/w1/w2/w3/w4/dnn_s.pb",
         "--set OUTPUT_FILE=%/w3/w4/dnn_s.pb",
         "OUTPUT_FILE %/w3/w4/dnn_s.pb is MODEL_FILE @/w1/w2/w3/w4/dnn_s.pb: writing it would overwrite an input, in --set"},
        {"the model through the bind, the output in capitals", "W1/W2", false, "%/w3/w4/dnn_s.pb",
         "--set OUTPUT_FILE=@/w1/w2/w3/w4/DNN_S.PB",
         "OUTPUT_FILE @/w1/w2/w3/w4/DNN_S.PB is MODEL_FILE %/w3/w4/dnn_s.pb: writing it would overwrite an input, in --set"},
        {"the output through a bind on a folder of the volume", "W1", true, "@/w1/w2/w3/w4/dnn_s.pb",
         "--set OUTPUT_FILE=%/w2/w3/w4/dnn_s.pb",
         "OUTPUT_FILE %/w2/w3/w4/dnn_s.pb is MODEL_FILE @/w1/w2/w3/w4/dnn_s.pb: writing it would overwrite an input, in --set"},
        {"the output through a bind of the whole volume", "", false, "@/w1/w2/w3/w4/dnn_s.pb", "--set OUTPUT_FILE=%/{case}/W1/w2/w3/w4/dnn_s.pb",
         "OUTPUT_FILE %/{case}/W1/w2/w3/w4/dnn_s.pb is MODEL_FILE @/w1/w2/w3/w4/dnn_s.pb: writing it would overwrite an input, in --set"},
        {"the output through a bind onto a histogram", "W1/W2/W3", false, "@/w1/w2/w3/w4/dnn_s.pb",
         "--set SAVE_HIST=true --set SAVE_HIST_DIR=@/w1/w2/w3/w4 --set OUTPUT_FILE=%/w4/pointwise_weights.jpg",
         "OUTPUT_FILE %/w4/pointwise_weights.jpg and the SAVE_HIST histogram of pointwise/weights @/w1/w2/w3/w4/pointwise_weights.jpg "
         "are one file: one would replace the other"},
        {"another name through the bind", "W1/W2", false, "@/w1/w2/w3/w4/dnn_s.pb", "--set OUTPUT_FILE=%/w3/w4/out.c", ""},
        {"the model's name in another folder through the bind", "W1/W2", false, "@/w1/w2/w3/w4/dnn_s.pb",
         "--set OUTPUT_FILE=%/w3/dnn_s.pb", ""},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string name = "case" + std::to_string(i);
        const fs::path at = folder.path() / name;
        const fs::path bound = c.on_volume ? at / "b" : dir / ("B" + std::to_string(i));
        const fs::path cfg = write_example_at(at, "w1/w2/w3/w4/dnn_s.pb");
        fs::create_directories(bound);
        const fs::path shown = *c.bound ? at / c.bound : folder.path();
        const TestMount bind("mount --bind '" + shown.string() + "' '" + bound.string() + "'", bound);
        ASSERT_TRUE(bind.made()) << bind.why();
        const auto placed = [&](std::string text) {
            for (size_t k = text.find("{case}"); k != std::string::npos; k = text.find("{case}")) text.replace(k, 6, name);
            return in_folders(text, at, bound);
        };
        const std::string args = placed(c.args);
        expect_through_mounts(dir.path(), cfg, placed(c.model), args, c.refusal.empty() ? "" : "[ERROR] " + placed(c.refusal),
                              args.substr(args.rfind('=') + 1));
    }
}

// An overlay shows the files of its upper and lower folders under a device of its own: the file of
// one path in the overlay lies at that path in one of its layers. An output there, or in a layer, is
// refused as the model or the histogram it would replace, whichever of the two paths the run is
// given, before any work; a lower folder's name may hold a ":". Another name in the
// overlay, and the model's name in another folder, are written. Where the overlay's layers are out
// of the process's reach (a container's root, whose layers are the host's: here they are moved
// once it is mounted), the model's name in another folder of the overlay is still written, and on
// another file system it is refused, as what cannot be told. Before, the run replaced the model
// with the C source and said it succeeded, or said so and then failed on a stale file handle.
TEST(DistinctOutputs, OneFileThroughAnOverlayAndItsLayersIsOneFile) {
    std::string why;
    if (!private_mounts(why)) GTEST_SKIP() << "no mount namespace of the test's own here: " << why;
    // "@" is the case's folder: M the overlay of upper U and lower L and "l:2".
    const struct {
        const char* name;
        std::string model, args, refusal;  // empty refusal: the run writes OUTPUT_FILE
        bool out_of_reach = false;  // the layers moved once the overlay is mounted
    } cases[] = {
        {"the model through the overlay, the output in its upper folder", "@/M/m.pb", "--set OUTPUT_FILE=@/U/m.pb",
         "OUTPUT_FILE @/U/m.pb is MODEL_FILE @/M/m.pb: writing it would overwrite an input, in --set"},
        {"the model in the upper folder, the output through the overlay", "@/U/m.pb", "--set OUTPUT_FILE=@/M/m.pb",
         "OUTPUT_FILE @/M/m.pb is MODEL_FILE @/U/m.pb: writing it would overwrite an input, in --set"},
        {"the model in a lower folder through the overlay, the output there", "@/M/l.pb", "--set OUTPUT_FILE=@/L/l.pb",
         "OUTPUT_FILE @/L/l.pb is MODEL_FILE @/M/l.pb: writing it would overwrite an input, in --set"},
        {"the model in a lower folder whose name holds a colon", "@/M/k.pb", "--set OUTPUT_FILE=@/l:2/k.pb",
         "OUTPUT_FILE @/l:2/k.pb is MODEL_FILE @/M/k.pb: writing it would overwrite an input, in --set"},
        {"a histogram through the overlay, the output in its upper folder", "@/U/m.pb",
         "--set SAVE_HIST=true --set SAVE_HIST_DIR=@/M/h --set OUTPUT_FILE=@/U/h/pointwise_weights.jpg",
         "OUTPUT_FILE @/U/h/pointwise_weights.jpg and the SAVE_HIST histogram of pointwise/weights @/M/h/pointwise_weights.jpg are "
         "one file: one would replace the other"},
        {"another name through the overlay", "@/M/m.pb", "--set OUTPUT_FILE=@/M/out.c", ""},
        {"the model's name in another folder", "@/M/m.pb", "--set OUTPUT_FILE=@/O/m.pb", ""},
        {"the model's name in another folder of an overlay out of reach", "@/M/m.pb", "--set OUTPUT_FILE=@/M/h/m.pb", "", true},
        {"the model's name on another file system beside an overlay out of reach", "@/M/m.pb", "--set OUTPUT_FILE=@/O/m.pb",
         "OUTPUT_FILE @/O/m.pb is MODEL_FILE @/M/m.pb: writing it would overwrite an input, in --set", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path cfg = write_example_at(dir.path(), "U/m.pb");
        for (const char* sub : {"L", "l:2", "W", "M", "O", "U/h"}) fs::create_directories(dir / sub);
        fs::copy_file(dir / "U/m.pb", dir / "L/l.pb");
        fs::copy_file(dir / "U/m.pb", dir / "l:2/k.pb");
        const std::string at = dir.path().string();
        const TestMount overlay("mount -t overlay overlay -o 'lowerdir=" + at + "/L:" + at + "/l\\:2,upperdir=" + at + "/U,workdir=" + at +
                                    "/W' '" + at + "/M'",
                                dir / "M");
        ASSERT_TRUE(overlay.made()) << overlay.why();
        if (c.out_of_reach)
            for (const char* layer : {"L", "l:2", "U"}) fs::rename(dir / layer, dir / (std::string(layer) + ".moved"));
        const std::string args = in_folder(c.args, dir.path());
        expect_through_mounts(dir.path(), cfg, in_folder(c.model, dir.path()), args,
                              c.refusal.empty() ? "" : "[ERROR] " + in_folder(c.refusal, dir.path()), args.substr(args.rfind('=') + 1));
    }
}

// An overlay's upper folder whose name its options escape ("\,", "\\", "\:"), which the kernel reads
// unescaped and the table shows as written: the run reads it as the kernel does. A model through
// the overlay and an output of its name in a folder beside it on the upper folder's file system
// are two files, and the model's own file in the upper folder is the model. Before, the upper
// folder went unopened, and names alike on the two file systems were taken for one file.
TEST(DistinctOutputs, AnOverlaysUpperFolderIsFoundWhateverItsNameEscapes) {
    std::string why;
    if (!private_mounts(why)) GTEST_SKIP() << "no mount namespace of the test's own here: " << why;
    const struct {
        const char* folder;   // the upper folder's name
        const char* written;  // as the mount's options give it
        const char* shown;    // as messages show it
    } uppers[] = {{"u p:p,er", "u p:p\\,er", "u p:p,er"}, {"u\\v", "u\\\\v", "u\\\\v"}, {"u:w", "u\\:w", "u:w"}};
    for (const auto& upper : uppers) {
        SCOPED_TRACE(upper.written);
        TempDir dir;
        const fs::path cfg = write_example_at(dir.path(), std::string(upper.folder) + "/m.pb");
        for (const char* sub : {"L", "W", "M", "else"}) fs::create_directories(dir / sub);
        const std::string at = dir.path().string();
        const TestMount overlay("mount -t overlay overlay -o 'lowerdir=" + at + "/L,upperdir=" + at + "/" + upper.written +
                                    ",workdir=" + at + "/W' '" + at + "/M'",
                                dir / "M");
        ASSERT_TRUE(overlay.made()) << overlay.why();
        const std::string model = at + "/M/m.pb", beside = at + "/else/m.pb", in_upper = at + "/" + upper.folder + "/m.pb";
        expect_through_mounts(dir.path(), cfg, model, "--set 'OUTPUT_FILE=" + beside + "'", "", beside);
        expect_through_mounts(dir.path(), cfg, model, "--set 'OUTPUT_FILE=" + in_upper + "'",
                              "[ERROR] OUTPUT_FILE " + at + "/" + upper.shown + "/m.pb is MODEL_FILE " + model +
                                  ": writing it would overwrite an input, in --set",
                              in_upper);
    }
}

// A FUSE file system that shows a folder again (bindfs, fuse-overlayfs) is described by no table:
// an existing output that holds the bytes of an input of another file system is taken for that
// input, either way round, and refused before any work. A file of the model's size with other bytes
// is written. Before, the run replaced the model with the C source and said it succeeded.
void expect_fuse_view_told_by_bytes(const std::string& program, const std::string& mount) {
    std::string why;
    if (!private_mounts(why)) GTEST_SKIP() << "no mount namespace of the test's own here: " << why;
    if (run_shell("command -v " + program + " >/dev/null").exit_code != 0 || !fs::exists("/dev/fuse"))
        GTEST_SKIP() << program << " and /dev/fuse are needed (scripts/setup installs " << program << ")";
    // "@" is the case's folder: V shows R; `mount` has "@" for it too.
    const struct {
        const char* name;
        std::string model, output;
        bool refused;
    } cases[] = {
        {"the model in the folder, the output through the view", "@/R/m.pb", "@/V/m.pb", true},
        {"the model through the view, the output in the folder", "@/V/m.pb", "@/R/m.pb", true},
        {"a file of the model's size with other bytes", "@/R/m.pb", "@/V/other.pb", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path cfg = write_example_at(dir.path(), "R/m.pb");
        for (const char* sub : {"V", "W", "W2"}) fs::create_directories(dir / sub);
        std::string other = read_file_bytes((dir / "R/m.pb").string());
        other.back() ^= 1;
        std::ofstream(dir / "R/other.pb", std::ios::binary) << other;
        const TestMount view(in_folder(mount, dir.path()), dir / "V");
        ASSERT_TRUE(view.made()) << view.why();
        const std::string model = in_folder(c.model, dir.path()), output = in_folder(c.output, dir.path());
        const std::string refusal = "[ERROR] OUTPUT_FILE " + output + " holds the bytes of MODEL_FILE " + model +
                                    ", as the same file seen through another mount would: writing it would overwrite an input, in --set";
        expect_through_mounts(dir.path(), cfg, model, "--set OUTPUT_FILE=" + output, c.refused ? refusal : "", output);
    }
}

TEST(DistinctOutputs, OneFileThroughABindfsViewIsToldByItsBytes) { expect_fuse_view_told_by_bytes("bindfs", "bindfs '@/R' '@/V'"); }

TEST(DistinctOutputs, OneFileThroughAFuseOverlayIsToldByItsBytes) {
    expect_fuse_view_told_by_bytes("fuse-overlayfs", "fuse-overlayfs -o 'lowerdir=@/W,upperdir=@/R,workdir=@/W2' '@/V'");
}

// Where no mount table can be read (a run in a mount namespace with an empty /proc), the folders
// of names alike on one file system cannot be told apart through its mounts: they are one file,
// whatever their folders. The model's name in another folder, which a run with the table writes
// (NamesAlikeButForCaseAreOneFileInAnyFolder), is refused as the model, before any work.
TEST(DistinctOutputs, NamesAlikeOnOneFileSystemAreOneFileWhereNoMountTableTells) {
    TempDir dir;
    examples::write_example_model(dir.path());
    dir.write("cfg.yaml", kHistogramConfig);
    fs::create_directories(dir / "hist");
    const CliResult probe = run_shell("unshare -m sh -c 'mount -t tmpfs tmpfs /proc' 2>&1");
    if (probe.exit_code != 0) GTEST_SKIP() << "no mount namespace with an empty /proc can be made here: " << probe.output;
    const auto before = snapshot(dir.path());
    for (const char* output : {"hist/example_model.pb", "hist/EXAMPLE_MODEL.PB"}) {
        SCOPED_TRACE(output);
        const CliResult result = run_shell("unshare -m sh -c \"mount -t tmpfs tmpfs /proc && cd '" + dir.path().string() +
                                           "' && timeout 600 '" VELKOR_CLI "' run -c cfg.yaml --set OUTPUT_FILE=" + output + "\" 2>&1");
        EXPECT_EQ(result.exit_code, 1) << result.output;
        EXPECT_EQ(lines_starting(result.output, "[ERROR] "),
                  std::vector<std::string>{"[ERROR] OUTPUT_FILE " + (dir / output).string() + " is MODEL_FILE " +
                                           (dir / "example_model.pb").string() + ": writing it would overwrite an input, in --set"})
            << result.output;
        EXPECT_EQ(differences(before, snapshot(dir.path())), "");
    }
}

// Another process that writes in a folder while the runs go (a shell loop, a process group of
// its own), stopped at scope end.
class FolderWriter {
public:
    FolderWriter(const fs::path& dir, const std::string& loop) {
        const std::string where = dir.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            if (::chdir(where.c_str()) != 0) ::_exit(125);
            ::execl("/bin/sh", "sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~FolderWriter() {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    FolderWriter(const FolderWriter&) = delete;
    FolderWriter& operator=(const FolderWriter&) = delete;

private:
    pid_t pid_;
};

// Beside another process that replaces the histograms by copies (a parallel build writing the same
// folder, a sync tool, cp and mv), which frees inode numbers that come back as other histograms,
// every run writes its files; beside one that makes and removes the file both outputs of a run
// name, every run is refused, whether the file is there or not at each check. Thirty runs each:
// before outputs were told apart by the entry they name, some runs of each went the other way.
TEST(DistinctOutputs, BesideAnotherWriterOfTheFolder) {
    TempDir dir;
    velkor::tools::write_chain_model(dir.path(), {.pairs = 8});
    fs::create_directory(dir / "h");
    const std::string command = "run -c chain_8.yaml --set SAVE_HIST=true --set SAVE_HIST_DIR=h --set OUTPUT_FILE=";
    ASSERT_EQ(run_velkor(command + "out.c", dir.path()).exit_code, 0);
    const struct {
        const char* name;
        std::string loop, output, refusal;  // empty refusal: every run succeeds
    } cases[] = {
        {"the histograms replaced by copies",
         "while :; do for f in h/*.jpg; do cp \"$f\" h/.copy && mv h/.copy \"$f\"; done; done", "out.c", ""},
        {"the output's file made and removed",
         "while :; do echo x > h/.made && mv h/.made h/pw_1_weights.jpg && rm -f h/pw_1_weights.jpg; done", "h/pw_1_weights.jpg",
         "[ERROR] OUTPUT_FILE @/h/pw_1_weights.jpg and the SAVE_HIST histogram of pw_1/weights @/h/pw_1_weights.jpg are one "
         "file: one would replace the other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> faults;
        {
            const FolderWriter other(dir.path(), c.loop);
            for (int run = 0; run < 30; ++run) {
                const CliResult result = run_velkor(command + c.output, dir.path());
                const std::vector<std::string> errors = lines_starting(result.output, "[ERROR] ");
                const bool as_expected = c.refusal.empty() ? result.exit_code == 0 && errors.empty()
                                                           : result.exit_code == 1 && errors == std::vector<std::string>{in_folder(c.refusal, dir.path())};
                if (!as_expected) faults.push_back(fmt::format("run {}: status {}: {}", run, result.exit_code, result.output));
            }
        }
        EXPECT_EQ(faults, std::vector<std::string>{});
    }
}

// The font the histograms' labels are drawn with is read by a run that draws, as its model is: an
// output on it, or on a link to it, is refused before the work. In a mount namespace of the test's
// own, a copy of the font's folder stands over it, so that a fault could only write the copy.
TEST(DistinctOutputs, TheLabelsFontIsAnInputOfARunThatDraws) {
    const fs::path font = VELKOR_DRAW_FONT;
    TempDir dir;
    examples::write_example_model(dir.path());
    dir.write("cfg.yaml", kHistogramConfig);
    fs::create_directories(dir / "hist");
    fs::copy(font.parent_path(), dir / "fonts", fs::copy_options::recursive);
    fs::create_symlink(font, dir / "font_link");
    const CliResult probe = run_shell("unshare -m sh -c \"mount --bind '" + (dir / "fonts").string() + "' '" +
                                      font.parent_path().string() + "'\" 2>&1");
    if (probe.exit_code != 0) GTEST_SKIP() << "no mount namespace with the font's folder bound over can be made here: " << probe.output;
    const auto before = snapshot(dir.path());
    for (const std::string& output : {font.string(), std::string("font_link")}) {
        SCOPED_TRACE(output);
        const CliResult result = run_shell("unshare -m sh -c \"mount --bind '" + (dir / "fonts").string() + "' '" +
                                           font.parent_path().string() + "' && cd '" + dir.path().string() + "' && timeout 600 '" VELKOR_CLI
                                           "' run -c cfg.yaml --set OUTPUT_FILE=" + output + "\" 2>&1");
        EXPECT_EQ(result.exit_code, 1) << result.output;
        const std::string shown = output == "font_link" ? (dir / "font_link").string() : output;
        EXPECT_EQ(lines_starting(result.output, "[ERROR] "),
                  std::vector<std::string>{"[ERROR] OUTPUT_FILE " + shown + " is the font of the SAVE_HIST histograms' labels " +
                                           font.string() + ": writing it would overwrite an input, in --set"})
            << result.output;
        EXPECT_EQ(differences(before, snapshot(dir.path())), "");
    }
}

}  // namespace
}  // namespace velkor::testing
