// Weight compression: golden words, the round trip within half a step, and refusals.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "expect_error.h"
#include "velkor/common/error.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::bitloom {
namespace {

using Halves = std::vector<uint16_t>;

std::vector<uint16_t> block_of(const CompressedWeights& c) {
    Halves block = c.mask;
    block.insert(block.end(), c.compressed.begin(), c.compressed.end());
    return block;
}

double half(uint16_t h) { return numkit::scalar_float16_to_float32(h); }

TEST(Compress, GoldenWords) {
    // Range [-1, 1]: bias -1 (0xBC00); 2/255 rounded up to binary16 is 0x2005 (0.00785065).
    // Codes: 1 -> 255, -1 -> 0, 0.5 -> round(1.5 / 0.00785065) = 191.
    const std::vector<double> values = {0, 1, 0, -1, 0.5};
    const CompressedWeights c = compress(values, {}, "w");
    EXPECT_EQ(c.scale, 0x2005);
    EXPECT_EQ(c.bias, 0xBC00);
    EXPECT_EQ(c.mask, (Halves{0b11010}));
    EXPECT_EQ(c.compressed, (Halves{0x2005, 0xBC00, 0x00FF, 0x00BF}));
    const std::vector<double> restored = decompress(block_of(c), 5);
    EXPECT_EQ(restored[0], 0.0);
    EXPECT_EQ(restored[2], 0.0);
    EXPECT_EQ(restored[3], -1.0);
    EXPECT_NEAR(restored[1], 1.0, half(c.scale) / 2);
    EXPECT_NEAR(restored[4], 0.5, half(c.scale) / 2);

    // Seventeen weights take a second mask word; one non-zero weight, one code in the low byte.
    std::vector<double> sparse(17, 0.0);
    sparse[16] = 0.25;
    const CompressedWeights s = compress(sparse, {}, "w");
    EXPECT_EQ(s.mask, (Halves{0, 1}));
    EXPECT_EQ(s.scale, 0) << "one value: no range to span";
    EXPECT_EQ(s.compressed, (Halves{0, 0x3400, 0}));
    EXPECT_EQ(decompress(block_of(s), 17)[16], 0.25);

    // Nothing but zeros: an empty mask, scale and bias 0, no codes.
    const CompressedWeights z = compress(std::vector<double>(3, 0.0), {}, "w");
    EXPECT_EQ(block_of(z), (Halves{0, 0, 0}));
    EXPECT_EQ(decompress(block_of(z), 3), std::vector<double>(3, 0.0));
}

TEST(Compress, RoundTripWithinHalfAStep) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-0.3, 1.7);
    for (const size_t count : {1u, 16u, 31u, 1000u}) {
        std::vector<double> values(count);
        for (size_t i = 0; i < count; ++i) values[i] = i % 5 == 2 ? 0.0 : uniform(random);
        for (const std::vector<double>& min_max : {std::vector<double>{}, std::vector<double>{-0.5, 2.0}}) {
            SCOPED_TRACE(testing::Message() << count << " values, range given: " << !min_max.empty());
            const CompressedWeights c = compress(values, min_max, "w");
            size_t non_zero = 0;
            for (double v : values) non_zero += v != 0;
            EXPECT_EQ(c.mask.size(), (count + 15) / 16);
            EXPECT_EQ(c.compressed.size(), 2 + (non_zero + 1) / 2);
            const double step = half(c.scale);
            if (!min_max.empty()) {
                EXPECT_LE(half(c.bias), min_max[0]);
            }
            const std::vector<double> restored = decompress(block_of(c), static_cast<int64_t>(count));
            for (size_t i = 0; i < count; ++i) {
                if (values[i] == 0)
                    EXPECT_EQ(restored[i], 0.0) << i;
                else
                    EXPECT_NEAR(restored[i], values[i], step / 2 * (1 + 1e-9)) << i;
            }
        }
    }
}

TEST(Compress, ValuesOutsideTheGivenRangeTakeItsEnds) {
    const CompressedWeights c = compress(std::vector<double>{-4, 0.5, 4}, std::vector<double>{0, 1}, "w");
    const std::vector<double> restored = decompress(block_of(c), 3);
    EXPECT_EQ(restored[0], 0.0) << "the bias: the range's low end";
    EXPECT_NEAR(restored[1], 0.5, half(c.scale) / 2);
    EXPECT_NEAR(restored[2], 1.0, half(c.scale)) << "code 255: the range's high end";
}

TEST(Compress, Refusals) {
    expect_error<Error>([] { compress(std::vector<double>{1, 2}, std::vector<double>{2, 1}, "conv/w"); },
                        "[ERROR] WEIGHT_MIN_MAX of \"conv/w\" must be [min, max] with min not above max");
    expect_error<Error>([] { compress(std::vector<double>{1, 2}, std::vector<double>{1}, "w"); },
                        "[ERROR] WEIGHT_MIN_MAX of \"w\" must be [min, max] with min not above max");
    expect_error<Error>([] { compress(std::vector<double>{1, NAN}, {}, "w"); },
                        "[ERROR] weight w holds nan, which cannot be compressed");
    expect_error<Error>([] { compress(std::vector<double>{-1e5, 1}, {}, "w"); },
                        "[ERROR] weight w: the range [-100000, 1] exceeds half precision");
    expect_error<Error>([] { decompress(Halves{0xFFFF, 0, 0}, 16); },
                        "[ERROR] a compressed block of 3 words holds too few codes for its mask");
    expect_error<Error>([] { decompress(Halves{0}, 16); },
                        "[ERROR] a compressed block of 1 words cannot hold 16 weights");
}

}  // namespace
}  // namespace velkor::v180::bitloom
