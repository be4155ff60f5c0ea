// The structural check of a v100 image, for every test that compiles on the v100 road: what
// must hold of the command, data and op-info images whatever the model.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/container.h"
#include "velkor/common/types.h"

namespace velkor::testing {

// A model input or output of a v100 image: where its values lie in the input or output area.
struct V100Tensor {
    std::string name;
    int64_t offset = 0;  // bytes
    Shape shape;
};

// The images of one v100 compile, as 32-bit words (command and op-info) and bytes (data), and
// the areas the runtime lays out for them.
struct V100Image {
    std::vector<uint32_t> cmd;
    std::vector<uint32_t> op_info;
    int64_t data_len = 0;    // bytes of the common area's initial content
    int64_t float_size = 2;  // bytes of one hardware float
    std::vector<uint8_t> data{};  // the common area's initial content
    int64_t in_len = 0, out_len = 0, common_len = 0;  // bytes of the input, output and common areas
    std::vector<V100Tensor> inputs{}, outputs{};
};
V100Image v100_image(const Container& c, int64_t float_size = 2);

// What is wrong with `image`, one line each; empty when nothing is:
// - every command decodes, and every next field names a command start or the end;
// - every op whose record names a first command is reached from offset 0, along next fields,
//   the jump targets of a Switch record (type 60), the exit word of a loop-wait record (type
//   5011) and of a log-softmax pre-pass record (type 8007, private word 4), and the command
//   right behind a command linked to itself (an MCU routine re-points it there at run time);
// - every input slot of a record is filled with a record's offset, or is a hole (0xFFFFFFFF)
//   that names an input without a record;
// - no two blocks live at one time overlap: an op's block (cpu_type, cpu_offs, shape x float
//   size) lives from the op to its last reader, a view (a record whose block is one of its
//   inputs', or, without commands, lies inside it or starts where it starts) shares its input's; blocks of the input and output areas and blocks of ops without
//   commands in the data image live throughout.
std::vector<std::string> check_v100_image(const V100Image& image);

// The offsets the chain from `start` visits along next fields alone, in order, until it ends or
// comes back to a command visited before.
std::vector<int64_t> v100_chain(std::span<const uint32_t> cmd, int64_t start = 0);

}  // namespace velkor::testing
