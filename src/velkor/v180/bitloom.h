// The command module: turns an op's command attributes into NPU command words, and puts a
// model's command stream into its compact, terminated form.
//
// Every command kind's layout (its command type and its field table, name -> {word, high bit,
// low bit}) is declared beside its encoder, joined from the fragments the kinds share, and the
// dispatch has one row per kind. Encoders name fields through handles checked when compiling;
// `CmdAssist::set_cmd_domain` writes a field named at run time, through the same packer, and
// `CmdAssist::get_cmd_domain` / `decode_cmd` read them back.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velkor/v180/numkit.h"

namespace velkor {
class Config;
}

namespace velkor::v180::bitloom {

using numkit::Format;

// Numbers an op lends the encoder for one call instead of copying them: a constant's own
// float32 values, or double ones that a computation made. They stay the op's; two lent lists
// are the same only when they are the same numbers in the same place.
struct LentValues {
    std::variant<std::span<const float>, std::span<const double>> numbers;
    size_t size() const {
        return std::visit([](auto s) { return s.size(); }, numbers);
    }
    bool operator==(const LentValues& other) const;
};

using CmdValue =
    std::variant<int64_t, double, bool, std::string, Format, std::vector<int64_t>, std::vector<double>, LentValues>;

// The name of a command attribute, as a text that lasts as long as the program: a literal is
// taken as it is, a name made at run time ("data" + "_format") is kept once in a table of such
// names. Ops hold their attributes until their commands are written, and a name that is a copy
// of its own would cost a block for most names.
class CmdKey {
public:
    template <size_t N>
    constexpr CmdKey(const char (&literal)[N]) : text_(literal, N - 1) {}
    CmdKey(std::string_view text);
    CmdKey(const std::string& text) : CmdKey(std::string_view(text)) {}

    constexpr std::string_view text() const { return text_; }
    constexpr operator std::string_view() const { return text_; }
    friend constexpr bool operator==(CmdKey a, CmdKey b) { return a.text_ == b.text_; }
    friend std::ostream& operator<<(std::ostream& out, CmdKey key);

private:
    std::string_view text_;
};

// Command attributes: what an op hands to the command encoder, by operand name, in the order
// they were set. Reading a missing operand, or one of another kind, is a "[BUG] " naming it:
// an encoder never runs on a guessed value.
class CmdAttrs {
public:
    CmdAttrs() = default;
    CmdAttrs(std::initializer_list<std::pair<CmdKey, CmdValue>> entries);

    void set(CmdKey key, CmdValue value);
    void erase(std::string_view key);
    bool contains(std::string_view key) const;
    const CmdValue& at(std::string_view key) const;

    int64_t get_int(std::string_view key) const;
    double get_double(std::string_view key) const;  // an integer reads as a number too
    bool get_bool(std::string_view key) const;
    const std::string& get_text(std::string_view key) const;
    Format get_format(std::string_view key) const;
    const std::vector<int64_t>& get_ints(std::string_view key) const;
    const std::vector<double>& get_doubles(std::string_view key) const;
    // A number list given as doubles or lent, as a view that the attributes' owner keeps alive.
    LentValues get_values(std::string_view key) const;

    const std::vector<std::pair<CmdKey, CmdValue>>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }
    // Every attribute gone and its memory given back: for an op whose commands are written.
    void release() { std::vector<std::pair<CmdKey, CmdValue>>().swap(entries_); }

private:
    const CmdValue* find(std::string_view key) const;
    std::vector<std::pair<CmdKey, CmdValue>> entries_;
};

// What an encoder returns: one type name per command, and the words of all commands.
struct CmdResult {
    std::vector<std::string> names;
    std::vector<uint32_t> words;
};

// One field of a command: the word it lies in and its inclusive bit range, high bit first.
struct Field {
    int word = 0;
    int end_bit = 0;
    int begin_bit = 0;
    constexpr int width() const { return end_bit - begin_bit + 1; }
    // The largest value the field holds.
    constexpr int64_t max() const { return (int64_t{1} << width()) - 1; }
};

// A field as a layout's table lists it: its name and where it lies.
struct FieldRow {
    std::string_view name;
    Field field;
};

// A command's fields, in the order its table reads.
class FieldTable {
public:
    using Entry = std::pair<std::string, Field>;
    FieldTable(std::initializer_list<Entry> fields) : fields_(fields) {}
    // A table assembled from parts.
    explicit FieldTable(std::vector<Entry> fields) : fields_(std::move(fields)) {}
    explicit FieldTable(std::span<const FieldRow> rows);

    const Field* find(std::string_view name) const;
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    size_t size() const { return fields_.size(); }

private:
    std::vector<Entry> fields_;
};

// A command layout: the command type it is written as (its name and type code in CMD_INFO and
// its length in 32-bit words, full form) and where each of its fields lies. It stands beside
// its encoder; the command writer fills the header from it.
struct CmdLayout : FieldTable {
    CmdLayout(std::string_view name, int64_t type_id, int64_t ins_num, std::initializer_list<Entry> fields)
        : FieldTable(fields), name(name), type_id(type_id), ins_num(ins_num) {}
    // The rows of a layout declared in code (see LayoutOf).
    CmdLayout(std::string_view name, int64_t type_id, int64_t ins_num, std::span<const FieldRow> rows)
        : FieldTable(rows), name(name), type_id(type_id), ins_num(ins_num) {}
    std::string_view name;
    int64_t type_id;
    int64_t ins_num;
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

// Writes `value` into `row` of `cmd`, refusing it as CmdAssist::set_cmd_domain does: for a
// field already found, which is not looked up again by its name.
void pack_field(const FieldRow& row, int64_t value, std::vector<uint32_t>& cmd);

class CmdAssist {
public:
    // The command types, by type code, from the layouts of the encoders.
    static const std::vector<CmdInfo>& CMD_INFO();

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
    // The same on numbers of either width, where they lie.
    static void prune(std::span<float> value, double prune_ratio);
    static void prune(std::span<double> value, double prune_ratio);
};

// The depthwise command's width tiles hold their outputs in whole multiples of MAC_NUM
// stride-1 steps: `out_unit` outputs of a tile at `stride` cut to that (0 when none fit). The
// encoder and the block-wise calibration, which replays its tiles, cut alike.
constexpr int64_t MAC_NUM = 8;
constexpr int64_t mac_aligned_out_unit(int64_t out_unit, int64_t stride) {
    return out_unit * stride / MAC_NUM * MAC_NUM / stride;
}

// The command kinds: what an op asks the dispatch for (its `cmd_op`); the name is how dumps and
// messages write the kind. One row per kind, the whole of what dispatch knows of it: X(kind,
// the layout table its commands are written in, its encoder class, whether the encoder answers
// get_tmp_size, whether it lays out weights: yes, no, or todo for a step not built yet). The enum, the kind names and the dispatch table are all made
// from these rows, so they cannot disagree. SquaredDifference writes element-wise commands: a
// subtraction, then a product.
#define VELKOR_CMD_KINDS(X) \
    X(MatMul,            MATMUL_CMD_LIST,        MatMulCmd,            yes, yes) \
    X(Conv2D,            CONV2D_CMD_LIST,        Conv2DCmd,            no,  yes) \
    X(DepthwiseConv2d,   DS_CONV2D_CMD_LIST,     DepthwiseConv2dCmd,   no,  yes) \
    X(DeConv,            DECONV_CMD_LIST,        DeConvCmd,            no,  yes) \
    X(Transpose,         TRANSPOSE_CMD_LIST,     TransposeCmd,         no,  no)  \
    X(ElementWise,       ELEMENT_WISE_CMD_LIST,  ElementWiseCmd,       no,  no)  \
    X(TensorVector,      TENSOR_VECTOR_CMD_LIST, TensorVectorCmd,      no,  no)  \
    X(TensorScalar,      TENSOR_SCALAR_CMD_LIST, TensorScalarCmd,      no,  no)  \
    X(TensorRScalar,     TENSOR_TENSOR_CMD_LIST, TensorRScalarCmd,     no,  no)  \
    X(Active,            ACTIVE_CMD_LIST,        ActiveCmd,            no,  no)  \
    X(Pool,              POOL_CMD_LIST,          PoolCmd,              no,  no)  \
    X(Copy,              COPY_CMD_LIST,          CopyCmd,              no,  no)  \
    X(Reduce,            REDUCE_CMD_LIST,        ReduceCmd,            yes, no)  \
    X(SquaredDifference, ELEMENT_WISE_CMD_LIST,  SquaredDifferenceCmd, no,  no)  \
    X(Fp16ToFp32,        FP16TOFP32_CMD_LIST,    Fp16ToFp32Cmd,        no,  no)  \
    X(Fp32ToInt16,       FP32TOINT16_CMD_LIST,   Fp32ToInt16Cmd,       no,  no)  \
    X(Fp32ToInt8,        FP32TOINT8_CMD_LIST,    Fp32ToInt8Cmd,        no,  no)  \
    X(Int16ToFp32,       INT16TOFP32_CMD_LIST,   Int16ToFp32Cmd,       no,  no)  \
    X(Int8ToFp32,        INT8TOFP32_CMD_LIST,    Int8ToFp32Cmd,        no,  no)  \
    X(Fp16ToInt16,       FP16TOINT16_CMD_LIST,   Fp16ToInt16Cmd,       no,  no)  \
    X(Fp16ToInt8,        FP16TOINT8_CMD_LIST,    Fp16ToInt8Cmd,        no,  no)  \
    X(Int16ToFp16,       Int16TOFp16_CMD_LIST,   Int16ToFp16Cmd,       no,  no)  \
    X(Int8ToFp16,        Int8TOFp16_CMD_LIST,    Int8ToFp16Cmd,        no,  no)  \
    X(MCU,               MCU_CMD_LIST,           MCUCmd,               no,  no)  \
    X(TIME,              TIME_CMD_LIST,          TimeCmd,              no,  no)  \
    X(FILL,              FILL_CMD_LIST,          FillCmd,              no,  no)  \
    X(BN,                BN_CMD_LIST,            BNCmd,                no,  no)

#define VELKOR_CMD_KIND_ENUM(name, ...) name,
enum class CmdKind : uint8_t { VELKOR_CMD_KINDS(VELKOR_CMD_KIND_ENUM) };
#undef VELKOR_CMD_KIND_ENUM
#define VELKOR_CMD_KIND_NAME(name, ...) #name,
inline constexpr std::string_view CMD_KIND_NAMES[] = {VELKOR_CMD_KINDS(VELKOR_CMD_KIND_NAME)};
#undef VELKOR_CMD_KIND_NAME
inline constexpr size_t CMD_KIND_COUNT = std::size(CMD_KIND_NAMES);
constexpr std::string_view cmd_kind_name(CmdKind kind) { return CMD_KIND_NAMES[static_cast<size_t>(kind)]; }
// The kind of an exact, case-sensitive name; none for any other text.
std::optional<CmdKind> parse_cmd_kind(std::string_view name);
std::ostream& operator<<(std::ostream& out, CmdKind kind);

// The layout the commands of `kind` are written in.
const CmdLayout& cmd_layout(CmdKind kind);

// A tile unit of the MAC array and the key that sets it, which the refusals it causes name.
struct TileUnit {
    int64_t size = 0;
    std::string_view key;
};

// What encoders read besides their attributes: the unit geometry of one compile, built once
// from the configuration and handed to every encoder. A test gives the fields it needs. The
// configuration refuses a tile unit out of range when it is loaded; an encoder checks the units
// it uses by the same rule.
struct EncoderContext {
    int64_t mac_row_unit = 16;          // MAC_ROW_UNIT
    int64_t mac_col_unit_16bit = 16;    // MAC_COL_UNIT_16BIT
    int64_t mac_col_unit_8bit = 32;     // MAC_COL_UNIT_8BIT
    int64_t trans_row_unit_16bit = 16;  // TRANS_ROW_UNIT_16BIT
    int64_t trans_row_unit_8bit = 32;   // TRANS_ROW_UNIT_8BIT
    int64_t trans_col_unit = 16;        // TRANS_COL_UNIT
    bool data_compress = false;         // DATA_COMPRESS_ENABLE
    numkit::UnitChannels op_unit_channels;  // OP_FP16_UNIT_CHANNEL, OP_INT8_UNIT_CHANNEL, OP_INT16_UNIT_CHANNEL
    std::string ctypes_float = "uint16";    // CTYPES_FLOAT
    const Config* config = nullptr;          // read from, for where a setting was given in messages

    static EncoderContext from_config(const Config& cfg);

    // Tile units of the MAC array and the transpose unit, each 1 to 255: the last-tile fields
    // that can reach a unit are 8 bits wide. Another value is an "[ERROR] " naming its key.
    int64_t ROW_UNIT() const;
    int64_t COL_UNIT_16BIT() const;
    int64_t COL_UNIT_8BIT() const;
    int64_t TRANS_ROW_UNIT_16BIT() const;
    int64_t TRANS_ROW_UNIT_8BIT() const;
    int64_t TRANS_COL_UNIT() const;
    // The same units with their keys.
    TileUnit row_tile() const;
    TileUnit col_tile_16bit() const;
    TileUnit col_tile_8bit() const;
    // Column unit of the deconv command, its weight image and the depthwise width tiling.
    TileUnit data_compress_col_tile() const { return data_compress ? col_tile_8bit() : col_tile_16bit(); }
    int64_t data_compress_col_unit() const { return data_compress_col_tile().size; }
    // Half-precision patterns of `values` in buffers of `ctypes_float`.
    std::vector<uint16_t> float32_to_float16(std::span<const double> values) const;
    std::vector<uint16_t> float32_to_float16(std::span<const float> values) const;
};

// The op families call pruning by this plain name.
inline std::vector<double>& prune(std::vector<double>& value, double prune_ratio) {
    return CmdAssist::prune(value, prune_ratio);
}
template <typename T>
void prune(std::span<T> value, double prune_ratio) {
    CmdAssist::prune(value, prune_ratio);
}

// The largest value field `field` of the layout of `kind` holds. Ops check what their shapes fix
// against it before any weight is laid out, so a model that cannot be encoded is refused
// before it costs time and memory.
int64_t field_max(CmdKind kind, std::string_view field);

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

// Builds the commands of `kind` from `attrs`: one type name per command and all words, full form.
CmdResult gen_op_cmd(CmdKind kind, const CmdAttrs& attrs, const EncoderContext& ctx);

// Scratch bytes the commands of `kind` (MatMul, Reduce) need for `attrs`.
int64_t get_tmp_size(CmdKind kind, const CmdAttrs& attrs, const EncoderContext& ctx);

using numkit::StoredCodes;

// How many of an image's first values the op dump shows.
constexpr size_t IMAGE_HEAD = 5;

// A constant's weight image, laid out in one pass from the values the request lends: its
// stored form in the order the NPU reads it, how many entries it has, and its first values as
// plain numbers. The whole image as plain numbers is made only for a request with
// "compress_enable", whose compression reads it.
struct WeightImage {
    StoredCodes hard_value;
    size_t count = 0;
    std::vector<double> head;
    std::vector<double> value;
    // How many weights the writer saw finite as it converted them, block by block (only the
    // blocks of quantised weights are looked at): a caller may take it for its own pass.
    size_t finite = 0;
};

// Lays out the constant weights of `kind` (MatMul, Conv2D, DepthwiseConv2d, DeConv) from `attrs`,
// whose "weight_value" holds them (as doubles or lent).
WeightImage update_weights(CmdKind kind, const CmdAttrs& attrs, const EncoderContext& ctx);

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

// A command kind prints as its name.
template <>
struct fmt::formatter<velkor::v180::bitloom::CmdKind> : fmt::formatter<std::string_view> {
    auto format(velkor::v180::bitloom::CmdKind kind, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(velkor::v180::bitloom::cmd_kind_name(kind), ctx);
    }
};
