// The command writer of the builders: the command kinds, one command's words and embedded
// blocks, and the commands one builder call writes.
#pragma once

#include <deque>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/v100/nativebridge.h"
#include "velkor/v180/bitloom.h"

namespace velkor::v100::nativebridge {

using v180::bitloom::FieldTable;

// Every kind of command, in the order of CMD_KINDS.
enum class CmdKind : uint8_t {
    Mcu, LoadFirmware,
    VectorCopy, MatrixCopy, Slice, Broadcast,
    Add, Sub, Mul, Square, OneMultiplier, DivScalar, SubScalar, ArithByConv, Maclaurin,
    SumAll, Sum, Mean, Max, Min, DownSampleMax,
    MatMul, MatMulAdd, Conv2D, DepthwiseConv2D, Conv2DAdd, DepthwiseConv2DAdd, Pool,
};

// A kind's name, its opcode (bits 7..0 of word 0) and its fixed words.
struct CmdKindRow {
    CmdKind kind;
    std::string_view name;
    uint32_t opcode;
    const FieldTable& (*fields)();
};
const CmdKindRow& cmd_kind_row(CmdKind kind);

// The parts a field table is written in, each at the word it starts at. Every table begins
// with the header: word 0 holds the opcode (bits 7..0) and the length in words (bits 31..8),
// word 1 the byte offset of the next command.
using FieldPart = std::vector<FieldTable::Entry>;
FieldPart word_field(std::string_view name, int word);      // the whole word
FieldPart address_fields(std::string_view name, int word);  // <name>_kind (31..28), <name>_offs (27..0)
FieldPart vector_fields(std::string_view name, int word);   // address, <name>_count
FieldPart matrix_fields(std::string_view name, int word);   // address, <name>_rows, <name>_cols
FieldPart array4d_fields(std::string_view name, int word);  // address, <name>_d0 .. <name>_d3
FieldPart four_fields(std::string_view name, int word);     // <name>_d0 .. <name>_d3
FieldTable cmd_fields(std::initializer_list<FieldPart> parts);

// The field tables, each beside its builders, built on first use: no process pays for them at
// start.
const FieldTable& MCU_CMD_LIST();
const FieldTable& LOAD_FIRMWARE_CMD_LIST();
const FieldTable& TWO_VECTOR_CMD_LIST();
const FieldTable& THREE_VECTOR_CMD_LIST();
const FieldTable& SCALAR_CMD_LIST();
const FieldTable& ARITH_BY_CONV_CMD_LIST();
const FieldTable& MATRIX_COPY_CMD_LIST();
const FieldTable& SLICE_CMD_LIST();
const FieldTable& BROADCAST_CMD_LIST();
const FieldTable& MACLAURIN_CMD_LIST();
const FieldTable& SUMALL_CMD_LIST();
const FieldTable& BLOCK_REDUCE_CMD_LIST();
const FieldTable& DOWN_SAMPLE_CMD_LIST();
const FieldTable& MATMUL_CMD_LIST();
const FieldTable& MATMUL_ADD_CMD_LIST();
const FieldTable& CONV_CMD_LIST();
const FieldTable& CONV_ADD_CMD_LIST();
const FieldTable& POOL_CMD_LIST();

// One command being built at `offset`: its fixed words, `extra_words` variable words after
// them, and the blocks embedded behind it. A refused value is a "[BUG] " naming the builder.
class Command {
public:
    Command(std::string_view builder, CmdKind kind, int64_t offset, Format float_format, size_t extra_words);

    // Field `field` <- `value`; a value the field cannot hold is refused.
    void set(std::string_view field, int64_t value);
    // Operands: the address word "<name>_kind"/"<name>_offs", then the counts or dimensions
    // ("<name>_count", "<name>_rows"/"<name>_cols", "<name>_d0".."<name>_d3"). An operand read
    // may be NPU_ADDR with host values, which are embedded; an operand written may not.
    void read(std::string_view name, const CmdVector& vector);
    void write(std::string_view name, const CmdVector& vector);
    void read(std::string_view name, const CmdMatrix& matrix);
    void write(std::string_view name, const CmdMatrix& matrix);
    void read(std::string_view name, const CmdArray4D& array);
    void write(std::string_view name, const CmdArray4D& array);
    // The address word of a tensor (its dimensions go to the extra words).
    void tensor_address(std::string_view name, const CmdTensor& tensor, bool output);
    // Variable word `i` (after the fixed words), as a 32-bit two's complement value.
    void set_extra(size_t i, int64_t value);
    // Embeds `bytes` behind the command (padded to whole words); returns the block's offset.
    int64_t embed(std::span<const uint8_t> bytes);
    // Embeds host values in the image's float format, written straight into the block.
    int64_t embed(const HostValues& values);

    int64_t offset() const { return offset_; }
    int64_t size() const { return static_cast<int64_t>(words_.size() + block_words_) * 4; }
    std::string_view builder() const { return builder_; }
    int64_t float_size() const { return float_size_; }
    // Sets the command's length, block size and, in word 1, `next`.
    void finish(int64_t next);
    // The command's words, then its blocks, at the end of `image`; a block of host values that
    // `keep(values, bytes)` takes stays out of it.
    void append_to(std::vector<uint8_t>& image, const std::function<bool(const HostValues&, int64_t)>& keep) const;

private:
    struct Operand {
        int64_t kind, offs, count;
        HostValues values;
    };
    void address(std::string_view name, const Operand& operand, bool output);
    void dims(std::string_view name, const std::array<CTYPES_INT, 4>& dims);
    // One block behind the command: words of its own, or host values that take the image's
    // float format only as the command goes into the image, so that weights are converted
    // once, straight into it.
    struct Block {
        std::vector<uint32_t> words;
        HostValues values;
        size_t word_count = 0;
    };
    // A block of `word_count` words more behind the command.
    Block& add_block(size_t word_count);

    std::string_view builder_;
    const CmdKindRow& row_;
    int64_t offset_;
    Format float_format_;
    int64_t float_size_;
    size_t fixed_words_;
    std::vector<uint32_t> words_;
    std::vector<Block> blocks_;
    size_t block_words_ = 0;
};

// The commands of one builder call, linked in order. Nothing reaches the image before
// `write`, so a refused argument leaves the image as it was.
class CmdChain {
public:
    // Refuses a content record that does not write at the end of the image, an append flag
    // other than 0 and 1, or a tail cell that names no command.
    CmdChain(NativeImage& image, std::string_view builder, const CmdContent& content);

    // The next command, directly behind the ones before it.
    Command& add(CmdKind kind, size_t extra_words = 0);
    // Appends the commands, links the command at the tail to the first when appending, sets
    // the tail to the last, and returns the bytes written.
    int64_t write();

private:
    NativeImage& image_;
    std::string_view builder_;
    const CmdContent& content_;
    std::deque<Command> cmds_;
};

// One command of `kind` that reads `src` and writes as many elements to `dst`.
int64_t write_vector_to_vector(NativeImage& image, std::string_view builder, CmdKind kind, const CmdVector& src,
                               const CmdVector& dst, const CmdContent& content);

// The float32 encoding of a scalar operand.
uint32_t scalar_bits(double value);

// The element count of four dimensions whose unused trailing entries are 0.
int64_t array4d_count(std::string_view builder, std::string_view name, const std::array<CTYPES_INT, 4>& dims);

}  // namespace velkor::v100::nativebridge
