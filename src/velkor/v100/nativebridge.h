// The native builders of generation v100: the command, data, op-info and firmware images one
// compile writes, the records the op classes hand to the builders, and the decoders that read
// the images back.
//
// Command image: little-endian 32-bit words. Word 0 of a command is its opcode (bits 7..0) and
// its length in words (bits 31..8); word 1 the byte offset of the command that runs next
// (0xFFFFFFFF: the chain ends); then the builder's arguments in order, records flattened: an
// address word (kind << 28 | offset), then counts and dimensions; scalars as float32 bits,
// hardware floats as float-size bits in a word. The host values of an NPU_ADDR operand follow
// the command as an embedded block that its address word names; a command that can carry one
// has a `block_words` field. A builder returns the bytes it wrote, blocks included. Each
// command kind's fixed words are a field table beside its builder.
//
// Op-info image: one record per `zudnn_writeop`, 32-bit words: [length, index, type_id,
// cpu_type, cpu_offs, npu_offs, n_inputs, shape_len, attr_size, input ids x n, input record
// offsets x n, shape, private words]. An input whose record is already written resolves at
// once; any other is a hole (0xFFFFFFFF) that `zudnn_cmd_fill_vacancy_data` fills.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velkor/kit/drivecontract.h"
#include "velkor/v180/numkit.h"

namespace velkor::v100::nativebridge {

using v180::numkit::CTYPES_INT;
using v180::numkit::CTYPES_UINT;
using v180::numkit::EXP_BITS;
using v180::numkit::Format;
using v180::numkit::get_broadcast_shape;
using v180::numkit::get_shape_num;
using v180::numkit::need_broadcast;

// Address kinds, bits 31..28 of an address word; 0 means not set.
constexpr int64_t CPU_IN_ADDR = 1;      // model inputs
constexpr int64_t CPU_OUT_ADDR = 2;     // model outputs
constexpr int64_t CPU_COMMON_ADDR = 3;  // every other tensor and scratch block
constexpr int64_t NPU_ADDR = 4;         // the command area: host values embedded behind a command

constexpr int64_t MACLARIN_PARA_LEN = 12;  // coefficient slots of one polynomial segment
constexpr int64_t MACLARIN_SPAN_LEN = 4;   // break points of a polynomial table
constexpr int64_t MAX_INPUT_OPS_NUM = 32;  // input slots of an op-info record
constexpr int64_t LIMITED_CONV2D_COL_BIAS = 65535;     // output height x width of one convolution
constexpr int64_t LIMITED_DOWN_SAMPLE_UNIT_SIZE = 64;  // elements one down-sample step reduces

// Row flags of a matrix multiply: bit 0 set reads the row as zeros (padding), bit 1 set skips it.
constexpr uint8_t BATCH_FLAGS_NORMAL = 0;
constexpr uint8_t BATCH_FLAGS_NORMAL_ZERO = 1;
constexpr uint8_t BATCH_FLAGS_SKIP = 2;
constexpr uint8_t BATCH_FLAGS_SKIP_ZERO = 3;

constexpr int64_t POOL_MAX = 0;
constexpr int64_t POOL_AVG = 1;

// Word of a `zudnn_divscalar` or `zudnn_subscalar` command that holds its scalar (float32
// bits): an MCU routine may patch it at run time.
constexpr int64_t SCALAR_WORD = 4;

// Offsets of every area fit the 28 bits of an address word.
constexpr int64_t AREA_LIMIT = int64_t{1} << 28;
// "[ERROR] generation v100: <area> area exceeds 256 MiB" when `end` lies beyond the limit.
void check_area_end(std::string_view area, int64_t end);
// "[ERROR] <op> has <n> inputs, at most 32": an op-info record has no room for more.
void check_input_ops_num(std::string_view op, int64_t n);

// Values in the hardware float format: `elem_size` bytes each, little-endian.
struct HardValues {
    int64_t elem_size = 2;
    std::vector<uint8_t> bytes;

    int64_t size() const { return static_cast<int64_t>(bytes.size()) / elem_size; }
    bool empty() const { return bytes.empty(); }
    uint32_t at(int64_t i) const;  // element i's bits
    HardValues slice(int64_t begin, int64_t count) const;
    bool operator==(const HardValues&) const = default;
};

// `values` in the hardware float format `format`: binary16 for Fp16, float32 for Fp32.
HardValues float32_to_floattype(std::span<const double> values, Format format);
HardValues float32_to_floattype(std::span<const float> values, Format format);

// The host values an operand carries, seen where they lie: values in the hardware float
// format, or float32 values (a constant's own) that take the image's format as they are
// written into it, so that weights reach the image without a converted copy in between.
// Empty: none. A view: what it sees outlives the builder call, and, once `lasting`, the
// writing of the image it goes into.
class HostValues {
public:
    HostValues() = default;
    HostValues(std::nullptr_t) {}
    // Converted values, or none for a null pointer.
    HostValues(const HardValues* values);
    static HostValues float32(std::span<const float> values);

    explicit operator bool() const { return kind_ != Kind::None; }
    int64_t size() const { return count_; }
    // Bytes per element of converted values; float32 values fit an image of either size.
    bool fits(int64_t float_size) const { return kind_ == Kind::Float32 || elem_size_ == float_size; }
    int64_t elem_size() const { return elem_size_; }
    HostValues slice(int64_t begin, int64_t count) const;
    // The same view, of storage that lives until the image is written (an op's own constant):
    // an image may keep a large block of them as the view and convert it only as it writes out.
    HostValues lasting() const;
    bool is_lasting() const { return lasting_; }
    // The float32 values seen, for float32 values; none for converted ones.
    std::span<const float> float32_values() const {
        return kind_ == Kind::Float32 ? std::span<const float>(floats_, static_cast<size_t>(count_)) : std::span<const float>();
    }
    bool is_float32() const { return kind_ == Kind::Float32; }
    // The values in `format` into `out`, which holds exactly size() of them.
    void write(std::span<uint8_t> out, Format format) const;
    // The values in `format` behind the end of `out`.
    void append_to(std::vector<uint8_t>& out, Format format) const;
    // The values in `format`, given to `sink` in order, a few KB at a time.
    void write_to(Format format, const std::function<void(std::span<const uint8_t>)>& sink) const;

private:
    // The values' bytes in `format`, given to `emit(bytes, n)` a chunk at a time, in order.
    template <typename Emit>
    void emit_bytes(Format format, Emit emit) const;

    enum class Kind { None, Hard, Float32 };
    Kind kind_ = Kind::None;
    const uint8_t* hard_ = nullptr;
    const float* floats_ = nullptr;
    int64_t elem_size_ = 4;
    int64_t count_ = 0;
    bool lasting_ = false;
};

// binary32 encodings -> binary16 encodings, `n` elements; any exponent width but EXP_BITS is a
// "[BUG] ". Returns 0.
CTYPES_INT zudnn_float_32_to_16(const CTYPES_UINT* in, uint16_t* out, CTYPES_INT n, CTYPES_INT exp_bits);

// Records handed to the builders, fields in the order the op classes build them. Offsets are
// bytes in the area of their kind; an offset of -1 means none. Host values travel as a
// pointer, none by default.
struct CmdContent {
    int64_t npu_offs = -1;    // where the builder writes: the end of the command image
    int64_t append = 0;       // 1: link the command at *tail to the first command written
    int32_t* tail = nullptr;  // the op's last-command cell, -1 until it wrote one
};
struct CmdVector {
    int64_t kind = 0;
    int64_t offs = -1;
    int64_t count = 0;
    HostValues values{};
};
struct CmdMatrix {
    int64_t kind = 0;
    int64_t offs = -1;
    int64_t rows = 0;
    int64_t cols = 0;
    HostValues values{};
};
// A tensor by its dimensions; the begin, end and step vectors of a slice go as kind 0, offset 0.
struct CmdTensor {
    int64_t kind = 0;
    int64_t offs = -1;
    std::vector<CTYPES_INT> dims;
    int64_t rank = 0;
    HostValues values{};
};
// Four dimensions; a shorter shape leaves its trailing entries 0.
struct CmdArray4D {
    int64_t kind = 0;
    int64_t offs = -1;
    std::array<CTYPES_INT, 4> dims{};
    HostValues values{};
};
// The plane an output window lies in: its height and width, and the window's top-left corner.
struct CmdBiasInfo {
    int64_t height = 0;
    int64_t width = 0;
    int64_t top = 0;
    int64_t left = 0;
};
// The pads of a pool's input; a maximum ignores them, an average counts only real samples.
struct PoolPads {
    int64_t top = 0;
    int64_t bottom = 0;
    int64_t left = 0;
    int64_t right = 0;
};
// An op-info record, eleven values.
struct CmdCommonOp {
    int64_t index = 0;
    int64_t type_id = 0;
    int64_t input_ops_len = 0;
    std::vector<CTYPES_INT> input_ops_id_para;
    int64_t cpu_offs = -1;
    int64_t shape_len = 0;
    std::vector<CTYPES_INT> shape_para;
    int64_t attr_size = 0;                 // bytes: 4 per private word
    std::vector<CTYPES_UINT> attr_para;  // empty: none
    int64_t npu_offs = -1;
    int64_t cpu_type = 0;
};
struct MaclaurinParaHead {
    int64_t type_id = 0;
    double index = 0.0;
};
// A polynomial table: break points in the hardware float format, three segments of
// MACLARIN_PARA_LEN coefficients, lowest power first. All zero when the image holds the table.
struct MaclaurinPara {
    int64_t type_id = 0;
    double index = 0.0;
    std::array<uint32_t, MACLARIN_SPAN_LEN> span{};
    std::array<float, 3 * MACLARIN_PARA_LEN> p_value{};
    int64_t para_len = 0;
    int64_t reserved = 0;
};

constexpr std::array<CTYPES_INT, MAX_INPUT_OPS_NUM> unset_slots() {
    std::array<CTYPES_INT, MAX_INPUT_OPS_NUM> slots{};
    slots.fill(-1);
    return slots;
}

// Where the record last written lies and which of its input slots are holes (1). Byte offsets
// in the op-info image.
struct VacancyInfo {
    CTYPES_INT op_offset = -1;
    std::array<CTYPES_INT, MAX_INPUT_OPS_NUM> op_input_ops_index{};
    CTYPES_INT op_input_ops_base_offset = -1;
    CTYPES_INT op_attr_offset = -1;
};
// A patch of written records: for input slot i below `op_input_ops_num` whose
// `op_offset_addr` is not -1, the value `op_input_ops_offset` goes there; then `op_attr_size`
// bytes of `op_attr` at `op_attr_offset`.
struct VacancyData {
    CTYPES_INT op_input_ops_num = 0;
    std::array<CTYPES_INT, MAX_INPUT_OPS_NUM> op_offset_addr = unset_slots();
    std::array<CTYPES_INT, MAX_INPUT_OPS_NUM> op_input_ops_offset = unset_slots();
    CTYPES_INT op_attr_offset = -1;
    std::array<CTYPES_INT, MAX_INPUT_OPS_NUM> op_attr{};
    CTYPES_INT op_attr_size = 0;
};

// A firmware load in the command image: where it starts and what it loads (0: the public
// firmware, an op-type id: that type's private firmware).
struct FirmwareLoad {
    int64_t offset = 0;
    int64_t selector = 0;
    bool operator==(const FirmwareLoad&) const = default;
};

class CmdChain;

// The images of one compile. Every builder checks its arguments and writes nothing when it
// refuses them ("[BUG] zudnn_<name>: ..."); the sizes it returns are positive multiples of 4.
class NativeImage {
public:
    // `float_format`: Fp16 (2-byte hardware floats) or Fp32 (4-byte).
    explicit NativeImage(Format float_format);

    Format float_format() const { return float_format_; }
    int64_t float_size() const;

    // Control.
    int64_t zudnn_mcu(int64_t type_id, const CmdContent& content, int64_t flag);
    int64_t zudnn_load_firmware(const CmdContent& content, int64_t selector);
    void zudnn_cmd_update_next_cmd_offset(const int32_t* tail, const int32_t* next);

    // Data movement.
    void zudnn_const(const CmdVector& vector);
    int64_t zudnn_vector_copy(const CmdVector& src, const CmdVector& dst, const CmdContent& content);
    int64_t zudnn_matrix_copy(const CmdMatrix& src, const CmdMatrix& dst, int64_t top, int64_t left,
                              const CmdContent& content);
    int64_t zudnn_slice(const CmdTensor& input, const CmdTensor& output, const CmdTensor& begin, const CmdTensor& end,
                        const CmdTensor& step, const CmdContent& content);
    int64_t zudnn_broadcast(const CmdTensor& src, const CmdTensor& dst, const CmdContent& content);

    // Element-wise.
    int64_t zudnn_add(const CmdVector& a, const CmdVector& b, const CmdVector& out, const CmdContent& content);
    int64_t zudnn_sub(const CmdVector& a, const CmdVector& b, const CmdVector& out, const CmdContent& content);
    int64_t zudnn_mul(const CmdVector& a, const CmdVector& b, const CmdVector& out, const CmdContent& content);
    int64_t zudnn_square(const CmdVector& src, const CmdVector& dst, const CmdContent& content);
    // `factor`: the bits of one hardware float.
    int64_t zudnn_onemultipilier(const CmdVector& src, uint32_t factor, const CmdVector& dst,
                                 const CmdContent& content);
    int64_t zudnn_divscalar(const CmdVector& src, double scalar, const CmdVector& dst, const CmdContent& content);
    int64_t zudnn_subscalar(const CmdVector& src, double scalar, const CmdVector& dst, const CmdContent& content);
    int64_t zudnn_arith_by_conv(const CmdVector& data, const CmdVector& scratch, const std::array<CTYPES_INT, 3>& params,
                                const CmdVector& out, const CmdContent& content);
    int64_t zudnn_maclaurin(const CmdVector& src, const MaclaurinPara& para, const CmdVector& dst, int64_t use_limit,
                            const CmdContent& content);
    // True once this image holds the table of (type id, index).
    bool zudnn_cmd_has_maclaurin_para(const MaclaurinParaHead& head) const;

    // Reductions.
    int64_t zudnn_sumall(const CmdVector& src, const CmdVector& dst, double scale, const CmdContent& content);
    int64_t zudnn_sum(const CmdMatrix& src, const CmdMatrix& dst, const CmdContent& content);
    int64_t zudnn_mean(const CmdMatrix& src, const CmdMatrix& dst, const CmdContent& content);
    int64_t zudnn_max(const CmdMatrix& src, const CmdMatrix& dst, const CmdContent& content);
    int64_t zudnn_min(const CmdMatrix& src, const CmdMatrix& dst, const CmdContent& content);
    int64_t zudnn_one_max(const CmdVector& src, const CmdVector& dst, const CmdContent& content);
    // Down-sample commands `zudnn_one_max` writes for `n` elements: max(1, ceil(log64 n)).
    static int64_t zudnn_get_down_sample_cmd_num(int64_t n);

    // Multiply-accumulate. `batch_flags`: one flag per data row, or none (every row read).
    int64_t zudnn_matmul(const CmdMatrix& data, const CmdMatrix& weight, const CmdMatrix& out,
                         const CmdContent& content, const std::vector<uint8_t>* batch_flags, bool compress);
    int64_t zudnn_matmul_add(const CmdMatrix& data, const CmdMatrix& weight, const CmdMatrix& out,
                             const CmdMatrix& addend, const CmdContent& content,
                             const std::vector<uint8_t>* batch_flags, bool compress);
    int64_t zudnn_conv2d(const CmdArray4D& input, const CmdArray4D& filter, const std::array<CTYPES_INT, 4>& strides,
                         const CmdArray4D& output, const CmdContent& content);
    int64_t zudnn_depthwise_conv2d(const CmdArray4D& input, const CmdArray4D& filter,
                                   const std::array<CTYPES_INT, 4>& strides, const CmdArray4D& output,
                                   const CmdContent& content);
    int64_t zudnn_conv2d_add(const CmdArray4D& input, const CmdArray4D& filter,
                             const std::array<CTYPES_INT, 4>& strides, const CmdArray4D& addend,
                             const CmdArray4D& output, const CmdContent& content);
    int64_t zudnn_depthwise_conv2d_add(const CmdArray4D& input, const CmdArray4D& filter,
                                       const std::array<CTYPES_INT, 4>& strides, const CmdArray4D& addend,
                                       const CmdArray4D& output, const CmdContent& content);
    int64_t zudnn_pool(const CmdArray4D& input, const std::array<CTYPES_INT, 4>& ksize,
                       const std::array<CTYPES_INT, 4>& strides, const CmdArray4D& output, int64_t pool_type,
                       const CmdBiasInfo& bias_info, const CmdContent& content, const PoolPads& pads);

    // Op-info records.
    void zudnn_writeop(const CmdCommonOp& op);
    void zudnn_cmd_get_vacancy_info(VacancyInfo& info) const;
    void zudnn_cmd_fill_vacancy_data(const VacancyData& data);

    // The command image as words, a copy for readers; its bytes, gathered for readers where
    // blocks are kept as views (below).
    std::vector<uint32_t> command_image() const;
    std::span<const uint8_t> command_bytes() const;
    int64_t command_size() const { return static_cast<int64_t>(cmd_.size()) + kept_bytes_; }
    // A block of lasting host values of at least this many bytes is kept as the view and
    // converted only as the image is written out: the converted weights then never occupy
    // memory of their own, which in a fresh process costs a page fault per 4 KB.
    static constexpr int64_t KEPT_BLOCK_BYTES = 4096;
    // Room for `bytes` of command image in all, taken once: growing it a chain at a time would
    // copy it, into fresh pages, at each growth. The first `resident` bytes of the room are
    // made resident at once, so give what the chains will write into it.
    void reserve_commands(int64_t bytes, int64_t resident);
    // Hands the command image over as pieces, the kept blocks converted as they are written,
    // leaving this image without commands. The views they hold must last until then.
    kit::drivecontract::BlockImage take_commands();
    const std::vector<uint8_t>& data_image() const { return data_; }
    const std::vector<uint32_t>& op_info_image() const { return op_info_; }
    const std::vector<FirmwareLoad>& firmware_list() const { return firmware_; }

private:
    friend class CmdChain;

    // Where a record's input slots and private words lie, in bytes of the op-info image.
    struct RecordSpan {
        int64_t length = 0;            // bytes
        int64_t slots = 0;             // first input slot
        std::vector<bool> holes;       // per input slot
        int64_t attr_begin = 0;
        int64_t attr_end = 0;
    };

    bool is_command_start(int64_t offset) const;
    const RecordSpan* record_at(int64_t offset) const;

    // Command word `index` <- `value`.
    void set_cmd_word(size_t index, uint32_t value);
    // Keeps `values`, `bytes` of the image with their padding, as a view at the image's end
    // when they last and are large enough; false when they go into the bytes at once.
    bool keep_block(const HostValues& values, int64_t bytes);
    // The image as pieces: `own` (this image's bytes) around the kept blocks.
    kit::drivecontract::BlockImage pieces(std::shared_ptr<const std::vector<uint8_t>> own) const;

    // A block of the image kept as a view: at image offset `at`, behind `own_at` of the bytes.
    struct KeptBlock {
        int64_t at = 0;
        int64_t own_at = 0;
        int64_t bytes = 0;
        HostValues values;
    };

    Format float_format_;
    // Bytes, as the output takes them, but for the kept blocks between them: the image is
    // handed over without a copy.
    std::vector<uint8_t> cmd_;
    std::vector<KeptBlock> kept_;  // ascending
    int64_t kept_bytes_ = 0;
    mutable std::vector<uint8_t> gathered_;  // command_bytes with kept blocks, while current
    mutable bool gathered_current_ = false;
    std::vector<int64_t> cmd_starts_;  // byte offsets, ascending
    std::vector<uint8_t> data_;
    std::map<int64_t, int64_t> const_ranges_;  // begin -> end, bytes of the data image
    std::vector<uint32_t> op_info_;
    std::map<int64_t, RecordSpan> records_;            // by byte offset
    std::unordered_map<int64_t, int64_t> record_of_;   // op index -> offset of its latest record
    int64_t last_record_ = -1;
    std::vector<FirmwareLoad> firmware_;
    // (type id, index) -> byte offset of the embedded table and the table itself
    std::map<std::pair<int64_t, double>, std::pair<int64_t, MaclaurinPara>> maclaurin_tables_;
};

// One command of a command image, read back.
struct DecodedCmd {
    int64_t offset = 0;  // bytes
    std::string_view name;
    std::vector<std::pair<std::string, uint32_t>> fields;  // the fixed words, in table order
    std::vector<uint32_t> extra;                           // words after the fixed ones
    std::vector<uint32_t> block;                           // the embedded block behind it

    // The value of field `name`; a "[BUG] " when the command has none.
    uint32_t field(std::string_view name) const;
};
std::vector<DecodedCmd> decode_commands(std::span<const uint32_t> image);

// One op-info record, read back.
struct DecodedOpInfo {
    int64_t offset = 0;  // bytes
    int64_t index = 0;
    int64_t type_id = 0;
    int64_t cpu_type = 0;
    int32_t cpu_offs = -1;
    int32_t npu_offs = -1;
    std::vector<int32_t> input_ids;
    std::vector<uint32_t> input_offsets;  // 0xFFFFFFFF: a hole
    std::vector<int32_t> shape;
    std::vector<uint32_t> attrs;
};
std::vector<DecodedOpInfo> decode_op_info(std::span<const uint32_t> image);

}  // namespace velkor::v100::nativebridge
