// The drawing module with each allocation of one drawing failed in turn: a memory limit makes any
// of them fail, in the module or in the libraries under it. The program stands in for malloc.
#include <cstdlib>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include "velkor/v180/numkit/draw_module.h"

#include "failing_allocations.h"

using failing_allocations::allocations;
using failing_allocations::armed;
using failing_allocations::failing;

namespace {

// A drawing with the allocation `fail` failing (0: none), and the allocations it made.
struct Drawn {
    VelkorDrawFault fault;
    std::string jpeg;
    long allocations;
};

Drawn draw_failing(VelkorDrawHistogram draw, const VelkorHistogram& histogram, long fail) {
    VelkorDrawing drawing{};
    allocations = 0;
    failing = fail;
    armed = true;
    const VelkorDrawFault fault = draw(&histogram, &drawing);
    armed = false;
    Drawn drawn{fault, drawing.jpeg ? std::string(reinterpret_cast<char*>(drawing.jpeg), drawing.size) : "", allocations};
    std::free(drawing.jpeg);
    return drawn;
}

TEST(DrawingAllocations, EachFailureIsOutOfMemoryOrTheSameImage) {
    void* module = dlopen(VELKOR_DRAW_MODULE, RTLD_NOW);
    ASSERT_NE(module, nullptr) << dlerror();
    const auto draw = reinterpret_cast<VelkorDrawHistogram>(dlsym(module, "velkor_draw_histogram"));
    ASSERT_NE(draw, nullptr);

    std::vector<int64_t> counts(255);
    for (size_t i = 0; i < counts.size(); ++i) counts[i] = static_cast<int64_t>(i * 37 % 101);
    const VelkorHistogram histogram{counts.data(), 255, -0.5, 0.5, -0.5, 0.5, 100, "conv/weights"};
    const Drawn whole = draw_failing(draw, histogram, 0);
    ASSERT_EQ(whole.fault, kVelkorDrawDone);
    ASSERT_GT(whole.allocations, 100) << "the font, the image and the encoder each allocate";

    const size_t in_use = mallinfo2().uordblks;
    long out_of_memory = 0;
    for (long fail = 1; fail <= whole.allocations; ++fail) {
        const Drawn drawn = draw_failing(draw, histogram, fail);
        if (drawn.fault == kVelkorDrawNoMemory) {
            ++out_of_memory;
            EXPECT_EQ(drawn.jpeg, "") << "allocation " << fail;
        } else {
            EXPECT_EQ(drawn.fault, kVelkorDrawDone) << "allocation " << fail;
            EXPECT_TRUE(drawn.jpeg == whole.jpeg) << "allocation " << fail << ": another image";
        }
    }
    // Most allocations cannot be done without; a few the libraries do without, and draw the same.
    EXPECT_GT(out_of_memory, whole.allocations * 9 / 10);
    // Nothing kept from the drawings that failed: each would have held a font, an image or a buffer.
    EXPECT_LT(mallinfo2().uordblks, in_use + (size_t{256} << 10));
}

}  // namespace
