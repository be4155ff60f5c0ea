// An image kept as pieces reaches its reader in chunks of the size asked for, whatever the
// pieces' own spans, and in order; a piece that gives more or fewer bytes than it stated is a bug.
#include <numeric>

#include <gtest/gtest.h>

#include "velkor/common/error.h"
#include "velkor/kit/drivecontract.h"

namespace velkor::kit::drivecontract {
namespace {

// A piece of `n` bytes counting up from `from`, given in spans of `span` bytes.
void add_counting(BlockImage& image, size_t n, uint8_t from, size_t span) {
    image.add(n, [=](const BlockImage::Sink& sink) {
        Bytes bytes(n);
        std::iota(bytes.begin(), bytes.end(), from);
        for (size_t first = 0; first < n; first += span) sink(std::span(bytes).subspan(first, std::min(span, n - first)));
    });
}

TEST(BlockImage, ReachesItsReaderInChunksOfTheSizeAskedFor) {
    BlockImage image;
    add_counting(image, 5, 0, 1);
    image.add_zeros(3);
    add_counting(image, 600, 8, 256);
    add_counting(image, 0, 0, 1);  // an empty piece is no piece
    EXPECT_EQ(image.size(), 608u);

    Bytes expected(608);
    std::iota(expected.begin(), expected.begin() + 5, 0);
    std::iota(expected.begin() + 8, expected.end(), 8);
    EXPECT_EQ(image.whole(), expected);

    for (const size_t chunk : {size_t{1}, size_t{7}, size_t{64}, size_t{608}, size_t{4096}}) {
        Bytes got;
        std::vector<size_t> spans;
        image.write(chunk, [&](std::span<const uint8_t> bytes) {
            spans.push_back(bytes.size());
            got.insert(got.end(), bytes.begin(), bytes.end());
        });
        EXPECT_EQ(got, expected) << chunk;
        ASSERT_FALSE(spans.empty());
        for (size_t i = 0; i + 1 < spans.size(); ++i) EXPECT_EQ(spans[i], chunk) << chunk;
        EXPECT_LE(spans.back(), chunk);
    }
}

TEST(BlockImage, APieceThatGivesOtherThanItStatedIsABug) {
    for (const size_t given : {size_t{3}, size_t{5}}) {
        BlockImage image;
        image.add(4, [given](const BlockImage::Sink& sink) {
            const Bytes bytes(given, 1);
            sink(bytes);
        });
        EXPECT_THROW(image.write(64, [](std::span<const uint8_t>) {}), Bug) << given;
    }
}

TEST(BlockImage, TheRecordReadsAnImageKeptEitherWay) {
    InfoRecord info;
    BlockImage pieces;
    add_counting(pieces, 10, 1, 3);
    info.set("pieces", pieces);
    info.set("whole", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    for (const char* key : {"pieces", "whole"}) {
        EXPECT_EQ(info.image_size(key), 10u) << key;
        Bytes got;
        info.write_image(key, 4, [&](std::span<const uint8_t> bytes) {
            EXPECT_LE(bytes.size(), 4u);
            got.insert(got.end(), bytes.begin(), bytes.end());
        });
        EXPECT_EQ(got, info.get_bytes("whole")) << key;
        EXPECT_EQ(info.get_bytes(key), info.get_bytes("whole")) << key;
    }
    info.set("count", int64_t{3});
    EXPECT_THROW(info.image_size("count"), Bug);
}

}  // namespace
}  // namespace velkor::kit::drivecontract
