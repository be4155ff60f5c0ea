// An executor of generation-v100 images, for tests: it lays out the input, output and common
// areas a v100 container's record describes, walks the command chain from offset 0 along each
// command's next offset to the end marker, and executes every command on those areas, so that
// what a v100 compile produces can be compared with what the model computes.
//
// Meanings it gives the commands:
// - Storage is the hardware float of the image (binary16, or float32 with float size 4); every
//   command computes in float32 and rounds to the storage format when it writes.
// - NPU commands as their builders describe them (velkor/v100/nativebridge.h). Where the builders
//   leave a meaning open, the executor fixes it: a polynomial command evaluates the segment that
//   holds its input (a value on a break point takes the higher segment), clamping an input outside
//   the span to the span's ends, by Horner's rule in float32, `use_limit` changing nothing; the ten
//   scratch elements per expand value of an arithmetic by convolution are [multiplier, addend, 0
//   x 8], the output being data x multiplier + addend.
// - An MCU command runs the routine of its type id on the op-info record of the op whose commands
//   it belongs to (the record with the nearest first command at or before it). The hand-over
//   steps do what their emitting ops rely on: a loop wait continues at the exit offset in its first
//   private word, a Switch at the jump target its predicate selects, the steps in front of an
//   arithmetic by convolution or a division fill the filter or factor of the commands behind them
//   and re-point their own command to the command behind it, the steps behind point it back to
//   itself; the softmax hand-over writes the row sums into the row divides; the log-softmax
//   pre-pass gives each row subtraction of its main op the bias row maximum - its limit word and
//   leaves its loop for the exit offset in its private words, and the main op finishes v -
//   ln(length x row mean); the MCU log-softmax computes x - N - ln(sum(exp(x - N))); the step in
//   front of a transposed convolution spreads its data by the strides into the zero planes the
//   convolution reads; the correction behind a Log of the older table leaves the logarithm of
//   the Log's input in the Log's buffer. Every other routine
//   computes the TensorFlow op its record names, through the stand-in's kernels, from its inputs'
//   records and its private words.
//
// Which bytes count as defined: every byte of the command image (commands and their embedded
// blocks); the input tensors fed to the input area; the common area's initial content (the data
// image); and every byte a command or an MCU routine wrote. The data areas are zero at load, and
// a resident buffer with a zero border relies on it: a command that writes a window of a plane
// (a matrix copy, a pool into a padded plane) makes the bytes of the plane outside its window
// that nothing has written yet defined zeros. Any other read of a byte nothing wrote is a fault.
//
// Anything it cannot execute stops it with InterpreterFault: an unknown opcode or MCU type, a read
// of an undefined byte, an address outside its area, a write into a command's own words, a next
// offset that starts no command, a chain longer than its bound (a loop that never ends).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/npu_interpreter.h"
#include "support/v100_image.h"

namespace velkor::testing {

struct V100Options {
    int64_t max_commands = 1'000'000;  // commands one run may execute
};

// Commands a run executed, by kind: the command's name, "mcu/<type>" for an MCU command.
using V100Kinds = std::map<std::string, int64_t>;

class V100Executor {
public:
    explicit V100Executor(const V100Image& image, V100Options options = {});
    ~V100Executor();
    V100Executor(const V100Executor&) = delete;
    V100Executor& operator=(const V100Executor&) = delete;

    // `values` rounded to the image's hardware float, at byte `offs` of area `kind`
    // (CPU_IN_ADDR ... NPU_ADDR), as a command writes them.
    void store(int64_t kind, int64_t offs, std::span<const double> values);
    // `count` hardware floats from byte `offs` of area `kind`; every byte must be defined.
    std::vector<double> load(int64_t kind, int64_t offs, int64_t count) const;

    // Walks the chain from offset 0 to its end marker.
    void run();
    const V100Kinds& kinds() const;
    // The command image as the MCU routines have left it.
    const std::vector<uint32_t>& command_image() const;

    struct Machine;  // support/v100_machine.h

private:
    std::unique_ptr<Machine> machine_;
};

struct V100Run {
    std::vector<std::vector<double>> outputs;  // in the record's order, row-major
    V100Kinds kinds;
};

// Feeds `inputs` (one per input of the image, in its order) to a fresh executor of `image`, runs
// it and reads the outputs back.
V100Run run_v100(const V100Image& image, const std::vector<std::vector<double>>& inputs, V100Options options = {});

}  // namespace velkor::testing
