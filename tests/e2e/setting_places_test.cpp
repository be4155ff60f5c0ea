// A fault found late, by the encoders, the op layer or the readers of the model, the scale file and
// the features, names the settings at fault and ends with where they were given: each case once
// with its setting in the configuration file and once by --set.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared_models.h"
#include "support/cli.h"
#include "velkor/common/fileio.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;

struct ModelCut {
    const char* graph;  // of the shared models
    const char* input_ops;
    int64_t width;  // values of one sample
    const char* output_ops;
};
const ModelCut kDnnS{"DNN_S", "{Reshape: [1, 250]}", 250, "[add]"};
const ModelCut kDnnL{"DNN_L", "{Reshape: [1, 250]}", 250, "[add]"};
const ModelCut kCnnL{"CNN_L", "{Reshape_1: [1, 49, 10, 1]}", 490, "[add_4]"};

struct PlacedCase {
    const char* what;
    const ModelCut& model;
    const char* command;  // velkor's words before -c
    const char* setting;  // "KEY: VALUE", in the file (in place of the line of its key, if any) or by --set
    const char* others;   // lines of the file after the model's five
    // The "[ERROR] " line: {dir} is the case's folder, {at} where the setting was given.
    const char* line;
};
const PlacedCase kLateFaults[] = {
    {"a row tile that holds no filter step", kCnnL, "run", "MAC_ROW_UNIT: 8", "",
     "[ERROR] Conv2D (Conv2D): ds_conv2d height: a tile of 8 elements holds no filter step (filter 10, stride 1): "
     "MAC_ROW_UNIT 8 sets the tile; the next MAC_ROW_UNIT that tiles the axis is 16, {at}"},
    {"a column tile that holds no filter step", kCnnL, "run", "MAC_COL_UNIT_16BIT: 2", "",
     "[ERROR] Conv2D (Conv2D): ds_conv2d width: a tile of 2 elements holds no filter step (filter 4, stride 1): "
     "MAC_COL_UNIT_16BIT 2 sets the tile; the next MAC_COL_UNIT_16BIT that tiles the axis is 10, {at}"},
    {"column tiles past their field", kDnnL, "run", "MAC_COL_UNIT_16BIT: 1", "",
     "[ERROR] fc1/MatMul (MatMul): w_col_loop_num cmd set overflow! value 0x1b4, bit (24, 16): 436 columns are 436 "
     "tiles of MAC_COL_UNIT_16BIT 1 column, past the 255 the field counts; set MAC_COL_UNIT_16BIT to 2 or more, as the "
     "hardware has it, {at}"},
    {"a weight past the compression limit", kDnnL, "run", "COMPRESS_MAX_WEIGHT_NUMS: 100", "COMPRESS_ENABLE: true\n",
     "[ERROR] fc1/MatMul MatMul weight num cannot be greater than 100, weight h(250->256), w(436->448) "
     "(COMPRESS_MAX_WEIGHT_NUMS {at})"},
    {"a weight past the compression limit, aligned by MAC_UNIT", kDnnL, "run", "COMPRESS_MAX_WEIGHT_NUMS: 100",
     "COMPRESS_ENABLE: true\nMAC_UNIT: 32\n",
     "[ERROR] fc1/MatMul MatMul weight num cannot be greater than 100, weight h(250->256), w(436->448) "
     "(COMPRESS_MAX_WEIGHT_NUMS {at}, MAC_UNIT at line 7 of cfg.yaml)"},
    {"features past their bound", kDnnS, "quant", "IN_FEATS_MAX_SIZE: 100", "",
     "[ERROR] cannot read IN_FEATS_FILE {dir}/feats.csv: it holds more than 100 bytes (IN_FEATS_MAX_SIZE) "
     "(IN_FEATS_MAX_SIZE {at}, IN_FEATS_FILE at line 5 of cfg.yaml)"},
    {"features past the bound of the file", kDnnS, "quant", "IN_FEATS_FILE: feats.csv", "IN_FEATS_MAX_SIZE: 100\n",
     "[ERROR] cannot read IN_FEATS_FILE {dir}/feats.csv: it holds more than 100 bytes (IN_FEATS_MAX_SIZE) "
     "(IN_FEATS_MAX_SIZE at line 6 of cfg.yaml, IN_FEATS_FILE {at})"},
    {"a truncated graph", kDnnS, "run", "MODEL_FILE: trunc.pb", "",
     "[ERROR] {dir}/trunc.pb is not a valid GraphDef (MODEL_FILE {at})"},
    {"a truncated graph on v100", kDnnS, "run --generation v100", "MODEL_FILE: trunc.pb", "",
     "[ERROR] {dir}/trunc.pb is not a valid GraphDef (MODEL_FILE {at})"},
    {"a truncated graph to calibrate", kDnnS, "quant", "MODEL_FILE: trunc.pb", "",
     "[ERROR] {dir}/trunc.pb is not a valid GraphDef (MODEL_FILE {at})"},
    {"a scale file that is no JSON", kDnnS, "run", "SCALE_FILE: bad.json", "",
     "[ERROR] SCALE_FILE {dir}/bad.json is not JSON: [json.exception.parse_error.101] parse error at line 1, column 2: "
     "syntax error w... (133 bytes), {at}"},
    {"a scale file of no records", kDnnS, "run --generation v150", "SCALE_FILE: list.json", "",
     "[ERROR] SCALE_FILE {dir}/list.json: record 0 1: not a record of name, id, scale, max and format, {at}"},
    {"a scale of 0", kDnnS, "run", "SCALE_FILE: zero.json", "",
     "[ERROR] SCALE_FILE {dir}/zero.json: Reshape (Placeholder) has scale 0; quantised data need a positive scale, {at}"},
    {"an encrypted model too short", kDnnS, "run --generation v150", "MODEL_FILE: short.pb",
     "MODEL_ENCRYPTED: true\nMODEL_DECRYPT_KEY: key.pem\n",
     "[ERROR] model file {dir}/short.pb is too short for an encrypted model: 3 bytes, less than the 272 of a wrapped "
     "key and a counter block (MODEL_FILE {at}, MODEL_ENCRYPTED at line 6 of cfg.yaml)"},
};

// One RSA key of 2048 bits for every case, made with the openssl command line.
const std::string& rsa_key() {
    static const std::string key = [] {
        TempDir dir;
        const std::string command =
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + (dir / "key.pem").string() + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl cannot make a key");
        return read_file_bytes((dir / "key.pem").string());
    }();
    return key;
}

// The lines of the configuration of `c`'s model without the case's settings.
std::vector<std::string> model_lines(const fs::path& models, const PlacedCase& c) {
    return {"MODEL_FILE: " + shared_models::model_file(models, std::string(c.model.graph) + ".pb").string(),
            std::string("INPUT_OPS: ") + c.model.input_ops, std::string("OUTPUT_OPS: ") + c.model.output_ops,
            "SCALE_FILE: scales.json", "IN_FEATS_FILE: feats.csv"};
}

// The case's folder: the model's features, the scales calibrated from them, and the broken files
// the cases name; what went wrong, if anything.
std::string prepare(const TempDir& dir, const fs::path& models, const PlacedCase& c) {
    std::string base;
    for (const std::string& line : model_lines(models, c)) base += line + "\n";
    dir.write("base.yaml", base);
    dir.write("feats.csv", lcg_features(3, c.model.width, 1));
    const CliResult calibrated = run_velkor("quant -c base.yaml", dir.path());
    if (calibrated.exit_code != 0) return "the calibration fails:\n" + calibrated.output;
    dir.write("trunc.pb", read_file_bytes(shared_models::model_file(models, "DNN_S.pb").string()).substr(0, 5000));
    dir.write("bad.json", "not json\n");
    dir.write("list.json", "[1]\n");
    dir.write("zero.json", R"([{"name": "Reshape", "id": 0, "scale": 0, "max": 0, "format": "int16"}])");
    dir.write("short.pb", "abc");
    dir.write("key.pem", rsa_key());
    return "";
}

// The configuration of the model and the case's lines, and, with `in_file`, its setting: in place
// of the line of its key where the model's lines have one, else last. Where the setting stands.
std::string write_config(const TempDir& dir, const fs::path& models, const PlacedCase& c, bool in_file) {
    std::vector<std::string> lines = model_lines(models, c);
    std::istringstream others(c.others);
    for (std::string line; std::getline(others, line);) lines.push_back(line);
    const std::string setting = c.setting;
    const std::string key = setting.substr(0, setting.find(':') + 1);
    size_t at = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(key); }) - lines.begin();
    if (in_file) {
        if (at == lines.size()) lines.emplace_back();
        lines[at] = setting;
    }
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    dir.write("cfg.yaml", text);
    return fmt::format("at line {} of cfg.yaml", at + 1);
}

TEST(SettingPlaces, ALateFaultEndsWithWhereItsSettingsWereGiven) {
    const fs::path models = models_dir();
    if (models.empty()) GTEST_SKIP() << "no real models folder at " << VELKOR_MODELS_DIR;
    rsa_key();
    std::vector<std::string> faults(std::size(kLateFaults));
    for_each_parallel(std::size(kLateFaults), [&](size_t i) {
        const PlacedCase& c = kLateFaults[i];
        TempDir dir;
        faults[i] = prepare(dir, models, c);
        if (!faults[i].empty()) return;
        for (const bool in_file : {true, false}) {
            const std::string line_at = write_config(dir, models, c, in_file);
            const std::string setting = c.setting;
            const std::string set = fmt::format(" --set '{}={}'", setting.substr(0, setting.find(':')), setting.substr(setting.find(": ") + 2));
            const CliResult result = run_velkor(std::string(c.command) + " -c cfg.yaml" + (in_file ? "" : set), dir.path());
            const std::string expected =
                fmt::format(fmt::runtime(c.line), fmt::arg("dir", dir.path().string()), fmt::arg("at", in_file ? line_at : "in --set"));
            const std::vector<std::string> errors = lines_starting(result.output, "[ERROR] ");
            if (result.exit_code != 1 || errors != std::vector<std::string>{expected})
                faults[i] += fmt::format("{}: status {}, not the one line\n{}\nbut:\n{}", in_file ? "in the file" : "by --set",
                                         result.exit_code, expected, result.output);
        }
    });
    for (size_t i = 0; i < faults.size(); ++i) EXPECT_EQ(faults[i], "") << kLateFaults[i].what;
}

}  // namespace
}  // namespace velkor::testing
