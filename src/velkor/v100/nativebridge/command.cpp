// The command kinds, the writer of one command and of one builder call's chain, and the
// decoder of a command image.
#include "command.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velkor/common/checked.h"
#include "velkor/common/error.h"
#include "velkor/common/heap.h"

namespace velkor::v100::nativebridge {

namespace bitloom = v180::bitloom;

namespace {

// In the order of CmdKind. Opcodes group by family: control, movement, element-wise,
// reduction, multiply-accumulate.
const CmdKindRow CMD_KINDS[] = {
    {CmdKind::Mcu, "mcu", 0x01, MCU_CMD_LIST},
    {CmdKind::LoadFirmware, "load_firmware", 0x02, LOAD_FIRMWARE_CMD_LIST},
    {CmdKind::VectorCopy, "vector_copy", 0x10, TWO_VECTOR_CMD_LIST},
    {CmdKind::MatrixCopy, "matrix_copy", 0x11, MATRIX_COPY_CMD_LIST},
    {CmdKind::Slice, "slice", 0x12, SLICE_CMD_LIST},
    {CmdKind::Broadcast, "broadcast", 0x13, BROADCAST_CMD_LIST},
    {CmdKind::Add, "add", 0x20, THREE_VECTOR_CMD_LIST},
    {CmdKind::Sub, "sub", 0x21, THREE_VECTOR_CMD_LIST},
    {CmdKind::Mul, "mul", 0x22, THREE_VECTOR_CMD_LIST},
    {CmdKind::Square, "square", 0x23, TWO_VECTOR_CMD_LIST},
    {CmdKind::OneMultiplier, "onemultipilier", 0x24, SCALAR_CMD_LIST},
    {CmdKind::DivScalar, "divscalar", 0x25, SCALAR_CMD_LIST},
    {CmdKind::SubScalar, "subscalar", 0x26, SCALAR_CMD_LIST},
    {CmdKind::ArithByConv, "arith_by_conv", 0x27, ARITH_BY_CONV_CMD_LIST},
    {CmdKind::Maclaurin, "maclaurin", 0x28, MACLAURIN_CMD_LIST},
    {CmdKind::SumAll, "sumall", 0x30, SUMALL_CMD_LIST},
    {CmdKind::Sum, "sum", 0x31, BLOCK_REDUCE_CMD_LIST},
    {CmdKind::Mean, "mean", 0x32, BLOCK_REDUCE_CMD_LIST},
    {CmdKind::Max, "max", 0x33, BLOCK_REDUCE_CMD_LIST},
    {CmdKind::Min, "min", 0x34, BLOCK_REDUCE_CMD_LIST},
    {CmdKind::DownSampleMax, "down_sample_max", 0x35, DOWN_SAMPLE_CMD_LIST},
    {CmdKind::MatMul, "matmul", 0x40, MATMUL_CMD_LIST},
    {CmdKind::MatMulAdd, "matmul_add", 0x41, MATMUL_ADD_CMD_LIST},
    {CmdKind::Conv2D, "conv2d", 0x42, CONV_CMD_LIST},
    {CmdKind::DepthwiseConv2D, "depthwise_conv2d", 0x43, CONV_CMD_LIST},
    {CmdKind::Conv2DAdd, "conv2d_add", 0x44, CONV_ADD_CMD_LIST},
    {CmdKind::DepthwiseConv2DAdd, "depthwise_conv2d_add", 0x45, CONV_ADD_CMD_LIST},
    {CmdKind::Pool, "pool", 0x46, POOL_CMD_LIST},
};

const CmdKindRow* row_of_opcode(uint32_t opcode) {
    for (const CmdKindRow& row : CMD_KINDS)
        if (row.opcode == opcode) return &row;
    return nullptr;
}

size_t fixed_words_of(const FieldTable& fields) {
    int last = 0;
    for (const auto& [name, field] : fields) last = std::max(last, field.word);
    return static_cast<size_t>(last) + 1;
}

constexpr uint32_t CHAIN_END = 0xFFFFFFFF;

// The name of an operand's field ("in" and "_kind" give "in_kind"), made for every command.
std::string operand_field(std::string_view operand, std::string_view suffix) {
    std::string name;
    name.reserve(operand.size() + suffix.size());
    return name.append(operand).append(suffix);
}

// The suffixes of the four dimensions' fields ("input" gives "input_d0" to "input_d3").
constexpr std::string_view kDimSuffixes[] = {"_d0", "_d1", "_d2", "_d3"};

}  // namespace

FieldPart word_field(std::string_view name, int word) { return {{std::string(name), {word, 31, 0}}}; }

FieldPart address_fields(std::string_view name, int word) {
    return {{operand_field(name, "_kind"), {word, 31, 28}}, {operand_field(name, "_offs"), {word, 27, 0}}};
}

FieldPart vector_fields(std::string_view name, int word) {
    FieldPart part = address_fields(name, word);
    part.push_back({operand_field(name, "_count"), {word + 1, 31, 0}});
    return part;
}

FieldPart matrix_fields(std::string_view name, int word) {
    FieldPart part = address_fields(name, word);
    part.push_back({operand_field(name, "_rows"), {word + 1, 31, 0}});
    part.push_back({operand_field(name, "_cols"), {word + 2, 31, 0}});
    return part;
}

FieldPart four_fields(std::string_view name, int word) {
    FieldPart part;
    for (int i = 0; i < 4; ++i) part.push_back({operand_field(name, kDimSuffixes[i]), {word + i, 31, 0}});
    return part;
}

FieldPart array4d_fields(std::string_view name, int word) {
    FieldPart part = address_fields(name, word);
    const FieldPart dims = four_fields(name, word + 1);
    part.insert(part.end(), dims.begin(), dims.end());
    return part;
}

FieldTable cmd_fields(std::initializer_list<FieldPart> parts) {
    FieldPart fields = {{"opcode", {0, 7, 0}}, {"length", {0, 31, 8}}, {"next_cmd_offs", {1, 31, 0}}};
    for (const FieldPart& part : parts) fields.insert(fields.end(), part.begin(), part.end());
    return FieldTable(std::move(fields));
}

const CmdKindRow& cmd_kind_row(CmdKind kind) {
    const CmdKindRow& row = CMD_KINDS[static_cast<size_t>(kind)];
    if (row.kind != kind) bug("command kind {} out of order in the kind table", static_cast<int>(kind));
    return row;
}

int64_t array4d_count(std::string_view builder, std::string_view name, const std::array<CTYPES_INT, 4>& dims) {
    int64_t count = 1;
    size_t used = 0;
    while (used < dims.size() && dims[used] > 0) count = mul_or_fail(count, dims[used++], name);
    if (used == 0 || std::any_of(dims.begin() + static_cast<std::ptrdiff_t>(used), dims.end(),
                                 [](CTYPES_INT d) { return d != 0; }))
        bug("{}: {} dims [{}] are not a shape", builder, name, fmt::join(dims, ", "));
    return count;
}

Command::Command(std::string_view builder, CmdKind kind, int64_t offset, Format float_format, size_t extra_words)
    : builder_(builder), row_(cmd_kind_row(kind)), offset_(offset), float_format_(float_format),
      float_size_(v180::numkit::format_row(float_format).bytes),
      fixed_words_(fixed_words_of(row_.fields())), words_(fixed_words_ + extra_words, 0) {
    set("opcode", row_.opcode);
}

void Command::set(std::string_view field, int64_t value) {
    const bitloom::Field* f = row_.fields().find(field);
    if (!f) bug("{}: a {} command has no field {}", builder_, row_.name, field);
    if (value < 0 || value > f->max())
        bug("{}: {} = {} does not fit bits {}..{}", builder_, field, value, f->end_bit, f->begin_bit);
    bitloom::pack_field({field, *f}, value, words_);
}

void Command::set_extra(size_t i, int64_t value) {
    if (value < INT32_MIN || value > INT32_MAX) bug("{}: variable word {} = {} does not fit 32 bits", builder_, i, value);
    words_.at(fixed_words_ + i) = static_cast<uint32_t>(static_cast<int32_t>(value));
}

Command::Block& Command::add_block(size_t word_count) {
    block_words_ += word_count;
    check_area_end("NPU", offset_ + size());
    Block& block = blocks_.emplace_back();
    block.word_count = word_count;
    return block;
}

int64_t Command::embed(std::span<const uint8_t> bytes) {
    const int64_t at = offset_ + size();
    Block& block = add_block((bytes.size() + 3) / 4);
    block.words.resize(block.word_count, 0);
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<uint8_t*>(block.words.data()));
    return at;
}

int64_t Command::embed(const HostValues& values) {
    const int64_t at = offset_ + size();
    add_block((static_cast<size_t>(values.size() * float_size_) + 3) / 4).values = values;
    return at;
}

void Command::address(std::string_view name, const Operand& operand, bool output) {
    if (operand.count <= 0) bug("{}: {} count {}", builder_, name, operand.count);
    const auto [kind, offs, count, values] = operand;
    int64_t placed = offs;
    if (kind == NPU_ADDR) {
        if (output) bug("{}: {} is written, it cannot be of kind NPU_ADDR", builder_, name);
        if (!row_.fields().find("block_words"))
            bug("{}: {} of kind NPU_ADDR, but {} commands carry no host values", builder_, name, row_.name);
        if (offs != -1) bug("{}: {} of kind NPU_ADDR at offset {}, host values take -1", builder_, name, offs);
        if (!values) bug("{}: {} of kind NPU_ADDR without host values", builder_, name);
        if (!values.fits(float_size_))
            bug("{}: {} holds {}-byte values, the image's floats have {} bytes", builder_, name, values.elem_size(),
                float_size_);
        if (values.size() != count)
            bug("{}: {} count {} disagrees with its {} values", builder_, name, count, values.size());
        placed = embed(values);
    } else if (kind == CPU_IN_ADDR || kind == CPU_OUT_ADDR || kind == CPU_COMMON_ADDR) {
        if (offs < 0) bug("{}: {} of kind {} at offset {}", builder_, name, kind, offs);
        if (offs >= AREA_LIMIT) bug("{}: {} offset 0x{:x} does not fit 28 bits", builder_, name, offs);
        if (values) bug("{}: {} of kind {} carries host values", builder_, name, kind);
    } else {
        bug("{}: {} has address kind {}", builder_, name, kind);
    }
    set(operand_field(name, "_kind"), kind);
    set(operand_field(name, "_offs"), placed);
}

void Command::dims(std::string_view name, const std::array<CTYPES_INT, 4>& dims) {
    for (size_t i = 0; i < dims.size(); ++i) set(operand_field(name, kDimSuffixes[i]), dims[i]);
}

void Command::read(std::string_view name, const CmdVector& vector) {
    address(name, {vector.kind, vector.offs, vector.count, vector.values}, false);
    set(operand_field(name, "_count"), vector.count);
}

void Command::write(std::string_view name, const CmdVector& vector) {
    address(name, {vector.kind, vector.offs, vector.count, vector.values}, true);
    set(operand_field(name, "_count"), vector.count);
}

namespace {
int64_t matrix_count(std::string_view builder, std::string_view name, const CmdMatrix& matrix) {
    if (matrix.rows <= 0 || matrix.cols <= 0) bug("{}: {} of {} x {}", builder, name, matrix.rows, matrix.cols);
    return mul_or_fail(matrix.rows, matrix.cols, name);
}
}  // namespace

void Command::read(std::string_view name, const CmdMatrix& matrix) {
    address(name, {matrix.kind, matrix.offs, matrix_count(builder_, name, matrix), matrix.values}, false);
    set(operand_field(name, "_rows"), matrix.rows);
    set(operand_field(name, "_cols"), matrix.cols);
}

void Command::write(std::string_view name, const CmdMatrix& matrix) {
    address(name, {matrix.kind, matrix.offs, matrix_count(builder_, name, matrix), matrix.values}, true);
    set(operand_field(name, "_rows"), matrix.rows);
    set(operand_field(name, "_cols"), matrix.cols);
}

void Command::read(std::string_view name, const CmdArray4D& array) {
    address(name, {array.kind, array.offs, array4d_count(builder_, name, array.dims), array.values}, false);
    dims(name, array.dims);
}

void Command::write(std::string_view name, const CmdArray4D& array) {
    address(name, {array.kind, array.offs, array4d_count(builder_, name, array.dims), array.values}, true);
    dims(name, array.dims);
}

void Command::tensor_address(std::string_view name, const CmdTensor& tensor, bool output) {
    if (tensor.rank != static_cast<int64_t>(tensor.dims.size()))
        bug("{}: {} rank {} with {} dims", builder_, name, tensor.rank, tensor.dims.size());
    int64_t count = 1;
    for (CTYPES_INT d : tensor.dims) {
        if (d <= 0) bug("{}: {} dims [{}]", builder_, name, fmt::join(tensor.dims, ", "));
        count = mul_or_fail(count, d, name);
    }
    address(name, {tensor.kind, tensor.offs, count, tensor.values}, output);
}

void Command::finish(int64_t next) {
    set("length", static_cast<int64_t>(words_.size()));
    if (row_.fields().find("block_words")) set("block_words", static_cast<int64_t>(block_words_));
    set("next_cmd_offs", next);
}

namespace {
void append_words(std::vector<uint8_t>& image, const std::vector<uint32_t>& words) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(words.data());
    image.insert(image.end(), bytes, bytes + words.size() * 4);
}
}  // namespace

void Command::append_to(std::vector<uint8_t>& image,
                        const std::function<bool(const HostValues&, int64_t)>& keep) const {
    append_words(image, words_);
    for (const Block& block : blocks_) {
        if (!block.values) {
            append_words(image, block.words);
            continue;
        }
        if (static_cast<size_t>(block.values.size() * float_size_) > block.word_count * 4)
            bug("{}: {} values overrun a block of {} words", builder_, block.values.size(), block.word_count);
        if (keep(block.values, static_cast<int64_t>(block.word_count * 4))) continue;
        // Appended, not written over zeros: only the last word's bytes past the values are 0.
        const size_t end = image.size() + block.word_count * 4;
        block.values.append_to(image, float_format_);
        image.resize(end, 0);
    }
}

CmdChain::CmdChain(NativeImage& image, std::string_view builder, const CmdContent& content)
    : image_(image), builder_(builder), content_(content) {
    if (!content.tail) bug("{}: no last-command cell", builder);
    const int64_t end = image.command_size();
    if (content.npu_offs != end)
        bug("{}: writes at NPU offset {}, but the command image ends at {}", builder, content.npu_offs, end);
    if (content.append != 0 && content.append != 1) bug("{}: append flag {}", builder, content.append);
    if (content.append && *content.tail != -1 && !image.is_command_start(*content.tail))
        bug("{}: tail {} names no command", builder, *content.tail);
}

Command& CmdChain::add(CmdKind kind, size_t extra_words) {
    const int64_t at = cmds_.empty() ? content_.npu_offs : cmds_.back().offset() + cmds_.back().size();
    return cmds_.emplace_back(builder_, kind, at, image_.float_format(), extra_words);
}

int64_t CmdChain::write() {
    if (cmds_.empty()) bug("{}: no command to write", builder_);
    const int64_t end = cmds_.back().offset() + cmds_.back().size();
    check_area_end("NPU", end);
    for (size_t i = 0; i < cmds_.size(); ++i) cmds_[i].finish(i + 1 < cmds_.size() ? cmds_[i + 1].offset() : CHAIN_END);
    // One growth of the image for the whole chain, at least doubling it as appending would;
    // a kept block takes no room.
    std::vector<uint8_t>& bytes = image_.cmd_;
    const auto needed = static_cast<size_t>(end - image_.kept_bytes_);
    if (needed > bytes.capacity()) bytes.reserve(std::max(needed, 2 * bytes.capacity()));
    // Nothing below can fail: the image changes only now.
    const auto keep = [this](const HostValues& values, int64_t size) { return image_.keep_block(values, size); };
    image_.gathered_current_ = false;
    for (const Command& cmd : cmds_) {
        image_.cmd_starts_.push_back(cmd.offset());
        cmd.append_to(image_.cmd_, keep);
    }
    int32_t& tail = *content_.tail;
    if (content_.append && tail != -1) image_.set_cmd_word(static_cast<size_t>(tail) / 4 + 1, static_cast<uint32_t>(content_.npu_offs));
    tail = static_cast<int32_t>(cmds_.back().offset());
    return end - content_.npu_offs;
}

std::vector<uint32_t> NativeImage::command_image() const {
    const std::span<const uint8_t> bytes = command_bytes();
    std::vector<uint32_t> words(bytes.size() / 4);
    // An image without commands has no storage to copy from, and memcpy may not be given none.
    if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

std::span<const uint8_t> NativeImage::command_bytes() const {
    if (kept_.empty()) return cmd_;
    if (!gathered_current_) {
        gathered_.clear();
        gathered_.reserve(static_cast<size_t>(command_size()));
        // The bytes are this image's own: the pieces see them without owning them.
        pieces(std::shared_ptr<const std::vector<uint8_t>>(std::shared_ptr<void>(), &cmd_))
            .write(size_t{64} << 10, [this](std::span<const uint8_t> bytes) {
                gathered_.insert(gathered_.end(), bytes.begin(), bytes.end());
            });
        gathered_current_ = true;
    }
    return gathered_;
}

void NativeImage::reserve_commands(int64_t bytes, int64_t resident) {
    if (bytes <= 0) return;
    cmd_.reserve(static_cast<size_t>(std::min(bytes, AREA_LIMIT)));
    // The room is written nearly whole, and in a fresh process every page of it would fault on
    // its first write: faulted in one call, they cost about half as much.
    const auto room = static_cast<int64_t>(cmd_.capacity() - cmd_.size());
    fault_in(cmd_.data() + cmd_.size(), static_cast<size_t>(std::clamp<int64_t>(resident, 0, room)));
}

bool NativeImage::keep_block(const HostValues& values, int64_t bytes) {
    if (!values.is_lasting() || bytes < KEPT_BLOCK_BYTES) return false;
    kept_.push_back({command_size(), static_cast<int64_t>(cmd_.size()), bytes, values});
    kept_bytes_ += bytes;
    return true;
}

kit::drivecontract::BlockImage NativeImage::pieces(std::shared_ptr<const std::vector<uint8_t>> own) const {
    using kit::drivecontract::BlockImage;
    BlockImage image;
    const auto add_own = [&](int64_t from, int64_t to) {
        image.add(static_cast<size_t>(to - from), [own, from, to](const BlockImage::Sink& sink) {
            sink(std::span<const uint8_t>(*own).subspan(static_cast<size_t>(from), static_cast<size_t>(to - from)));
        });
    };
    int64_t from = 0;
    for (const KeptBlock& block : kept_) {
        add_own(from, block.own_at);
        from = block.own_at;
        const int64_t pad = block.bytes - block.values.size() * float_size();
        image.add(static_cast<size_t>(block.bytes),
                  [values = block.values, format = float_format_, pad](const BlockImage::Sink& sink) {
                      values.write_to(format, sink);
                      // The last word's bytes past the values.
                      static constexpr uint8_t kZeros[4] = {};
                      if (pad > 0) sink({kZeros, static_cast<size_t>(pad)});
                  });
    }
    add_own(from, static_cast<int64_t>(own->size()));
    return image;
}

kit::drivecontract::BlockImage NativeImage::take_commands() {
    auto image = pieces(std::make_shared<const std::vector<uint8_t>>(std::exchange(cmd_, {})));
    cmd_starts_.clear();
    kept_.clear();
    kept_bytes_ = 0;
    gathered_.clear();
    gathered_current_ = false;
    return image;
}

void NativeImage::set_cmd_word(size_t index, uint32_t value) {
    // Kept blocks hold values, never a command's words: the word lies behind those before it.
    const auto at = static_cast<int64_t>(4 * index);
    const auto after = std::upper_bound(kept_.begin(), kept_.end(), at,
                                        [](int64_t offset, const KeptBlock& block) { return offset < block.at; });
    int64_t own = at;
    if (after != kept_.begin()) {
        const KeptBlock& block = *std::prev(after);
        if (at < block.at + block.bytes) bug("command word {} lies in a block of host values", index);
        own = block.own_at + (at - block.at - block.bytes);
    }
    std::memcpy(cmd_.data() + own, &value, 4);
    gathered_current_ = false;
}

bool NativeImage::is_command_start(int64_t offset) const {
    return std::binary_search(cmd_starts_.begin(), cmd_starts_.end(), offset);
}

uint32_t DecodedCmd::field(std::string_view name) const {
    for (const auto& [field_name, value] : fields)
        if (field_name == name) return value;
    bug("a {} command has no field {}", this->name, name);
}

std::vector<DecodedCmd> decode_commands(std::span<const uint32_t> image) {
    std::vector<DecodedCmd> cmds;
    size_t pos = 0;
    while (pos < image.size()) {
        const uint32_t opcode = image[pos] & 0xFF;
        const size_t length = image[pos] >> 8;
        const CmdKindRow* row = row_of_opcode(opcode);
        if (!row) bug("decode_commands: word {} holds opcode 0x{:x}, no command has it", pos, opcode);
        const size_t fixed = fixed_words_of(row->fields());
        if (length < fixed || pos + length > image.size())
            bug("decode_commands: {} command at word {} of {} words", row->name, pos, length);
        DecodedCmd cmd;
        cmd.offset = static_cast<int64_t>(pos) * 4;
        cmd.name = row->name;
        const auto words = image.subspan(pos, length);
        cmd.fields = bitloom::decode_cmd(row->fields(), words);
        cmd.extra.assign(words.begin() + static_cast<std::ptrdiff_t>(fixed), words.end());
        const size_t block = row->fields().find("block_words") ? cmd.field("block_words") : 0;
        if (pos + length + block > image.size())
            bug("decode_commands: {} command at word {} has a block of {} words past the end", row->name, pos, block);
        const auto block_words = image.subspan(pos + length, block);
        cmd.block.assign(block_words.begin(), block_words.end());
        pos += length + block;
        cmds.push_back(std::move(cmd));
    }
    return cmds;
}

}  // namespace velkor::v100::nativebridge
