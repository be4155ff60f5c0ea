// Inside the v100 executor (support/v100_executor.h): its areas, its live command image and
// op-info records, and the commands and MCU routines it executes. Only the executor's own files
// include it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/v100_executor.h"
#include "velkor/v100/nativebridge.h"

namespace velkor::testing {

namespace v100exec {

namespace nb = ::velkor::v100::nativebridge;

[[noreturn]] void fault(const std::string& message);

// An operand of a command: where it lies and how many hardware floats it holds.
struct Operand {
    int64_t kind = 0;
    int64_t offs = 0;
    int64_t count = 0;
};

// `values` of dims `src` spread to dims `dst`, aligned from the last, an axis of 1 repeated.
std::vector<float> broadcast_values(const std::vector<float>& values, const std::vector<int64_t>& src,
                                    const std::vector<int64_t>& dst);

// The slice of `values` (dims `in`) into dims `out`: element o reads begin[k] + o[k] x step[k]
// along each of the first begin.size() axes, o[k] along the others.
std::vector<float> slice_values(const std::vector<float>& values, const std::vector<int64_t>& in,
                                const std::vector<int64_t>& out, const std::vector<int64_t>& begin,
                                const std::vector<int64_t>& step);

}  // namespace v100exec

struct V100Executor::Machine {
    using Operand = v100exec::Operand;
    using DecodedCmd = v100exec::nb::DecodedCmd;
    using Record = v100exec::nb::DecodedOpInfo;

    Machine(const V100Image& image, V100Options options);

    // ---- Areas ----
    std::vector<float> load(int64_t kind, int64_t offs, int64_t count) const;
    std::vector<float> load(const Operand& operand) const { return load(operand.kind, operand.offs, operand.count); }
    // Rounds each value to the hardware float.
    void store(int64_t kind, int64_t offs, std::span<const float> values);
    void store(const Operand& operand, std::span<const float> values);
    // The bytes [offs, offs + bytes) of a plane whose window a command writes: what nothing has
    // written of them yet is the zero the area held at load.
    void keep_load_zero(int64_t kind, int64_t offs, int64_t bytes);
    int64_t float_size() const { return float_size_; }

    // ---- Commands ----
    const DecodedCmd& command_at(int64_t offset) const;
    // The offset of the command right behind the one at `offset` in the image.
    int64_t command_behind(int64_t offset) const;
    // Rewrites the next field of the command at `offset`, as an MCU routine re-points it.
    void set_next(int64_t offset, int64_t next);
    // Rewrites the word at byte `at` of the command image, which must lie in a command's words.
    void patch_word(int64_t at, uint32_t value);
    // The operand `name` of a command: its address word and its count ("<name>_count"), rows
    // x columns ("<name>_rows", "<name>_cols") or the given count.
    static Operand vector_operand(const DecodedCmd& cmd, std::string_view name);
    static Operand matrix_operand(const DecodedCmd& cmd, std::string_view name);
    static Operand address_operand(const DecodedCmd& cmd, std::string_view name, int64_t count);

    // ---- Records ----
    const Record& record_at(int64_t offset) const;
    // The record of the op whose commands hold the command at `offset`.
    const Record& owner_of(int64_t offset) const;
    // The records that take `record` as an input.
    std::vector<const Record*> consumers_of(const Record& record) const;
    // Input `i` of `record`; a hole is a fault.
    const Record& input_of(const Record& record, size_t i) const;
    // The block a record names: its kind, offset and element count.
    static Operand block_of(const Record& record);

    // ---- Execution ----
    void run();
    // One command; the offset the chain goes on at.
    int64_t execute(const DecodedCmd& cmd);
    // The MCU routine of the command's type id; the next offset when it decides one.
    std::optional<int64_t> run_mcu(const DecodedCmd& cmd);

    // NPU commands, one function each (v100_executor.cpp).
    void vector_copy(const DecodedCmd& cmd);
    void matrix_copy(const DecodedCmd& cmd);
    void slice(const DecodedCmd& cmd);
    void broadcast(const DecodedCmd& cmd);
    void elementwise(const DecodedCmd& cmd);
    void square(const DecodedCmd& cmd);
    void scalar_step(const DecodedCmd& cmd);
    void arith_by_conv(const DecodedCmd& cmd);
    void maclaurin(const DecodedCmd& cmd);
    void sumall(const DecodedCmd& cmd);
    void block_reduce(const DecodedCmd& cmd);
    void down_sample_max(const DecodedCmd& cmd);
    void matmul(const DecodedCmd& cmd);
    void convolution(const DecodedCmd& cmd);
    void pool(const DecodedCmd& cmd);

    int64_t float_size_;
    V100Options options_;
    struct Area {
        const char* name = "";
        std::vector<uint8_t> bytes;
        std::vector<bool> defined;
    };
    Area areas_[3];  // CPU_IN, CPU_OUT, CPU_COMMON; the command area is `cmd_`
    // The input, output or common area holding [offs, offs + bytes); a fault naming `what` (the
    // bytes' role) otherwise.
    const Area& cpu_area(int64_t kind, int64_t offs, int64_t bytes, const std::string& what) const;
    Area& cpu_area(int64_t kind, int64_t offs, int64_t bytes, const std::string& what);
    std::vector<uint32_t> cmd_;  // the live command image
    std::vector<DecodedCmd> cmds_;
    std::map<int64_t, size_t> cmd_index_;  // command offset -> position in cmds_
    std::vector<std::pair<int64_t, int64_t>> blocks_;  // embedded blocks, [begin, end) bytes
    std::vector<Record> records_;
    std::map<int64_t, size_t> record_index_;     // record offset -> position
    std::map<int64_t, size_t> first_commands_;   // first command -> record position
    V100Kinds kinds_;
};

}  // namespace velkor::testing
