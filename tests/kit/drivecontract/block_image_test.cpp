// An image kept as pieces reaches its reader in order: a piece's span of at least the chunk asked
// for as it lies, shorter spans gathered into runs of at most that chunk; a piece that gives more
// or fewer bytes than it stated is a bug.
#include <algorithm>
#include <numeric>
#include <string_view>
#include <vector>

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

TEST(BlockImage, GathersShortSpansAndPassesLargeOnesAsTheyLie) {
    BlockImage image;
    add_counting(image, 5, 0, 1);
    image.add_zeros(3);
    add_counting(image, 600, 8, 256);
    add_counting(image, 0, 0, 1);  // an empty piece is no piece
    static const Bytes kLarge(300, 7);
    image.add(kLarge.size(), [](const BlockImage::Sink& sink) { sink(kLarge); });
    EXPECT_EQ(image.size(), 908u);

    Bytes expected(908, 7);
    std::fill(expected.begin(), expected.begin() + 8, 0);
    std::iota(expected.begin(), expected.begin() + 5, 0);
    std::iota(expected.begin() + 8, expected.begin() + 608, 8);
    EXPECT_EQ(image.whole(), expected);

    // The pieces' spans in order: 5 of 1 byte, the 3 zeros, 256, 256, 88, then the large block.
    const std::vector<size_t> own = {3, 256, 88, 300};
    for (const size_t chunk : {size_t{1}, size_t{7}, size_t{64}, size_t{300}, size_t{4096}}) {
        Bytes got;
        std::vector<size_t> spans;
        bool large_as_it_lies = false;
        image.write(chunk, [&](std::span<const uint8_t> bytes) {
            spans.push_back(bytes.size());
            large_as_it_lies |= bytes.data() == kLarge.data();
            got.insert(got.end(), bytes.begin(), bytes.end());
        });
        EXPECT_EQ(got, expected) << chunk;
        EXPECT_EQ(large_as_it_lies, chunk <= kLarge.size()) << chunk;
        // A run shorter than the chunk ends only where a large span follows, or at the end; one
        // longer than the chunk is a piece's own span.
        for (size_t i = 0; i < spans.size(); ++i) {
            if (spans[i] < chunk) {
                EXPECT_TRUE(i + 1 == spans.size() || spans[i + 1] >= chunk) << chunk << " " << i;
            }
            if (spans[i] > chunk) {
                EXPECT_NE(std::find(own.begin(), own.end(), spans[i]), own.end()) << chunk << " " << i;
            }
        }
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
        size_t writes = 0;
        info.write_image(key, 4, [&](std::span<const uint8_t> bytes) {
            ++writes;
            got.insert(got.end(), bytes.begin(), bytes.end());
        });
        // Kept whole, the image is one span; kept as pieces of 3-byte spans, runs of 4.
        EXPECT_EQ(writes, std::string_view(key) == "whole" ? 1u : 3u) << key;
        EXPECT_EQ(got, info.get_bytes("whole")) << key;
        EXPECT_EQ(info.get_bytes(key), info.get_bytes("whole")) << key;
    }
    info.set("count", int64_t{3});
    EXPECT_THROW(info.image_size("count"), Bug);
}

}  // namespace
}  // namespace velkor::kit::drivecontract
