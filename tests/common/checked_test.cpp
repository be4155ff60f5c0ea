#include <gtest/gtest.h>

#include <filesystem>

#include "support/cli.h"
#include "velkor/common/checked.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"

namespace velkor {
namespace {

TEST(Checked, ProductsThatFitAndProductsThatDoNot) {
    const struct {
        Shape dims;
        std::optional<int64_t> product;
    } cases[] = {
        {{}, 1},
        {{0, INT64_MAX}, 0},
        {{int64_t{1} << 31, int64_t{1} << 31}, int64_t{1} << 62},
        {{int64_t{1} << 62, 2}, std::nullopt},
        {{int64_t{1} << 62, int64_t{1} << 62, 4, 8}, std::nullopt},
        {{-1, INT64_MAX}, -INT64_MAX},
        {{-2, int64_t{1} << 62}, INT64_MIN},
        {{2, INT64_MIN}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(checked_product(c.dims), c.product) << shape_text(c.dims);
    EXPECT_EQ(mul_or_fail(3, 5, "x"), 15);
    try {
        element_count({1, int64_t{1} << 62, 10, 4}, "input");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "[ERROR] input: shape [1, 4611686018427387904, 10, 4] has more elements than a 64-bit count holds");
    }
}

TEST(FileIo, SameFileSeesThroughLinksAndDots) {
    testing::TempDir dir;
    const auto model = dir.write("model.pb", "x");
    dir.write("other.pb", "x");
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_symlink(model, dir / "soft.c");
    std::filesystem::create_hard_link(model, dir / "hard.c");
    for (const char* same : {"model.pb", "sub/../model.pb", "./model.pb", "soft.c", "hard.c"})
        EXPECT_TRUE(same_file((dir / same).string(), model.string())) << same;
    // "gone/../model.pb" is spelt like the model but names nothing: "gone" does not exist.
    for (const char* other : {"other.pb", "model.c", "sub/model.pb", "sub", "gone/../model.pb"}) {
        EXPECT_FALSE(same_file((dir / other).string(), model.string())) << other;
        EXPECT_FALSE(same_file(model.string(), (dir / other).string())) << other;
    }
    // Two paths not made yet are one where they would land.
    EXPECT_TRUE(same_file((dir / "sub/../new.c").string(), (dir / "new.c").string()));
    EXPECT_FALSE(same_file((dir / "sub/new.c").string(), (dir / "new.c").string()));
}

}  // namespace
}  // namespace velkor
