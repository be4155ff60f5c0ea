#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "expect_error.h"
#include "velkor/common/error.h"
#include "velkor/v180/bitloom/op_cmd.h"

namespace velkor::v180::bitloom {
namespace {

using Tile = std::vector<int64_t>;  // (index, offset, height, width, channel[, cur_channel])

// Runs a tiler with a builder that records its calls and returns one marker word per tile.
std::vector<Tile> flat_tiles(int64_t length, bool f32) {
    std::vector<Tile> tiles;
    auto record = [&](int64_t index, int64_t offset, int64_t height, int64_t width, int64_t channel) {
        tiles.push_back({index, offset, height, width, channel});
        return std::vector<uint32_t>{static_cast<uint32_t>(index)};
    };
    const CmdResult result = f32 ? OPCmd::gen_op_f32_flat_cmd(length, record) : OPCmd::gen_op_flat_cmd(length, record);
    EXPECT_EQ(result.names, std::vector<std::string>(tiles.size(), "op"));
    std::vector<uint32_t> markers;
    for (size_t i = 0; i < tiles.size(); ++i) markers.push_back(static_cast<uint32_t>(i));
    EXPECT_EQ(result.words, markers);
    return tiles;
}

TEST(OpCmdTilers, FlatTiling) {
    const struct {
        int64_t length;
        bool f32;
        std::vector<Tile> tiles;
    } cases[] = {
        {0, false, {}},
        {1, false, {{0, 0, 1, 1, 1}}},
        {64, false, {{0, 0, 1, 1, 64}}},
        {100, false, {{0, 0, 1, 1, 64}, {1, 64, 1, 1, 36}}},
        {262079, false, {{0, 0, 1, 4094, 64}, {1, 4094 * 64, 1, 1, 63}}},
        {262080, false, {{0, 0, 1, 4095, 64}}},
        {262144, false, {{0, 0, 1, 4095, 64}, {1, 4095 * 64, 1, 1, 64}}},
        {1000000, false, {{0, 0, 3, 4095, 64}, {1, 3 * 4095 * 64, 1, 3340, 64}}},
        {2 * 4095 * 64 + 130, false, {{0, 0, 2, 4095, 64}, {1, 2 * 4095 * 64, 1, 2, 64}, {2, 2 * 4095 * 64 + 128, 1, 1, 2}}},
        {1073217600, false, {{0, 0, 4095, 4095, 64}}},
        {100, true, {{0, 0, 1, 3, 32}, {1, 96, 1, 1, 4}}},
        {131072, true, {{0, 0, 1, 4095, 32}, {1, 131040, 1, 1, 32}}},
        {536608800, true, {{0, 0, 4095, 4095, 32}}},
    };
    for (const auto& c : cases) EXPECT_EQ(flat_tiles(c.length, c.f32), c.tiles) << c.length << (c.f32 ? " f32" : "");

    expect_error<Error>([] { flat_tiles(1073217601, false); },
                        "[ERROR] op-unit run of 1073217601 elements exceeds 1073217600 elements");
    expect_error<Error>([] { flat_tiles(536608801, true); },
                        "[ERROR] op-unit run of 536608801 elements exceeds 536608800 elements");
}

std::vector<Tile> bias_tiles(int64_t height, int64_t width, int64_t channel, int64_t unit_channel) {
    std::vector<Tile> tiles;
    auto record = [&](int64_t index, int64_t offset, int64_t h, int64_t w, int64_t c, int64_t cur) {
        tiles.push_back({index, offset, h, w, c, cur});
        return std::vector<uint32_t>(17, 0);
    };
    const CmdResult result = OPCmd::gen_op_bias_cmd(height, width, channel, record, unit_channel);
    EXPECT_EQ(result.names.size(), tiles.size());
    EXPECT_EQ(result.words.size(), 17 * tiles.size());
    return tiles;
}

TEST(OpCmdTilers, PerChannelTiling) {
    EXPECT_EQ(bias_tiles(2, 3, 64, 64), (std::vector<Tile>{{0, 0, 2, 3, 64, 64}}));
    EXPECT_EQ(bias_tiles(2, 3, 100, 64), (std::vector<Tile>{{0, 0, 2, 3, 100, 64}, {1, 64, 2, 3, 100, 36}}));
    EXPECT_EQ(bias_tiles(2, 3, 128, 64), (std::vector<Tile>{{0, 0, 2, 3, 128, 64}, {1, 64, 2, 3, 128, 64}}));
    EXPECT_TRUE(bias_tiles(2, 3, 0, 64).empty());
    EXPECT_EQ(bias_tiles(4095, 4095, 1, 64).size(), 1u);
    expect_error<Error>([] { bias_tiles(4096, 1, 8, 64); }, "[ERROR] op-unit tile of height 4096 or width 1 exceeds 4095");
    expect_error<Error>([] { bias_tiles(1, 4096, 8, 64); }, "[ERROR] op-unit tile of height 1 or width 4096 exceeds 4095");
    expect_error<Error>([] { bias_tiles(1, 1, 8, 0); }, "[ERROR] op-unit channel unit 0 not supported");
}

TEST(OpCmdTilers, ShapeFolding) {
    using HW = OPCmd::HeightWidth;
    const struct {
        Shape shape;
        std::optional<HW> folded;
    } cases[] = {
        {{5, 7, 3}, HW{1, 35}},
        {{64}, HW{1, 1}},
        {{4094, 8}, HW{1, 4094}},
        {{4095, 8}, HW{1, 4095}},
        {{1, 64, 64, 32}, HW{2, 2048}},
        {{17, 241, 3}, HW{17, 241}},
        {{4097, 1}, HW{17, 241}},
        {{4099, 2}, std::nullopt},
        {{4094, 4095, 1}, HW{4094, 4095}},
        {{4095, 4095, 1}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(OPCmd::get_bias_height_width(c.shape), c.folded) << shape_text(c.shape);
}

}  // namespace
}  // namespace velkor::v180::bitloom
