// A reference interpreter of the NPU command stream, for tests: it walks a compiled command
// image from its first command along the chain and executes every command on host buffers laid
// out as the container's record says, so that what a compile produces can be compared with what
// the model computes.
//
// Meanings it gives the fields:
// - An op-unit operand in an integer format is read as code x its scale field and written as the
//   real result x its scale field, rounded to nearest even and saturated; a float16 or float32
//   side holds the value itself and its scale field is not applied.
// - A MAC command (fc, conv2d, ds_conv2d) accumulates data codes times weight codes (an int8
//   weight taken x 256 when the command accumulates in 16 bits) and requantises with
//   out = acc x (scale_a_q + 1) / 2^(2q - 1 - k) + bias x scale_b_q / 2^(q - 1 - bias_k),
//   q 16 when the data or the output is int16, else 8; the weight image is read in MAC-block
//   order, its tile units taken from the command's own tile fields.
// - An MCU command runs its firmware type on half-precision data.
// Anything it cannot execute (an unknown command type, processing type or mode, an address outside
// every region, a write to a read-only region, a read of a byte no command or input has written,
// a tile that reads past itself, an output element that no tile writes) throws
// InterpreterFault: a test never passes on a command it did not understand.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/container.h"
#include "velkor/v180/numkit.h"

namespace velkor::testing {

struct InterpreterFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The regions of the NPU's memory by the top nibble of a relative address.
class NpuMemory {
public:
    NpuMemory() = default;
    // DATA, DATA_IN and DATA_OUT of the record's sizes, undefined; WEIGHT, WEIGHT_CACHE and MCU
    // holding their images; CMD holding the command image.
    explicit NpuMemory(const Container& c);

    // A writable region of `size` undefined bytes at `base` (a region base address).
    void add_region(uint32_t base, size_t size);
    // A region holding `bytes`, all defined.
    void add_region(uint32_t base, std::vector<uint8_t> bytes, bool writable);

    // Reads and writes `count` bytes; InterpreterFault on a bad address, an undefined byte or a
    // read-only region.
    void read(uint32_t addr, void* out, size_t count) const;
    void write(uint32_t addr, const void* in, size_t count);
    // Whether every one of `count` bytes at `addr` has been written.
    bool defined(uint32_t addr, size_t count) const;

private:
    struct Region {
        bool present = false;
        bool writable = false;
        std::vector<uint8_t> bytes;
        std::vector<bool> defined;
    };
    const Region& region(uint32_t addr, size_t count) const;
    Region regions_[16];
};

// How many commands of each kind ("op/copy", "fc", "mcu", ...) a run executed.
using KindCounts = std::map<std::string, int64_t>;

// Executes the command image `cmd` from its first word to the chain's end marker. Every word of
// the image must belong to a command the chain reaches.
KindCounts execute(NpuMemory& memory, std::span<const uint32_t> cmd);

// Boundary formats of a run: inputs arrive as float16 unless listed as float32, outputs leave as
// float32 unless listed as float16 (FP32_IN_OPS, FP16_OUT_OPS by name).
struct BoundaryFormats {
    std::set<std::string> fp32_inputs;
    std::set<std::string> fp16_outputs;
};

struct Run {
    std::vector<std::vector<double>> outputs;  // in the record's order, row-major
    KindCounts kinds;
};

// Feeds `inputs` (one per input of the record, in its order) to a fresh memory of `c`, executes
// its commands and reads the outputs back.
Run run_container(const Container& c, const std::vector<std::vector<double>>& inputs,
                  const BoundaryFormats& formats = {});

// Element codecs the interpreter stores and loads with (float16 through numkit).
uint16_t to_half(double value);
double from_half(uint16_t bits);

// Elements of `format` from `addr` on: integer codes (rounded to nearest even and saturated on
// the way in), or the values of float elements.
void store_elements(NpuMemory& memory, uint32_t addr, v180::numkit::Format format, std::span<const double> values);
std::vector<double> load_elements(const NpuMemory& memory, uint32_t addr, v180::numkit::Format format, int64_t count);

}  // namespace velkor::testing
