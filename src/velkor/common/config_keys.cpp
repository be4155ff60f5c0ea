// Every configuration key the system reads, with its type, default, the roads that read it and
// its meaning. A module that
// needs a new key adds one row here; the loader, the type checks, `--set` and `velkor keys`
// all follow from this table.
#include "velkor/common/config.h"

#include <array>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace velkor {

namespace {

// Who reads a key: every road; the roads that write an image (all but the v120 calibration);
// the roads of the v150 op layer.
constexpr unsigned kAll = roads::all;
constexpr unsigned kImageRoads = roads::v180 | roads::v150 | roads::v100;
constexpr unsigned kLayerRoads = roads::v180 | roads::v150;

void tile_unit_rule(const char* key, const ConfigValue& value, bool) { tile_unit(key, std::get<int64_t>(value)); }
void c_code_prefix_rule(const char*, const ConfigValue& value, bool hidden) {
    check_c_code_prefix(std::get<std::string>(value), hidden);
}
void cacheline_size_rule(const char*, const ConfigValue& value, bool) { check_cacheline_size(std::get<int64_t>(value)); }

// The values of the keys that take one of a few.
constexpr const char* kOutputTypes[] = {"c_code", "raw"};
constexpr const char* kCtypesFloats[] = {"uint16", "float32"};
constexpr const char* kQuantMethods[] = {"minmax", "kld", "aciq", "aciq_mse"};

// Made by the compiler: a list made on the stack and copied into a vector took 7 KiB of a stack,
// and one made at the first call a share of every process.
constexpr KeySpec kKeys[] = {
    // Where things are.
    {"GENERATION", KeyType::String, "v180", kAll, "compile driver: v180 (default), v150 or v100; v120 calibrates Q records (`velkor quant` only); `--generation` sets it"},
    {"CONFIG_DIR", KeyType::Path, "", kAll, "directory that relative paths resolve against; default: the configuration file's directory"},
    {"MODEL_FILE", KeyType::Path, "", kAll, "the frozen GraphDef to compile (required)"},
    {"MODEL_ENCRYPTED", KeyType::Bool, "false", roads::v150, "MODEL_FILE is encrypted and opens with MODEL_DECRYPT_KEY (v150)",
     INT64_MIN, INT64_MAX, {}, nullptr, roads::all & ~roads::v150, "only the v150 road decrypts models"},
    {"MODEL_DECRYPT_KEY", KeyType::String, "", roads::v150, "RSA private key of encrypted models: unencrypted PEM text, or the path of a PEM file; never shown"},
    {"OUTPUT_FILE", KeyType::Path, "model.c", kImageRoads, "the file the packer writes"},
    {"OUTPUT_TYPE", KeyType::String, "c_code", kImageRoads, "output kind: c_code (C source) or raw (binary container)",
     INT64_MIN, INT64_MAX, kOutputTypes},

    // The model's boundary.
    {"INPUT_OPS", KeyType::ShapeMap, "{}", kAll, "model inputs: name -> shape, in input order"},
    {"OUTPUT_OPS", KeyType::StringList, "[]", kAll, "model outputs: op names, or y:k for port k of a multi-output op y"},
    {"INPUT_DATA", KeyType::ArrayMap, "{}", roads::v100, "v100: inputs compiled into the model as constants: name -> flat values, as many as the input's shape holds"},

    // Numeric support.
    {"CTYPES_FLOAT", KeyType::String, "uint16", kImageRoads, "element type of hardware floats: uint16 (binary16); v100 also float32, with FLOAT_SIZE 4",
     INT64_MIN, INT64_MAX, kCtypesFloats, nullptr, kLayerRoads, "its half-precision buffers are uint16; only the v100 road takes another type"},
    {"OP_FP16_UNIT_CHANNEL", KeyType::Int, "64", kLayerRoads, "op-unit channel width for fp16 data", 1},
    {"OP_INT8_UNIT_CHANNEL", KeyType::Int, "128", kLayerRoads, "op-unit channel width for int8 data", 1},
    {"OP_INT16_UNIT_CHANNEL", KeyType::Int, "64", kLayerRoads, "op-unit channel width for int16 data", 1},

    // The compile road.
    {"FP32_IN_OPS", KeyType::StringList, "[]", kAll, "inputs whose data arrive as float32; every other input arrives as float16 (refused on v100)"},
    {"LEGACY_SPACE_METHOD", KeyType::Bool, "false", kImageRoads, "place every tensor once, without reusing data memory"},
    {"VERBOSE", KeyType::Bool, "false", kAll, "print the op dump at the end of the compile, and one line per weight and layer while calibrating"},
    {"MEMINFO", KeyType::Bool, "false", kLayerRoads, "print the memory report at the end of the compile"},
    {"DEBUG_TIME_OPS", KeyType::StringList, "[]", kLayerRoads | roads::v120, "ops whose commands are wrapped in time-measurement commands"},
    {"DUMP_OPS_TIME", KeyType::Bool, "false", kLayerRoads, "time every op that has commands and print the table of time ids"},
    {"BANDWIDTH_REPORT", KeyType::Bool, "false", kLayerRoads, "print each command's estimated bytes read and written per memory region, and their totals, once the commands are generated"},
    {"NPU_UNIT", KeyType::String, "", kImageRoads, "name of the NPU unit, recorded in the output"},
    {"MODEL_INFO", KeyType::String, "", kImageRoads, "model description recorded in the output before the compile time"},
    {"DEBUG_INFO_ENABLE", KeyType::Bool, "false", kImageRoads, "recorded in the info record for the runtime's debug output"},

    // Compile settings also recorded in the C source's settings comment.
    {"CORENAME", KeyType::String, "", kImageRoads, "name of the target core; recorded in the C source"},
    {"COMPRESS_ENABLE", KeyType::Bool, "false", kLayerRoads, "compress fully-connected weights"},
    {"CONV2D_COMPRESS_ENABLE", KeyType::Bool, "false", kImageRoads, "compress convolution weights"},
    {"EXCLUDE_COMPRESS_OPS", KeyType::StringList, "[]", kLayerRoads, "weights (by the name of the weight node a Conv2D, MatMul or BatchMatMulV2 reads) that are never compressed"},
    {"EXCLUDE_CONV2D_COMPRESS_OPS", KeyType::StringList, "[]", kLayerRoads, "Conv2D weights (by the name of the weight node) that are never compressed"},
    {"FUSE_BN", KeyType::Bool, "false", kAll, "fold batch norms into the convolutions before them"},
    {"EXCLUDE_FUSE_BN_OPS", KeyType::StringList, "[]", kAll, "batch norms that are never folded"},
    {"FUSE_BIASADD", KeyType::Bool, "true", roads::v150, "fold bias adds into MatMul and Conv2D (v150)"},
    {"FP16_OUT_OPS", KeyType::NameOrIndexList, "[]", kImageRoads, "outputs delivered as float16, by name or by position (an unquoted integer); every other output is float32 (refused on v100)"},
    {"WEIGHT_CACHE_SIZE", KeyType::Int, "0", roads::v150, "bytes of the weight cache (v150)", 0},
    {"USE_DATA_CACHE", KeyType::Bool, "false", roads::v150, "the data cache is in use: the weight-cache advice names the least size only"},

    // Output packaging.
    {"QUIET", KeyType::Bool, "false", kImageRoads, "print no memory allocation summary"},
    {"C_CODE_PREFIX", KeyType::String, "", kImageRoads, "prefix of the C source's global names (its constants, structures and arrays; the structures' fields and npu_data_t keep their names): letters, digits and _, not starting with a digit",
     INT64_MIN, INT64_MAX, {}, c_code_prefix_rule},
    {"CACHELINE_SIZE", KeyType::Int, "64", kImageRoads, "alignment in bytes of the arrays of the C source (a power of two)", 1, 4096, {},
     cacheline_size_rule},
    {"USER_INPUT_NAMES", KeyType::StringList, "[]", kImageRoads, "field names of the inputs in the C source, by position; default: the op names"},
    {"USER_OUTPUT_NAMES", KeyType::StringList, "[]", kImageRoads, "field names of the outputs in the C source, by position; default: the op names"},

    // Command encoding: tile units of the MAC array and the transpose unit, each 1 to 255.
    {"MAC_ROW_UNIT", KeyType::Int, "16", kLayerRoads, "rows (input channels) of one MAC weight tile", INT64_MIN, INT64_MAX, {}, tile_unit_rule},
    {"MAC_COL_UNIT_16BIT", KeyType::Int, "16", kLayerRoads, "columns (output channels) of one MAC weight tile for 16-bit weights", INT64_MIN, INT64_MAX, {}, tile_unit_rule},
    {"MAC_COL_UNIT_8BIT", KeyType::Int, "32", kLayerRoads, "columns (output channels) of one MAC weight tile for 8-bit weights", INT64_MIN, INT64_MAX, {}, tile_unit_rule},
    {"TRANS_ROW_UNIT_16BIT", KeyType::Int, "16", kLayerRoads, "rows of one transpose tile for 16-bit data", INT64_MIN, INT64_MAX, {}, tile_unit_rule},
    {"TRANS_ROW_UNIT_8BIT", KeyType::Int, "32", kLayerRoads, "rows of one transpose tile for 8-bit data", INT64_MIN, INT64_MAX, {}, tile_unit_rule},
    {"TRANS_COL_UNIT", KeyType::Int, "16", kLayerRoads, "columns of one transpose tile", INT64_MIN, INT64_MAX, {}, tile_unit_rule},

    // Quantisation.
    {"DATA_COMPRESS_ENABLE", KeyType::Bool, "false", kLayerRoads | roads::v120, "quantise data and weights to int8 (true) or int16 (false)"},
    {"SCALE_FILE", KeyType::Path, "scales.json", kLayerRoads | roads::v120, "scale records (JSON) that `velkor quant` writes and `velkor run` reads; Q records for v120"},
    {"IN_FEATS_FILE", KeyType::Path, "", kLayerRoads | roads::v120, "calibration features file of `velkor quant`: one sample of the first input per line, comma-separated, optionally followed by one field that is not read"},
    {"IN_FEATS_MAX_SIZE", KeyType::Int, "1073741824", kLayerRoads | roads::v120, "largest IN_FEATS_FILE in bytes that `velkor quant` reads", 1},
    {"QUANT_METHOD", KeyType::String, "minmax", kLayerRoads, "layer-output calibration of `velkor quant`: minmax (largest magnitude), kld (KL divergence), aciq (ACIQ in closed form) or aciq_mse (ACIQ by error search)", INT64_MIN, INT64_MAX, kQuantMethods},
    {"BLOCK_QUANT", KeyType::Bool, "false", kLayerRoads, "calibrate MAC ops (matrix products and convolutions) on their block-wise partial sums too; takes precedence over QUANT_METHOD"},

    // Weight histograms.
    {"SAVE_HIST", KeyType::Bool, "false", kLayerRoads, "draw one JPEG histogram per convolution and matrix-multiply weight; a depthwise convolution's filter gets none"},
    {"SAVE_HIST_DIR", KeyType::Path, "", kLayerRoads, "directory (must exist) that receives the histograms"},
    {"WEIGHT_MIN_MAX", KeyType::RangeMap, "{}", kLayerRoads, "weight name -> [min, max]: the range of its histogram and of its compressed codes"},

    // Convolution weights.
    {"PRUNE_OPS_RATIO", KeyType::NumberMap, "{}", kLayerRoads, "weight name -> percentage (at least 0, below 100) of its smallest-magnitude values set to 0"},
    {"MAC_UNIT", KeyType::Int, "16", kLayerRoads, "channel alignment of the weight-compression size limit", 1},
    {"COMPRESS_MAX_WEIGHT_NUMS", KeyType::Int, "65536", kLayerRoads, "largest aligned weight count that may be compressed", 0},
    {"PRINT_WEIGHTS", KeyType::Bool, "false", kLayerRoads, "print the name and shape of every convolution filter and fully-connected weight that is compressed"},
    {"FLOAT_SIZE", KeyType::Int, "2", kImageRoads, "bytes of one hardware float: of the SpaceToBatchND and BatchToSpaceND data (v150), of every tensor element (v100: 2 or 4)", 1},

    // Generation v100.
    {"NRE", KeyType::Bool, "true", roads::v100, "v100: firmware loads follow the commands of an op that needs its private MCU firmware"},
    {"ACT_FUNC_USE_NPU", KeyType::Bool, "true", roads::v100, "v100: Sigmoid, Tanh, Softmax, Pow, Sqrt and Log run on the NPU (false: each is one MCU command)"},
    {"SPACE_OPTIMIZATION", KeyType::Int, "0", roads::v100, "v100: above 0, a slice that is no view of its input runs on the MCU instead of as an NPU slice command", 0},
    {"MEAN_SHRINK_OPS", KeyType::StringList, "[]", roads::v100, "v100: reductions (by node name) that divide their input by each step's block size before summing it"},
};

// The rows by name, placed by the compiler in an open table of twice their count: find_key reads
// a slot or two, and no process builds an index of its own. The table holds row numbers, no
// pointer, which the loader would relocate at every start.
constexpr size_t kSlots = 128;
constexpr uint8_t kEmpty = 0xff;
static_assert(std::size(kKeys) * 2 <= kSlots && kSlots <= kEmpty + 1);

// Where a name's search starts: its length and three of its bytes are enough to spread the keys.
constexpr size_t first_slot(std::string_view name) {
    const auto byte = [&](size_t at) { return static_cast<size_t>(static_cast<unsigned char>(name[at])); };
    return (name.size() * 0x9e37 ^ byte(0) * 0x85 ^ byte(name.size() / 2) * 0x3b ^ byte(name.size() - 1)) % kSlots;
}

struct NameTable {
    std::array<uint8_t, kSlots> rows{};
    std::array<uint8_t, std::size(kKeys)> sizes{};
};

constexpr NameTable kByName = [] {
    NameTable table;
    table.rows.fill(kEmpty);
    for (size_t at = 0; at < std::size(kKeys); ++at) {
        const std::string_view name = kKeys[at].name;
        table.sizes[at] = static_cast<uint8_t>(name.size());
        size_t slot = first_slot(name);
        while (table.rows[slot] != kEmpty) {
            // A key declared twice would be found as its first row only: no such table compiles.
            if (std::string_view(kKeys[table.rows[slot]].name) == name) throw "a key is declared twice";
            slot = (slot + 1) % kSlots;
        }
        table.rows[slot] = static_cast<uint8_t>(at);
    }
    return table;
}();

}  // namespace

std::span<const KeySpec> config_keys() { return kKeys; }

const KeySpec* find_key(std::string_view name) {
    if (name.empty()) return nullptr;
    for (size_t slot = first_slot(name);; slot = (slot + 1) % kSlots) {
        const uint8_t at = kByName.rows[slot];
        if (at == kEmpty) return nullptr;
        if (std::string_view(kKeys[at].name, kByName.sizes[at]) == name) return &kKeys[at];
    }
}

bool is_secret_key(std::string_view key) { return key == "MODEL_DECRYPT_KEY"; }
bool holds_pem_text(std::string_view setting) { return setting.find("-----BEGIN") != std::string_view::npos; }

}  // namespace velkor
