// The command image: golden words of the builders, read back by the decoder; the append rule,
// links patched later, large weights kept as views until written out, and refused arguments that
// leave the image as it was.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "velkor/v100/nativebridge.h"

namespace velkor::v100::nativebridge {
namespace {

using testing::error_of;
using Words = std::vector<uint32_t>;

constexpr uint32_t END = 0xFFFFFFFF;

HardValues halves(const std::vector<double>& values) { return float32_to_floattype(values, Format::Fp16); }

// A polynomial table of type 24, index 1.0: break points -4, -1, 1, 4; two coefficients.
MaclaurinPara exp_table(NativeImage& image) {
    MaclaurinPara para{24, 1.0, {}, {}, 2, 0};
    if (image.zudnn_cmd_has_maclaurin_para({24, 1.0})) return para;
    const HardValues span = halves({-4.0, -1.0, 1.0, 4.0});
    for (int i = 0; i < 4; ++i) para.span[static_cast<size_t>(i)] = span.at(i);
    para.p_value[MACLARIN_PARA_LEN] = 0.5f;
    para.p_value[MACLARIN_PARA_LEN + 1] = 0.25f;
    para.p_value[2 * MACLARIN_PARA_LEN] = 1.0f;
    return para;
}

Words exp_table_words() {
    Words words = {24, 0x3F800000, 2, 0, 0xC400, 0xBC00, 0x3C00, 0x4400};
    Words p(3 * MACLARIN_PARA_LEN, 0);
    p[MACLARIN_PARA_LEN] = 0x3F000000;
    p[MACLARIN_PARA_LEN + 1] = 0x3E800000;
    p[2 * MACLARIN_PARA_LEN] = 0x3F800000;
    words.insert(words.end(), p.begin(), p.end());
    return words;
}

Words concat(Words a, const Words& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One op's chain of four builder calls on one image, each appended to the one before.
struct GoldenCase {
    std::string what;
    std::function<int64_t(NativeImage&, const CmdContent&)> call;
    Words words;  // the command and its blocks, with word 1 as written (the chain's end)
};

TEST(CommandImage, GoldenWordsReadBack) {
    const HardValues weights = halves({1.0, 2.0, -1.0, 0.5, 0.0, -2.0});
    const std::vector<uint8_t> flags = {BATCH_FLAGS_NORMAL, BATCH_FLAGS_SKIP, BATCH_FLAGS_NORMAL_ZERO,
                                        BATCH_FLAGS_SKIP_ZERO};
    const GoldenCase cases[] = {
        {"mcu",
         [](NativeImage& image, const CmdContent& c) { return image.zudnn_mcu(5013, c, 0); },
         {0x00000401, END, 5013, 0}},
        // 4 data rows, 2 of them read; weights (6 halves, 3 words) then flags (1 word) behind it.
        {"matmul",
         [&](NativeImage& image, const CmdContent& c) {
             return image.zudnn_matmul({CPU_IN_ADDR, 0x40, 4, 2}, {NPU_ADDR, -1, 2, 3, &weights},
                                       {CPU_COMMON_ADDR, 0x100, 2, 3}, c, &flags, true);
         },
         {0x00000E40, END, 0x10000040, 4, 2, 0x40000048, 2, 3, 0x30000100, 2, 3, 0x40000054, 1, 4,
          0x40003C00, 0x3800BC00, 0xC0000000, 0x03010200}},
        // A 2 x 3 plane into the middle of a 4 x 5 plane padded by one on every side.
        {"matrix_copy",
         [](NativeImage& image, const CmdContent& c) {
             return image.zudnn_matrix_copy({CPU_COMMON_ADDR, 0x200, 2, 3}, {CPU_COMMON_ADDR, 0x400, 4, 5}, 1, 1, c);
         },
         {0x00000A11, END, 0x30000200, 2, 3, 0x30000400, 4, 5, 1, 1}},
        // The first use of a table embeds it at 128 + 36 = 0xA4 ...
        {"maclaurin, table embedded",
         [](NativeImage& image, const CmdContent& c) {
             return image.zudnn_maclaurin({CPU_COMMON_ADDR, 0x300, 8}, exp_table(image), {CPU_COMMON_ADDR, 0x320, 8},
                                          1, c);
         },
         concat({0x00000928, END, 0x30000300, 8, 0x400000A4, 0x30000320, 8, 1, 44}, exp_table_words())},
        // ... a later one refers to it.
        {"maclaurin, table held",
         [](NativeImage& image, const CmdContent& c) {
             return image.zudnn_maclaurin({CPU_COMMON_ADDR, 0x320, 8}, exp_table(image), {CPU_COMMON_ADDR, 0x340, 8},
                                          0, c);
         },
         {0x00000928, END, 0x30000320, 8, 0x400000A4, 0x30000340, 8, 0, 0}},
    };

    NativeImage image(Format::Fp16);
    int32_t tail = -1;
    Words expected;
    std::vector<int64_t> offsets;
    for (const GoldenCase& c : cases) {
        const int64_t at = static_cast<int64_t>(image.command_image().size()) * 4;
        const int64_t size = c.call(image, {at, 1, &tail});
        EXPECT_EQ(size, static_cast<int64_t>(c.words.size()) * 4) << c.what;
        EXPECT_EQ(tail, at) << c.what;
        if (!offsets.empty()) expected[static_cast<size_t>(offsets.back()) / 4 + 1] = static_cast<uint32_t>(at);
        offsets.push_back(at);
        expected.insert(expected.end(), c.words.begin(), c.words.end());
        ASSERT_EQ(image.command_image(), expected) << c.what;
    }
    EXPECT_TRUE(image.zudnn_cmd_has_maclaurin_para({24, 1.0}));
    EXPECT_FALSE(image.zudnn_cmd_has_maclaurin_para({24, 2.0}));
    EXPECT_FALSE(image.zudnn_cmd_has_maclaurin_para({102, 1.0}));
    // Tables belong to one image: the next compile's image starts without them.
    EXPECT_FALSE(NativeImage(Format::Fp16).zudnn_cmd_has_maclaurin_para({24, 1.0}));

    const std::vector<DecodedCmd> decoded = decode_commands(image.command_image());
    ASSERT_EQ(decoded.size(), 5u);
    const std::string_view names[] = {"mcu", "matmul", "matrix_copy", "maclaurin", "maclaurin"};
    for (size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i].name, names[i]);
        EXPECT_EQ(decoded[i].offset, offsets[i]);
        EXPECT_EQ(decoded[i].field("next_cmd_offs"), i + 1 < offsets.size() ? offsets[i + 1] : END);
    }
    EXPECT_EQ(decoded[0].field("type_id"), 5013u);
    EXPECT_EQ(decoded[1].field("weight_kind"), uint32_t(NPU_ADDR));
    EXPECT_EQ(decoded[1].field("out_rows"), 2u);
    EXPECT_EQ(decoded[1].block, (Words{0x40003C00, 0x3800BC00, 0xC0000000, 0x03010200}));
    EXPECT_EQ(decoded[2].field("top"), 1u);
    EXPECT_EQ(decoded[3].block, exp_table_words());
    EXPECT_TRUE(decoded[4].block.empty());
    EXPECT_EQ(decoded[4].field("table_offs"), decoded[3].field("table_offs"));
}

TEST(CommandImage, AppendFlagsLinkTheCommandsOfAnOp) {
    NativeImage image(Format::Fp16);
    auto end = [&] { return static_cast<int64_t>(image.command_image().size()) * 4; };
    auto next_of = [&](int64_t offset) { return image.command_image()[static_cast<size_t>(offset) / 4 + 1]; };
    int32_t tail = -1;
    for (int64_t append : {0, 1, 1}) image.zudnn_mcu(7, {end(), append, &tail}, 0);
    EXPECT_EQ(tail, 32);
    EXPECT_EQ(next_of(0), 16u);
    EXPECT_EQ(next_of(16), 32u);
    EXPECT_EQ(next_of(32), END);

    // Flag 1 with a tail of -1 (another op's first command) links nothing; nor does flag 0.
    int32_t other = -1;
    image.zudnn_mcu(8, {end(), 1, &other}, 0);
    EXPECT_EQ(other, 48);
    image.zudnn_mcu(9, {end(), 0, &tail}, 0);
    EXPECT_EQ(tail, 64);
    EXPECT_EQ(next_of(32), END);
    EXPECT_EQ(next_of(48), END);

    // Chaining between ops patches a last command later: to a command, then to the end.
    int32_t last = 32, target = 48;
    image.zudnn_cmd_update_next_cmd_offset(&last, &target);
    EXPECT_EQ(next_of(32), 48u);
    target = -1;
    image.zudnn_cmd_update_next_cmd_offset(&last, &target);
    EXPECT_EQ(next_of(32), END);
    last = 20;
    EXPECT_EQ(error_of([&] { image.zudnn_cmd_update_next_cmd_offset(&last, &target); }),
              "[BUG] zudnn_cmd_update_next_cmd_offset: tail 20 names no command");
    last = -1;
    EXPECT_EQ(error_of([&] { image.zudnn_cmd_update_next_cmd_offset(&last, &target); }),
              "[BUG] zudnn_cmd_update_next_cmd_offset: tail -1 names no command");
}

// Weights of 4 KB or more seen through a lasting view stay out of the image's own bytes until
// it is written out. The image reads, patches and writes the same bytes as one that converted
// them at once, and what it writes out is what the view holds by then.
TEST(CommandImage, LargeLastingWeightsAreConvertedAsTheImageIsWrittenOut) {
    struct Case {
        std::string what;
        Format format;
        int64_t rows, cols;
        bool kept;
    };
    const Case cases[] = {
        {"binary16, an odd count: two bytes of padding", Format::Fp16, 65, 33, true},
        {"float32", Format::Fp32, 65, 33, true},
        {"binary16 below 4 KB", Format::Fp16, 31, 33, false},
    };
    const auto written = [](const kit::drivecontract::BlockImage& image) {
        std::vector<uint8_t> bytes;
        image.write(1000, [&](std::span<const uint8_t> s) { bytes.insert(bytes.end(), s.begin(), s.end()); });
        return bytes;
    };
    for (const Case& c : cases) {
        std::vector<float> weights(static_cast<size_t>(c.rows * c.cols));
        for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>(i % 97) * 0.37f - 17.0f;
        // An MCU command and the multiply behind it; two more MCU commands, each a chain of its
        // own, linked from the one before only once the image was read.
        const auto build = [&](NativeImage& image, const HostValues& values) {
            int32_t tail = -1;
            image.zudnn_mcu(7, {0, 0, &tail}, 0);
            image.zudnn_matmul({CPU_IN_ADDR, 0, 2, c.rows}, {NPU_ADDR, -1, c.rows, c.cols, values},
                               {CPU_OUT_ADDR, 0, 2, c.cols}, {image.command_size(), 1, &tail}, nullptr, false);
            image.command_bytes();
            int32_t third = -1, fourth = -1;
            image.zudnn_mcu(8, {image.command_size(), 0, &third}, 0);
            image.zudnn_mcu(9, {image.command_size(), 0, &fourth}, 0);
            image.command_bytes();
            image.zudnn_cmd_update_next_cmd_offset(&tail, &third);
            image.zudnn_cmd_update_next_cmd_offset(&third, &fourth);
        };
        NativeImage plain(c.format), viewed(c.format);
        build(plain, HostValues::float32(weights));
        build(viewed, HostValues::float32(weights).lasting());
        const std::vector<uint8_t> expected(plain.command_bytes().begin(), plain.command_bytes().end());
        ASSERT_EQ(viewed.command_size(), static_cast<int64_t>(expected.size())) << c.what;
        EXPECT_EQ(std::vector<uint8_t>(viewed.command_bytes().begin(), viewed.command_bytes().end()), expected)
            << c.what;
        const std::vector<DecodedCmd> decoded = decode_commands(viewed.command_image());
        ASSERT_EQ(decoded.size(), 4u) << c.what;
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(decoded[i].field("next_cmd_offs"), decoded[i + 1].offset) << c.what;

        const kit::drivecontract::BlockImage taken = viewed.take_commands();
        EXPECT_EQ(viewed.command_size(), 0) << c.what;
        EXPECT_EQ(written(taken), expected) << c.what;
        EXPECT_EQ(written(plain.take_commands()), expected) << c.what;
        // The first weight, changed after the build, reaches the bytes written only from a view.
        weights[0] = 2.0f;
        std::vector<uint8_t> changed = expected;
        const size_t first = decoded[1].field("weight_offs");
        if (c.format == Format::Fp16) {
            changed[first] = 0x00;
            changed[first + 1] = 0x40;
        } else {
            const uint32_t two = 0x40000000;
            std::memcpy(&changed[first], &two, 4);
        }
        EXPECT_EQ(written(taken), c.kept ? changed : expected) << c.what;
    }
}

// Faults of the calling code: each is refused with the builder's name and the value, and the
// image stays as it was. The image holds an MCU command and a polynomial command with its table
// (bytes 0 to 228) before each call.
TEST(CommandImage, RefusedArgumentsWriteNothing) {
    const HardValues five = halves({1, 2, 3, 4, 5});
    const HardValues six = halves({1, 2, 3, 4, 5, 6});
    const HardValues six_fp32 = float32_to_floattype(std::vector<double>(6, 1.0), Format::Fp32);
    const std::vector<uint8_t> three_flags(3, BATCH_FLAGS_NORMAL);
    const CmdMatrix data{CPU_IN_ADDR, 0, 4, 2};
    const CmdMatrix out{CPU_COMMON_ADDR, 0, 4, 3};
    const struct {
        std::string what;
        std::function<void(NativeImage&, const CmdContent&)> call;
        std::string message;
    } cases[] = {
        {"a CPU-kind operand at -1",
         [](NativeImage& image, const CmdContent& c) {
             image.zudnn_vector_copy({CPU_COMMON_ADDR, -1, 4}, {CPU_COMMON_ADDR, 64, 4}, c);
         },
         "[BUG] zudnn_vector_copy: src of kind 3 at offset -1"},
        {"an offset beyond 28 bits",
         [](NativeImage& image, const CmdContent& c) {
             image.zudnn_vector_copy({CPU_IN_ADDR, AREA_LIMIT, 4}, {CPU_COMMON_ADDR, 64, 4}, c);
         },
         "[BUG] zudnn_vector_copy: src offset 0x10000000 does not fit 28 bits"},
        {"an address kind not set",
         [](NativeImage& image, const CmdContent& c) { image.zudnn_square({0, 0, 4}, {CPU_COMMON_ADDR, 64, 4}, c); },
         "[BUG] zudnn_square: src has address kind 0"},
        {"no element read",
         [](NativeImage& image, const CmdContent& c) {
             image.zudnn_square({CPU_IN_ADDR, 0, 0}, {CPU_COMMON_ADDR, 64, 0}, c);
         },
         "[BUG] zudnn_square: src count 0"},
        {"a count that disagrees with the values",
         [&](NativeImage& image, const CmdContent& c) {
             image.zudnn_matmul(data, {NPU_ADDR, -1, 2, 3, &five}, out, c, nullptr, false);
         },
         "[BUG] zudnn_matmul: weight count 6 disagrees with its 5 values"},
        {"host values of another float size",
         [&](NativeImage& image, const CmdContent& c) {
             image.zudnn_matmul(data, {NPU_ADDR, -1, 2, 3, &six_fp32}, out, c, nullptr, false);
         },
         "[BUG] zudnn_matmul: weight holds 4-byte values, the image's floats have 2 bytes"},
        {"host values placed at an offset",
         [&](NativeImage& image, const CmdContent& c) {
             image.zudnn_matmul(data, {NPU_ADDR, 0, 2, 3, &six}, out, c, nullptr, false);
         },
         "[BUG] zudnn_matmul: weight of kind NPU_ADDR at offset 0, host values take -1"},
        {"flags for fewer rows than the data has",
         [&](NativeImage& image, const CmdContent& c) {
             image.zudnn_matmul(data, {NPU_ADDR, -1, 2, 3, &six}, out, c, &three_flags, false);
         },
         "[BUG] zudnn_matmul: 3 row flags for 4 data rows"},
        {"an output of kind NPU_ADDR",
         [&](NativeImage& image, const CmdContent& c) {
             image.zudnn_add({CPU_IN_ADDR, 0, 6}, {CPU_IN_ADDR, 12, 6}, {NPU_ADDR, -1, 6, &six}, c);
         },
         "[BUG] zudnn_add: out is written, it cannot be of kind NPU_ADDR"},
        {"host values a vector command cannot carry",
         [&](NativeImage& image, const CmdContent& c) {
             image.zudnn_add({NPU_ADDR, -1, 6, &six}, {CPU_IN_ADDR, 12, 6}, {CPU_COMMON_ADDR, 0, 6}, c);
         },
         "[BUG] zudnn_add: a of kind NPU_ADDR, but add commands carry no host values"},
        {"a tail naming no command",
         [](NativeImage& image, const CmdContent& c) {
             int32_t tail = 4;
             image.zudnn_mcu(1, {c.npu_offs, 1, &tail}, 0);
         },
         "[BUG] zudnn_mcu: tail 4 names no command"},
        {"a write inside the image",
         [](NativeImage& image, const CmdContent& c) { image.zudnn_mcu(1, {8, 0, c.tail}, 0); },
         "[BUG] zudnn_mcu: writes at NPU offset 8, but the command image ends at 228"},
        {"a block wider than a down-sample unit",
         [](NativeImage& image, const CmdContent& c) {
             image.zudnn_sum({CPU_IN_ADDR, 0, 1, 130}, {CPU_COMMON_ADDR, 0, 1, 2}, c);
         },
         "[BUG] zudnn_sum: 1 x 130 into 1 x 2; blocks must divide the source and be at most 64 wide"},
        {"blocks that do not divide",
         [](NativeImage& image, const CmdContent& c) {
             image.zudnn_mean({CPU_IN_ADDR, 0, 6, 4}, {CPU_COMMON_ADDR, 0, 4, 4}, c);
         },
         "[BUG] zudnn_mean: 6 x 4 into 4 x 4; blocks must divide the source and be at most 64 wide"},
        {"a pool window outside its plane",
         [](NativeImage& image, const CmdContent& c) {
             image.zudnn_pool({CPU_IN_ADDR, 0, {1, 8, 8, 8}}, {1, 1, 2, 2}, {1, 1, 2, 2}, {CPU_COMMON_ADDR, 0, {1, 8, 4, 4}},
                              POOL_AVG, {5, 4, 1, 1}, c, {});
         },
         "[BUG] zudnn_pool: a 4 x 4 window at row 1, column 1 of a 5 x 4 plane"},
        {"a padded copy outside its plane",
         [](NativeImage& image, const CmdContent& c) {
             image.zudnn_matrix_copy({CPU_COMMON_ADDR, 0, 2, 3}, {CPU_COMMON_ADDR, 64, 4, 4}, 1, 2, c);
         },
         "[BUG] zudnn_matrix_copy: a 2 x 3 plane at row 1, column 2 of a 4 x 4 plane"},
        {"a second table for one type and index",
         [](NativeImage& image, const CmdContent& c) {
             MaclaurinPara para = exp_table(image);
             para.p_value[0] = 3.0f;
             image.zudnn_maclaurin({CPU_IN_ADDR, 0, 8}, para, {CPU_COMMON_ADDR, 0, 8}, 0, c);
         },
         "[BUG] zudnn_maclaurin: another table for type 24, index 1"},
        {"constant data outside the common area",
         [&](NativeImage& image, const CmdContent&) { image.zudnn_const({CPU_IN_ADDR, 0, 6, &six}); },
         "[BUG] zudnn_const: kind 1, constant data goes to CPU_COMMON_ADDR"},
        {"constant data over other constant data",
         [&](NativeImage& image, const CmdContent&) { image.zudnn_const({CPU_COMMON_ADDR, 10, 6, &six}); },
         "[BUG] zudnn_const: [10, 22) overlaps the constant at [0, 12)"},
    };
    NativeImage prepared(Format::Fp16);
    int32_t tail = -1;
    prepared.zudnn_mcu(1, {0, 0, &tail}, 0);
    prepared.zudnn_maclaurin({CPU_IN_ADDR, 0, 8}, exp_table(prepared), {CPU_COMMON_ADDR, 0, 8}, 0, {16, 1, &tail});
    prepared.zudnn_const({CPU_COMMON_ADDR, 0, 6, &six});
    ASSERT_EQ(prepared.command_image().size(), 57u);
    for (const auto& c : cases) {
        NativeImage image = prepared;
        int32_t cell = tail;
        EXPECT_EQ(error_of([&] { c.call(image, {228, 1, &cell}); }), c.message) << c.what;
        EXPECT_EQ(image.command_image(), prepared.command_image()) << c.what;
        EXPECT_EQ(image.data_image(), prepared.data_image()) << c.what;
        EXPECT_EQ(cell, tail) << c.what;
    }
}

}  // namespace
}  // namespace velkor::v100::nativebridge
