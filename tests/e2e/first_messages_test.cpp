// The messages a first user of the real graphs meets, each as velkor prints it, and the README's
// copies of them: every refusal and warning "## Common refusals" and "## Compiling a real model"
// quote whole is one of these.
#include <filesystem>
#include <regex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "example_model.h"
#include "shared_models.h"
#include "support/cli.h"
#include "support/readme.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;

// The configurations a case may use, each written as <name>.yaml with its features <name>.csv.
struct NamedConfig {
    const char* name;
    const char* graph;
    const char* input_ops;
    int64_t width;  // values of one sample
    const char* output_ops;
};
const NamedConfig kConfigs[] = {
    {"dnn", "DNN_S", "{Reshape: [1, 250]}", 250, "[add]"},
    {"cnn", "CNN_S", "{Reshape_1: [1, 49, 10, 1]}", 490, "[add_4]"},
    {"cnnl", "CNN_L", "{Reshape_1: [1, 49, 10, 1]}", 490, "[add_4]"},
    {"ds", "DS_CNN_S", "{Reshape_1: [1, 49, 10, 1]}", 490, "[MobileNet/conv_ds_4/pw_batch_norm/Relu]"},
    {"dsl", "DS_CNN_L", "{Reshape_1: [1, 49, 10, 1]}", 490, "[MobileNet/conv_ds_5/pw_batch_norm/Relu]"},
    {"lstm", "LSTM_M", "{Reshape_1: [1, 25, 10]}", 250, "[Output-Layer/add]"},
};

struct MessageCase {
    const char* what;
    std::vector<const char*> commands;  // velkor's arguments, run in turn in the case's folder
    int status;                         // of the last command
    const char* line;                   // a line it prints whole; {dir} is the case's folder
    bool quoted = true;                 // the README quotes the line, in kReadmeDir
};
const MessageCase kCases[] = {
    // A run before its calibration says which file it looked for and what writes it, with the
    // run's generation and overrides, on both calibrated roads.
    {"v180 run before quant", {"run -c dnn.yaml"}, 1,
     "[ERROR] fc1/MatMul (MatMul) needs the scale of its data Reshape: SCALE_FILE {dir}/scales.json is missing; "
     "velkor quant -c dnn.yaml writes it"},
    {"v150 run before quant",
     {"run -c dnn.yaml --generation v150 --set SCALE_FILE=scales_v150.json --set OUTPUT_FILE=dnn_v150.c"}, 1,
     "[ERROR] fc1/MatMul (MatMul) needs the scale of its data Reshape: SCALE_FILE {dir}/scales_v150.json is missing; "
     "velkor quant -c dnn.yaml --generation v150 --set SCALE_FILE=scales_v150.json --set OUTPUT_FILE=dnn_v150.c writes it"},
    {"an override quoted for the shell", {"run -c dnn.yaml --generation v150 --set 'OUTPUT_OPS=[add]' --set \"MODEL_INFO=it's\""}, 1,
     "[ERROR] fc1/MatMul (MatMul) needs the scale of its data Reshape: SCALE_FILE {dir}/scales.json is missing; "
     "velkor quant -c dnn.yaml --generation v150 --set 'OUTPUT_OPS=[add]' --set 'MODEL_INFO=it'\\''s' writes it",
     false},
    {"another model's scale file", {"quant -c cnn.yaml --set SCALE_FILE=cnn.json", "run -c dnn.yaml --set SCALE_FILE=cnn.json"}, 1,
     "[ERROR] fc1/MatMul (MatMul) needs the scale of its data Reshape: SCALE_FILE {dir}/cnn.json has no record named "
     "Reshape; velkor quant -c dnn.yaml --set SCALE_FILE=cnn.json writes the records of this model and cut"},
    {"another model's scale file on v150",
     {"quant -c cnn.yaml --generation v150 --set SCALE_FILE=cnn.json", "run -c dnn.yaml --generation v150 --set SCALE_FILE=cnn.json"}, 1,
     "[ERROR] fc1/MatMul (MatMul) needs the scale of its data Reshape: SCALE_FILE {dir}/cnn.json has no record named "
     "Reshape; velkor quant -c dnn.yaml --generation v150 --set SCALE_FILE=cnn.json writes the records of this model and cut",
     false},
    // A scale file of other settings: one warning, and the compile goes on.
    {"int16 scales, int8 compile", {"quant -c dnn.yaml", "run -c dnn.yaml --set DATA_COMPRESS_ENABLE=true"}, 0,
     "[WARN] SCALE_FILE {dir}/scales.json holds int16 records, but DATA_COMPRESS_ENABLE is true (int8): it was "
     "calibrated with DATA_COMPRESS_ENABLE false; run velkor quant -c dnn.yaml --set DATA_COMPRESS_ENABLE=true again"},
    {"int16 scales of the quick start, int8 compile",
     {"quant -c dnn.yaml --set SCALE_FILE=scales_v180.json",
      "run -c dnn.yaml --set SCALE_FILE=scales_v180.json --set DATA_COMPRESS_ENABLE=true"}, 0,
     "[WARN] SCALE_FILE {dir}/scales_v180.json holds int16 records, but DATA_COMPRESS_ENABLE is true (int8): it was "
     "calibrated with DATA_COMPRESS_ENABLE false; run velkor quant -c dnn.yaml --set SCALE_FILE=scales_v180.json --set "
     "DATA_COMPRESS_ENABLE=true again"},
    {"int8 scales, int16 compile on v150",
     {"quant -c dnn.yaml --generation v150 --set DATA_COMPRESS_ENABLE=true", "run -c dnn.yaml --generation v150"}, 0,
     "[WARN] SCALE_FILE {dir}/scales.json holds int8 records, but DATA_COMPRESS_ENABLE is false (int16): it was "
     "calibrated with DATA_COMPRESS_ENABLE true; run velkor quant -c dnn.yaml --generation v150 again",
     false},
    {"scales without the batch-norm folds, FUSE_BN", {"quant -c ds.yaml --generation v150", "run -c ds.yaml --generation v150 --set FUSE_BN=true"}, 1,
     "[WARN] SCALE_FILE {dir}/scales.json has no record of MobileNet/conv_1/Conv2D_bn_offset, the offset of a folded "
     "batch norm, but FUSE_BN is true: it was calibrated with FUSE_BN false; run velkor quant -c ds.yaml --generation v150 "
     "--set FUSE_BN=true again",
     false},
    {"scales of the batch-norm folds, no FUSE_BN", {"quant -c ds.yaml --generation v150 --set FUSE_BN=true", "run -c ds.yaml --generation v150"}, 1,
     "[WARN] SCALE_FILE {dir}/scales.json holds a record of MobileNet/conv_1/Conv2D_bn_offset, the offset of a folded "
     "batch norm, but FUSE_BN is false: it was calibrated with FUSE_BN true; run velkor quant -c ds.yaml --generation v150 again",
     false},
    {"scales of the bias-add folds, no FUSE_BIASADD",
     {"quant -c ds.yaml --generation v150", "run -c ds.yaml --generation v150 --set FUSE_BIASADD=false"}, 1,
     "[WARN] SCALE_FILE {dir}/scales.json has a record of the bias add MobileNet/conv_1/BiasAdd but none of "
     "MobileNet/conv_1/Conv2D, which it reads, and FUSE_BIASADD is false: it was calibrated with FUSE_BIASADD true; run "
     "velkor quant -c ds.yaml --generation v150 --set FUSE_BIASADD=false again",
     false},
    // Inputs and outputs a new user gives.
    {"a node of no name", {"run -c dnn.yaml --set 'INPUT_OPS={Reshape_9: [1, 250]}'"}, 1,
     "[ERROR] config INPUT_OPS error, no input op called \"Reshape_9\", in --set"},
    {"the audio placeholder", {"run -c dnn.yaml --set 'INPUT_OPS={wav_data: [1]}'"}, 1,
     "[ERROR] config INPUT_OPS error, input \"wav_data\" is a placeholder of DT_STRING, which takes no numbers, in --set"},
    {"a shape of another graph on v180", {"quant -c dnn.yaml", "run -c dnn.yaml --set 'INPUT_OPS={Reshape: [1, 490]}'"}, 1,
     "[ERROR] node fc1/MatMul (MatMul): the left operand of shape [1, 490] has 490 columns, the right operand of shape "
     "[250, 144] 250 rows"},
    {"a shape of another graph on v100", {"run -c dnn.yaml --generation v100 --set 'INPUT_OPS={Reshape: [1, 490]}'"}, 1,
     "[ERROR] fc1/MatMul MatMul input_ops shape error! INPUT_OPS gives \"Reshape\" the shape [1, 490], but the graph takes "
     "[1, 250] there (the other operand is [250, 144]), in --set"},
    {"time steps of the other size", {"run -c lstm.yaml --generation v100"}, 1,
     "[ERROR] LSTM-Layer/lstm/rnn/TensorArrayUnstack/TensorArrayScatter/TensorArrayScatterV3 TensorArrayScatterV3 input "
     "shape is not match"},
    {"the Softmax on v180", {"quant -c dnn.yaml --set 'OUTPUT_OPS=[labels_softmax]'"}, 1, "[ERROR] Softmax is not supported!"},
    {"the features on v100", {"run -c dnn.yaml --generation v100"}, 0,
     "[WARN] IN_FEATS_FILE is set, but the v100 road does not read it: v180, v150, v120 read it"},
    // Calibration on the road that has none.
    {"quant --generation v100", {"quant -c dnn.yaml --generation v100"}, 2,
     "[ERROR] velkor quant: --generation: v100 has no calibration road: it reads no scale file, so compile with velkor "
     "run alone"},
    {"GENERATION v100 in the configuration", {"quant -c dnn.yaml --set GENERATION=v100"}, 1,
     "[ERROR] generation v100 has no calibration road, in --set"},
    // Layers past what the commands hold.
    {"a weight of 304 row tiles", {"quant -c cnnl.yaml", "run -c cnnl.yaml"}, 1,
     "[ERROR] MatMul (MatMul): w_row_loop_num cmd set overflow! value 0x130, bit (32, 24): 4864 rows are 304 tiles of "
     "MAC_ROW_UNIT 16 rows, past the 255 the field counts; set MAC_ROW_UNIT to 20 or more, as the hardware has it"},
    {"a channel multiplier of 276", {"quant -c dsl.yaml --generation v150", "run -c dsl.yaml --generation v150"}, 1,
     "[ERROR] MobileNet/conv_1/BiasAdd (Conv2DBiasAdd): multi_channel 276 not supported"},
};

// A folder with every configuration of kConfigs and its features.
void write_configs(const TempDir& dir, const fs::path& models) {
    for (const NamedConfig& c : kConfigs) {
        dir.write(std::string(c.name) + ".yaml",
                  fmt::format("MODEL_FILE: {}\nINPUT_OPS: {}\nOUTPUT_OPS: {}\nIN_FEATS_FILE: {}.csv\n",
                              shared_models::model_file(models, std::string(c.graph) + ".pb").string(), c.input_ops,
                              c.output_ops, c.name));
        dir.write(std::string(c.name) + ".csv", lcg_features(4, c.width, 3));
    }
}

TEST(FirstMessages, EachIsPrintedWholeWithWhatToDo) {
    const fs::path models = models_dir();
    if (models.empty()) GTEST_SKIP() << "no real models folder at " << VELKOR_MODELS_DIR;
    std::vector<std::string> faults(std::size(kCases));
    for_each_parallel(std::size(kCases), [&](size_t i) {
        const MessageCase& c = kCases[i];
        TempDir dir;
        write_configs(dir, models);
        CliResult last;
        for (const char* command : c.commands) last = run_velkor(command, dir.path());
        const std::string line = replaced(c.line, "{dir}", dir.path().string());
        const std::string kind = line.substr(0, line.find(' ') + 1);
        const std::vector<std::string> lines = lines_starting(last.output, kind);
        if (last.exit_code != c.status) faults[i] += fmt::format("status {}, not {}\n", last.exit_code, c.status);
        if (std::count(lines.begin(), lines.end(), line) != 1 || (kind == "[WARN] " && lines.size() != 1))
            faults[i] += "does not print, once and alone of its kind:\n" + line + "\n";
        if (!faults[i].empty()) faults[i] += "but:\n" + last.output;
    });
    for (size_t i = 0; i < faults.size(); ++i) EXPECT_EQ(faults[i], "") << kCases[i].what;
}

// Without the real graphs too: the bundled example's int16 records in an int8 compile.
TEST(FirstMessages, ScalesOfTheOtherDataCompressionAreToldOnce) {
    TempDir dir;
    examples::write_example_model(dir.path());
    const CliResult result = run_velkor(fmt::format("run -c '{}/examples/example.yaml' --set CONFIG_DIR={} --set "
                                                    "DATA_COMPRESS_ENABLE=true --set OUTPUT_FILE=out.c",
                                                    VELKOR_SOURCE_DIR, dir.path().string()),
                                        dir.path());
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(lines_starting(result.output, "[WARN] "),
              std::vector<std::string>{fmt::format(
                  "[WARN] SCALE_FILE {}/scales.json holds int16 records, but DATA_COMPRESS_ENABLE is true (int8): it was "
                  "calibrated with DATA_COMPRESS_ENABLE false; run velkor quant -c {}/examples/example.yaml --set "
                  "CONFIG_DIR={} --set DATA_COMPRESS_ENABLE=true --set OUTPUT_FILE=out.c again",
                  dir.path().string(), VELKOR_SOURCE_DIR, dir.path().string())})
        << result.output;
}

// The hint of a run before its calibration, followed literally, writes the file the run reads.
TEST(FirstMessages, TheCalibrationAHintGivesWritesTheFileTheRunReads) {
    const fs::path models = models_dir();
    if (models.empty()) GTEST_SKIP() << "no real models folder at " << VELKOR_MODELS_DIR;
    TempDir dir;
    write_configs(dir, models);
    const std::string run = "run -c dnn.yaml --generation v150 --set SCALE_FILE=my\\ scales.json --set 'OUTPUT_OPS=[add]'";
    const CliResult refused = run_velkor(run, dir.path());
    ASSERT_EQ(refused.exit_code, 1) << refused.output;
    static const std::regex hint("is missing; (velkor quant .*) writes it\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(refused.output, m, hint)) << refused.output;
    const CliResult calibrated = run_shell(fmt::format("cd '{}' && PATH='{}':\"$PATH\" timeout 300 {} 2>&1", dir.path().string(),
                                                       fs::path(VELKOR_CLI).parent_path().string(), m[1].str()));
    ASSERT_EQ(calibrated.exit_code, 0) << m[1].str() << "\n" << calibrated.output;
    EXPECT_TRUE(fs::exists(dir / "my scales.json")) << m[1].str();
    const CliResult compiled = run_velkor(run, dir.path());
    EXPECT_EQ(compiled.exit_code, 0) << compiled.output;
}

// What the README quotes whole in its sections for new users is what a case above prints.
TEST(FirstMessages, TheReadmeQuotesThemAsPrinted) {
    std::set<std::string> printed;
    for (const MessageCase& c : kCases)
        if (c.quoted) printed.insert(replaced(c.line, "{dir}", kReadmeDir));
    const std::string readme = readme_text();
    std::vector<std::string> quoted;
    for (const std::string heading : {"## Compiling a real model", "## Common refusals"}) {
        std::string prose;
        bool fenced = false;
        for (const std::string& line : section_lines(readme, heading)) {
            if (line.starts_with("```")) fenced = !fenced;
            // An indented line is an example as printed; the family table is FamilyTable's.
            if (line.starts_with("    [")) quoted.push_back(line.substr(4));
            const bool family_row = heading == "## Compiling a real model" && line.starts_with("|");
            if (!fenced && !line.starts_with("```") && !line.starts_with("    ") && !family_row) prose += line + "\n";
        }
        // A code span may run over a line break.
        for (const TextPiece& piece : text_pieces(prose))
            if (piece.code) quoted.push_back(replaced(piece.text, "\n", " "));
    }
    size_t whole = 0;
    for (const std::string& quote : quoted) {
        // Whole lines only: not the prefix alone, nor a line with a placeholder.
        if (!quote.starts_with("[ERROR] ") && !quote.starts_with("[WARN] ")) continue;
        if (quote == "[ERROR] " || quote == "[WARN] ") continue;
        if (quote.find('<') != std::string::npos || quote.find("...") != std::string::npos) continue;
        ++whole;
        EXPECT_TRUE(printed.contains(quote)) << "the README quotes, but no case prints:\n" << quote;
    }
    EXPECT_GT(whole, 10u);
}

}  // namespace
}  // namespace velkor::testing
