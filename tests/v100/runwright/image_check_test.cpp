// The structural check of v100 images finds each fault it promises to find, on small images
// written with the native builders.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/v100_image.h"
#include "velkor/v100/nativebridge.h"

namespace velkor::testing {
namespace {

namespace nb = velkor::v100::nativebridge;

// Ops of one MCU command each, and their records, written by hand.
struct HandImage {
    nb::NativeImage image{nb::Format::Fp16};
    std::vector<int32_t> tails;

    // An MCU command of `type_id`; its offset.
    int64_t command(int64_t type_id) {
        tails.push_back(-1);
        const auto offset = static_cast<int64_t>(image.command_image().size()) * 4;
        image.zudnn_mcu(type_id, {offset, 0, &tails.back()}, 0);
        return offset;
    }
    void link(int64_t from, int64_t to) {
        const auto tail = static_cast<int32_t>(from), next = static_cast<int32_t>(to);
        image.zudnn_cmd_update_next_cmd_offset(&tail, &next);
    }
    // The record of op `index`: its first command, its block of `elements` binary16 values at
    // `cpu_offs` of `kind`, its inputs and private words.
    void record(int64_t index, int64_t npu_offs, int64_t kind, int64_t cpu_offs, int32_t elements,
                std::vector<int32_t> inputs = {}, std::vector<uint32_t> attrs = {}, int64_t type_id = 20) {
        nb::CmdCommonOp op;
        op.index = index;
        op.type_id = type_id;
        op.input_ops_len = static_cast<int64_t>(inputs.size());
        op.input_ops_id_para = std::move(inputs);
        op.cpu_offs = cpu_offs;
        op.cpu_type = kind;
        op.npu_offs = npu_offs;
        op.shape_len = 1;
        op.shape_para = {elements};
        op.attr_size = 4 * static_cast<int64_t>(attrs.size());
        op.attr_para = std::move(attrs);
        image.zudnn_writeop(op);
    }
    std::vector<std::string> faults() const {
        return check_v100_image({image.command_image(), image.op_info_image(), 0, 2});
    }
};

TEST(V100ImageCheck, FindsEachFault) {
    // Sound: a -> b -> end, b reads a, blocks apart.
    HandImage sound;
    const int64_t a = sound.command(20), b = sound.command(20);
    sound.link(a, b);
    sound.record(0, a, nb::CPU_COMMON_ADDR, 0, 4);
    sound.record(1, b, nb::CPU_OUT_ADDR, 0, 4, {0});
    EXPECT_EQ(sound.faults(), std::vector<std::string>{});
    EXPECT_EQ(v100_chain(sound.image.command_image()), (std::vector<int64_t>{a, b}));

    // A next field into the middle of a command; an op never reached.
    HandImage adrift;
    const int64_t c = adrift.command(20), d = adrift.command(20);
    adrift.link(c, c + 4);
    adrift.record(0, c, nb::CPU_COMMON_ADDR, 0, 4);
    adrift.record(1, d, nb::CPU_COMMON_ADDR, 8, 4);
    EXPECT_EQ(adrift.faults(), (std::vector<std::string>{"mcu at 0 continues at 4, which starts no command",
                                                         "the commands of record 1 at 16 are never reached from 0"}));

    // A Switch reaches its branch through its record's jump words, a loop wait its exit
    // through its exit word; a command linked to itself reaches the command behind it.
    HandImage jumps;
    const int64_t s = jumps.command(60), u = jumps.command(20), t = jumps.command(20), w = jumps.command(5011),
                  x = jumps.command(20), m = jumps.command(5005), n = jumps.command(20), e = jumps.command(20);
    jumps.link(s, s), jumps.link(t, w), jumps.link(w, w), jumps.link(m, m);
    jumps.record(0, s, nb::CPU_COMMON_ADDR, -1, 1, {}, {static_cast<uint32_t>(t)}, 60);
    jumps.record(1, t, nb::CPU_COMMON_ADDR, -1, 1);
    jumps.record(2, w, nb::CPU_COMMON_ADDR, -1, 1, {}, {static_cast<uint32_t>(m)}, 5011);
    jumps.record(3, m, nb::CPU_COMMON_ADDR, -1, 1);
    jumps.record(4, n, nb::CPU_COMMON_ADDR, -1, 1);
    jumps.record(5, e, nb::CPU_COMMON_ADDR, -1, 1);
    EXPECT_EQ(jumps.faults(), (std::vector<std::string>{"the commands of record 5 at 112 are never reached from 0"}));
    (void)u, (void)x;

    // A hole left open although its input has a record; a slot pointing into a record.
    HandImage holes;
    const int64_t h = holes.command(20);
    holes.record(0, h, nb::CPU_COMMON_ADDR, -1, 1, {1});  // input 1 not written yet: a hole
    holes.record(1, -1, nb::CPU_COMMON_ADDR, -1, 1);
    holes.record(2, -1, nb::CPU_COMMON_ADDR, -1, 1, {7});  // no record 7: may stay open
    EXPECT_EQ(holes.faults(), (std::vector<std::string>{"record 0 input 0 (1) is a hole, but that op has a record"}));

    // A block reused while its last reader still reads it; reused after that, it is sound.
    for (const bool early : {true, false}) {
        HandImage reuse;
        const int64_t p = reuse.command(20), q = reuse.command(20), r = reuse.command(20);
        reuse.link(p, q), reuse.link(q, r);
        reuse.record(0, p, nb::CPU_COMMON_ADDR, 0, 4);
        reuse.record(1, q, nb::CPU_COMMON_ADDR, early ? 4 : 8, 4, {0});
        reuse.record(2, r, nb::CPU_COMMON_ADDR, early ? 16 : 0, 4, {1});
        EXPECT_EQ(reuse.faults(), early ? std::vector<std::string>{"the blocks of record 0 [0, 8) and record 1 [4, 12) "
                                                                   "of area 3 overlap while both live"}
                                        : std::vector<std::string>{});
    }

    // An op without commands that starts where its input's block starts carries its input's
    // result: the block grows to hold it and lives until its readers are done.
    for (const bool early : {true, false}) {
        HandImage carried;
        const int64_t p = carried.command(20), r = carried.command(20);
        carried.link(p, r);
        carried.record(0, p, nb::CPU_COMMON_ADDR, 0, 1);
        carried.record(1, -1, nb::CPU_COMMON_ADDR, 0, 4, {0});
        carried.record(2, r, nb::CPU_COMMON_ADDR, early ? 4 : 8, 4, {1});
        EXPECT_EQ(carried.faults(), early ? std::vector<std::string>{"the blocks of record 0 [0, 8) and record 2 [4, 12) "
                                                                     "of area 3 overlap while both live"}
                                          : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace velkor::testing
