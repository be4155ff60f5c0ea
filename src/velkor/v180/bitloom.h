// The command module: turns an op's command attributes into NPU command words, and puts a
// model's command stream into its compact, terminated form.
//
// Every command kind's layout is a field table (name -> {word, high bit, low bit}) held beside
// its encoder; `CmdAssist::set_cmd_domain` is the one place that packs bits, and
// `CmdAssist::get_cmd_domain` / `decode_cmd` read them back.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velkor/v180/bitloom/cmd_attrs.h"

namespace velkor::v180::bitloom {

// One field of a command: the word it lies in and its inclusive bit range, high bit first.
struct Field {
    int word = 0;
    int end_bit = 0;
    int begin_bit = 0;
    int width() const { return end_bit - begin_bit + 1; }
};

// A command kind's layout, in the order its table reads.
class FieldTable {
public:
    using Entry = std::pair<std::string, Field>;
    FieldTable(std::initializer_list<Entry> fields) : fields_(fields) {}

    const Field* find(std::string_view name) const;
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    size_t size() const { return fields_.size(); }

private:
    std::vector<Entry> fields_;
};

// One row of the command-type table.
struct CmdInfo {
    std::string_view name;
    int64_t type_id;
    int64_t ins_num;  // length in 32-bit words, full form
};

// Word 1 of the model's last command.
constexpr uint32_t CMD_CHAIN_END = 0x70000000;
// Bit 17 of word 0: set in the compact form, where word 1 is left out.
constexpr uint32_t NEXT_ADDR_MODE_MASK = 0x20000;

class CmdAssist {
public:
    static constexpr std::array<CmdInfo, 9> CMD_INFO = {{
        {"mc", 0, 13},
        {"op", 1, 17},
        {"mcu", 2, 4},
        {"time", 3, 3},
        {"fc", 64, 9},
        {"conv2d", 65, 12},
        {"ds_conv2d", 66, 14},
        {"transpose", 67, 7},
        {"deconv", 68, 12},
    }};

    // Writes `value` into field `domain_name` of `cmd`, replacing what the field held. A name
    // the table lacks, a value below zero or one wider than the field is refused before any
    // bit changes.
    static void set_cmd_domain(const FieldTable& cmd_list, std::string_view domain_name, int64_t value,
                               std::vector<uint32_t>& cmd);
    // The value of field `domain_name` in `cmd`.
    static uint32_t get_cmd_domain(const FieldTable& cmd_list, std::string_view domain_name,
                                   std::span<const uint32_t> cmd);

    // x / y rounded up (exact for every integer pair; y must not be 0).
    static int64_t ceil_div(int64_t x, int64_t y);

    static std::string_view get_cmd_name_by_id(int64_t type_id);
    static int64_t get_cmd_length_by_name(std::string_view name);
    static int64_t get_cmd_length_by_id(int64_t type_id);

    // Sets the smallest-magnitude `prune_ratio` percent of `value` to 0.0, in place.
    static std::vector<double>& prune(std::vector<double>& value, double prune_ratio);
};

// The op families call pruning by this plain name.
inline std::vector<double>& prune(std::vector<double>& value, double prune_ratio) {
    return CmdAssist::prune(value, prune_ratio);
}

// The largest value field `field` of the layout of command type `cmd_name` ("conv2d",
// "ds_conv2d", ...) holds. Ops check what their shapes fix against it before any weight is
// laid out, so a model that cannot be encoded is refused before it costs time and memory.
int64_t field_max(std::string_view cmd_name, std::string_view field);

// A weight image in compressed form, every entry a 16-bit word: the mask (bit i % 16 of word
// i / 16 is set when weight i is not 0), then the compressed entries: the scale and the bias
// (binary16), then one 8-bit code per non-zero weight, two to a word, low byte first. A
// non-zero weight is bias + code * scale; the range is `min_max` when given, else that of the
// non-zero weights, and a weight outside it takes the nearest end.
struct CompressedWeights {
    uint16_t scale = 0;
    uint16_t bias = 0;
    std::vector<uint16_t> mask;
    std::vector<uint16_t> compressed;
};
// `weight_name` names the weight in the messages.
CompressedWeights compress(std::span<const double> values, std::span<const double> min_max,
                           const std::string& weight_name);
// The `count` weights of a block that holds the mask words followed by the compressed entries.
std::vector<double> decompress(std::span<const uint16_t> block, int64_t count);

// Builds the commands of command kind `op_name` ("Copy", "FILL", "TIME", ...) from `attrs`:
// one type name per command and all words, full form.
CmdResult gen_op_cmd(const std::string& op_name, const CmdAttrs& attrs);

// Scratch bytes the command kind `op_name` ("MatMul", "Reduce") needs for `attrs`.
int64_t get_tmp_size(const std::string& op_name, const CmdAttrs& attrs);

// A constant's weight image: its values in the order the NPU reads them, and the same values
// in their stored form (integer codes, or half-precision bit patterns), entry for entry.
struct WeightImage {
    std::vector<double> value;
    std::vector<int64_t> hard_value;
};

// Lays out the constant weights of command kind `op_name` ("MatMul", "Conv2D",
// "DepthwiseConv2d", "DeConv") from `attrs`.
WeightImage update_weights(const std::string& op_name, const CmdAttrs& attrs);

// Drops word 1 of every command and sets its next-address mode. Each command's length comes
// from the type code in its own header.
std::vector<uint32_t> remove_next_addr(std::span<const uint32_t> cmd);

// Closes the chain at the last command of `cmd` (word 1 becomes CMD_CHAIN_END; in the compact
// form the command is put back into the full form). The last command is found by walking the
// headers, never from a list of type names, which may lag behind the words.
std::vector<uint32_t>& set_last_cmd(std::vector<uint32_t>& cmd, bool has_next_addr);

// Where one command of a stream starts, how long it is and its type code.
struct CmdSpan {
    size_t pos = 0;
    size_t length = 0;
    int64_t type_id = 0;
};

// Cuts a stream into its commands by their headers. In the compact form every header must
// carry the next-address mode and every command is one word shorter; in the full form no
// header may carry it. A stream that does not end on a command boundary is refused.
std::vector<CmdSpan> split_cmds(std::span<const uint32_t> cmd, bool compact);

// Every field of a full-form command, in table order.
std::vector<std::pair<std::string, uint32_t>> decode_cmd(const FieldTable& table, std::span<const uint32_t> cmd);

}  // namespace velkor::v180::bitloom
