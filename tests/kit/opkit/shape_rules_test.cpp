// The op layers' strided slice takes TensorFlow's bound: fewer than 32 entries.
#include <gtest/gtest.h>

#include "support/error_of.h"
#include "velkor/kit/opkit.h"

namespace velkor::kit::opkit {
namespace {

TEST(OpkitShapeRules, StridedSliceTakesFewerThan32Entries) {
    const auto slice = [](size_t entries) {
        const Shape data(entries, 2);
        return dense_slice("ss", {}, data, std::vector<int64_t>(entries, 0), std::vector<int64_t>(entries, 1),
                           std::vector<int64_t>(entries, 1));
    };
    EXPECT_EQ(slice(31).begin.size(), 31u);
    EXPECT_EQ(testing::error_of([&] { slice(32); }),
              "[ERROR] ss StridedSlice begin " + shape_text(Shape(32, 0)) + " end " + shape_text(Shape(32, 1)) +
                  " strides " + shape_text(Shape(32, 1)) + " on data of shape " + shape_text(Shape(32, 2)) +
                  ": begin, end and strides must hold one equal number of entries, fewer than 32");
}

}  // namespace
}  // namespace velkor::kit::opkit
