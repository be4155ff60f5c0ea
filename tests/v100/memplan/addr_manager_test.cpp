// The v100 address manager as a table of bookings and releases, its refusals, and the address
// record.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "velkor/v100/memplan.h"

namespace velkor::v100::memplan {
namespace {

using testing::error_of;
using Range = std::pair<int64_t, int64_t>;  // [begin, end)

// An op as the manager sees it through the query.
struct FakeOp {
    std::string name;
    bool resident;
    std::vector<const FakeOp*> readers;
};

OwnerQuery query_of_fake_ops() {
    const auto op = [](Owner owner) { return static_cast<const FakeOp*>(owner); };
    return {[=](Owner o) { return op(o)->name; }, [=](Owner o) { return op(o)->resident; },
            [=](Owner o) { return std::vector<Owner>(op(o)->readers.begin(), op(o)->readers.end()); }};
}

std::vector<Range> holes(const AddrManager& am) {
    std::vector<Range> out;
    for (const auto& zone : am.common_area().free_memory()) out.emplace_back(zone.saddr, zone.eaddr);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<Range> variable_blocks(const AddrManager& am) {
    std::vector<Range> out;
    for (const auto& zone : am.common_area().used_memory())
        if (!zone.is_resident) out.emplace_back(zone.saddr, zone.eaddr);
    std::sort(out.begin(), out.end());
    return out;
}

// A size map: CPU_IN_SIZE, CPU_OUT_SIZE, CPU_COMMON_SIZE, NPU_SIZE, CPU_COMMON_OFFS.
SizeMap sizes(int64_t in, int64_t out, int64_t common, int64_t npu, std::optional<int64_t> common_offs = std::nullopt) {
    return {in, out, common, npu, common_offs};
}

// Books `size` common bytes for `op` where its placement puts them: a variable op in the
// best-fitting hole (the cursor when none fits), a resident op at the high-water mark, where no
// earlier op wrote.
void book(AddrManager& am, const FakeOp& op, int64_t size) {
    const int64_t hole = op.resident ? am.get_fresh_common_addr() : am.get_common_free_addr(size);
    am.assign_size(sizes(0, 0, size, 0, hole), &op);
}

TEST(AddrManager, BookingsAndReleasesStepByStep) {
    FakeOp c{"c", false, {}}, b{"b", false, {&c}}, a{"a", false, {&b}};
    FakeOp r{"r", true, {}}, s{"s", true, {}}, x1{"x1", false, {}}, x2{"x2", false, {}};
    AddrManager am(query_of_fake_ops());
    const struct {
        std::string what;
        std::function<void()> act;
        int64_t cursor;
        std::vector<Range> variable, free;
    } steps[] = {
        {"a at the cursor", [&] { book(am, a, 100); }, 100, {{0, 100}}, {}},
        {"r resident", [&] { book(am, r, 50); }, 150, {{0, 100}}, {}},
        {"b at the cursor", [&] { book(am, b, 200); }, 350, {{0, 100}, {150, 350}}, {}},
        {"a done, but its reader b is not", [&] { am.release_after(&a); }, 350, {{0, 100}, {150, 350}}, {}},
        {"b done: a goes, b waits for c", [&] { am.release_after(&b); }, 350, {{150, 350}}, {{0, 100}}},
        {"c in a's hole", [&] { book(am, c, 60); }, 350, {{0, 60}, {150, 350}}, {{60, 100}}},
        {"c done: c goes, then b, the top comes down", [&] { am.release_after(&c); }, 150, {}, {{0, 100}}},
        {"x1 in the hole", [&] { book(am, x1, 40); }, 150, {{0, 40}}, {{40, 100}}},
        {"x2 does not fit the hole", [&] { book(am, x2, 70); }, 220, {{0, 40}, {150, 220}}, {{40, 100}}},
        {"s resident, above all b wrote", [&] { book(am, s, 10); }, 360, {{0, 40}, {150, 220}},
         {{40, 100}, {220, 350}}},
        {"x2 done", [&] { am.release_after(&x2); }, 360, {{0, 40}}, {{40, 100}, {150, 350}}},
        {"resident blocks stay", [&] { am.release_after(&r), am.release_after(&s); }, 360, {{0, 40}},
         {{40, 100}, {150, 350}}},
    };
    for (const auto& step : steps) {
        step.act();
        EXPECT_EQ(am.get_all_addr().CPU_COMMON_OFFS, step.cursor) << step.what;
        EXPECT_EQ(variable_blocks(am), step.variable) << step.what;
        EXPECT_EQ(holes(am), step.free) << step.what;
    }
    // Best fit: the smallest hole that holds the block.
    EXPECT_EQ(am.get_common_free_addr(25), 40);
    EXPECT_EQ(am.get_common_free_addr(60), 40);
    EXPECT_EQ(am.get_common_free_addr(61), 150);
    EXPECT_EQ(am.get_common_free_addr(201), -1);
    EXPECT_EQ(am.get_common_free_addr(0), -1);
    EXPECT_EQ(am.common_area().get_total_size(), 360);

    // Space in use is never booked twice; the refused booking books nothing at all.
    FakeOp d{"d", false, {}};
    const struct {
        SizeMap sizes;
        std::string message;
    } overlaps[] = {
        {sizes(8, 0, 10, 4, 110),
         "[BUG] assign_size: the common block of d at [110, 120) overlaps [100, 150) of r"},
        {sizes(0, 0, 20, 0, 90),
         "[BUG] assign_size: the common block of d at [90, 110) overlaps [100, 150) of r"},
        {sizes(0, 0, 4, 0, 36),
         "[BUG] assign_size: the common block of d at [36, 40) overlaps [0, 40) of x1"},
        {sizes(0, 0, 4, 0, 400),
         "[BUG] assign_size: the common block of d at [400, 404) starts above the common cursor 360"},
    };
    for (const auto& [sizes, message] : overlaps) {
        EXPECT_EQ(error_of([&] { am.assign_size(sizes, &d); }), message);
        EXPECT_EQ(am.get_all_addr().CPU_IN_OFFS, 0);
        EXPECT_EQ(am.get_all_addr().NPU_OFFS, 0);
        EXPECT_EQ(holes(am), (std::vector<Range>{{40, 100}, {150, 350}}));
    }
}

TEST(AddrManager, InputOutputAndCommandAreasOnlyGrow) {
    AddrManager am;
    am.assign_size(sizes(16, 0, 0, 32));
    am.assign_size(sizes(0, 8, 0, 12));
    am.assign_size(sizes(4, 0, 0, 0));
    const AddrMap addr = am.get_all_addr();
    EXPECT_EQ(addr.CPU_IN_OFFS, 20);
    EXPECT_EQ(addr.CPU_OUT_OFFS, 8);
    EXPECT_EQ(addr.CPU_COMMON_OFFS, 0);
    EXPECT_EQ(addr.NPU_OFFS, 44);
    EXPECT_EQ(am.get_addr("NPU_OFFS"), 44);
    EXPECT_EQ(am.get_addr("CPU_IN_OFFS"), 20);

    // Without a query the manager cannot tell when a block is free: every block stays.
    const int owner = 0;
    am.assign_size(sizes(0, 0, 64, 0), &owner);
    am.release_after(&owner);
    EXPECT_EQ(am.get_common_free_addr(64), -1);
    EXPECT_EQ(am.get_addr("CPU_COMMON_OFFS"), 64);

    const struct {
        SizeMap sizes;
        std::string message;
    } refusals[] = {
        {sizes(0, 0, 0, nativebridge::AREA_LIMIT - 43), "[ERROR] generation v100: NPU area exceeds 256 MiB"},
        {sizes(nativebridge::AREA_LIMIT, 0, 0, 0), "[ERROR] generation v100: CPU_IN area exceeds 256 MiB"},
        {sizes(0, 0, 64, 0, nativebridge::AREA_LIMIT - 32),
         "[ERROR] generation v100: CPU_COMMON area exceeds 256 MiB"},
        {sizes(0, -4, 0, 0), "[BUG] assign_size: CPU_OUT_SIZE -4 for no owner"},
        {sizes(0, 0, 4, 0, -2), "[BUG] assign_size: CPU_COMMON_OFFS -2 for no owner"},
    };
    for (const auto& [sizes, message] : refusals) EXPECT_EQ(error_of([&] { am.assign_size(sizes); }), message);
    EXPECT_EQ(am.get_all_addr().NPU_OFFS, 44);
    EXPECT_EQ(am.get_all_addr().CPU_IN_OFFS, 20);
    EXPECT_EQ(error_of([&] { am.get_addr("NPU_SIZE"); }), "[BUG] get_addr: no area offset is named NPU_SIZE");
    EXPECT_EQ(error_of([&] { am.get_common_free_addr(-1); }), "[BUG] get_common_free_addr: -1 bytes");
    // Exactly at the limit is still inside.
    am.assign_size(sizes(0, 0, 0, nativebridge::AREA_LIMIT - 44));
    EXPECT_EQ(am.get_addr("NPU_OFFS"), nativebridge::AREA_LIMIT);
}

TEST(AddrPara, RecordsWhatItIsGiven) {
    AddrPara para;
    EXPECT_EQ(para.cpu_type, 0);
    EXPECT_EQ(para.cpu_offs, -1);
    EXPECT_EQ(para.common_offs, -1);
    EXPECT_EQ(para.npu_offs, -1);
    EXPECT_EQ(para.cpu_size + para.common_size + para.npu_size, 0);
    para.record(16, -1, 32, 24, 0, 12);
    EXPECT_EQ(para.cpu_offs, 16);
    EXPECT_EQ(para.npu_size, 12);
    para.record_cpu(64, 8);
    para.record_npu(48, 20);
    EXPECT_EQ(para.cpu_offs, 64);
    EXPECT_EQ(para.cpu_size, 8);
    EXPECT_EQ(para.npu_offs, 48);
    EXPECT_EQ(para.npu_size, 20);
    EXPECT_EQ(para.common_offs, -1);
    para.set_cpu_type(CPU_OUT_ADDR);
    EXPECT_EQ(para.cpu_type, CPU_OUT_ADDR);
    EXPECT_EQ(error_of([&] { para.set_cpu_type(0); }),
              "[BUG] set_cpu_type: address kind 0 is none of CPU_IN_ADDR, CPU_OUT_ADDR, CPU_COMMON_ADDR");
    EXPECT_EQ(para.cpu_type, CPU_OUT_ADDR);
}

}  // namespace
}  // namespace velkor::v100::memplan
