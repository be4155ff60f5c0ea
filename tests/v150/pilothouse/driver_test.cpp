// The v150 driver's own steps on hand-built op lists: the allocator choice and its ties, the
// regions of cached constants and read-only blocks, the output conversion ops, the gated fusion
// list and the op dump.
#include <gtest/gtest.h>

#include "v180/runwright/driver_fixture.h"
#include "velkor/v150/foldtable.h"
#include "velkor/v150/pilothouse.h"

namespace velkor::v150::pilothouse {
namespace {

using memplan::IoType;
using v180::aliasbook::RefMode;
using v180::numkit::Format;
using v180::runwright::error_text;
using v180::runwright::Stdout;
using v180::runwright::TestOp;

TEST(ChooseAllocator, NormalOnlyWhenStrictlySmallestAndBuddyTiesGoToBuddy2) {
    const struct {
        int64_t n, b, b2;
        const char* kind;
    } cases[] = {
        {10, 20, 30, "NORMAL"}, {30, 10, 20, "BUDDY"}, {30, 20, 10, "BUDDY2"},
        {0, 0, 0, "BUDDY2"},    // all equal
        {10, 10, 20, "BUDDY"},  // N = B < B2
        {10, 20, 10, "BUDDY2"}, // N < B, N = B2
        {10, 30, 10, "BUDDY2"}, // N = B2 < B
        {30, 10, 10, "BUDDY2"}, // B = B2 < N
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_allocator(c.n, c.b, c.b2), c.kind) << c.n << " " << c.b << " " << c.b2;
}

TEST(FoldRules, FuseBiasaddGatesOnlyTheMatMulAndConv2DBiasAdds) {
    const auto& all = foldtable::fold_class_list();
    EXPECT_EQ(fold_rules_for(true), all);
    EXPECT_EQ(fold_rules_for(false), (std::vector<const v180::foldrules::FoldBase*>{all.begin() + 2, all.end()}));
}

class PilotTest : public ::testing::Test {
protected:
    TestOp* op(const std::string& name, OpsManager& d) { return d.arena().make<TestOp>(name, d.op_context(), "Test"); }
    TestOp* op(const std::string& name) { return op(name, *driver); }
    static void link(OpsBase* consumer, const std::vector<OpsBase*>& producers) {
        for (OpsBase* p : producers) {
            consumer->input_ops().push_back(p);
            p->output_ops().push_back(consumer);
        }
    }
    void configure(const std::vector<std::pair<std::string, std::string>>& settings) {
        Config cfg;
        cfg.set("CONFIG_DIR", dir.path().string());
        for (const auto& [key, value] : settings) cfg.set(key, value);
        scope_.reset();
        scope_ = std::make_unique<ConfigScope>(std::move(cfg));
        driver = std::make_unique<Driver>();
    }
    // A chain of DATA ops of the given sizes, each reading the one before.
    std::vector<TestOp*> chain(const std::vector<int64_t>& sizes) {
        std::vector<TestOp*> list;
        for (size_t i = 0; i < sizes.size(); ++i) {
            TestOp* o = op("op" + std::to_string(i));
            o->sized(sizes[i]);
            if (i) link(o, {list.back()});
            list.push_back(o);
            driver->mutable_ops().push_back(o);
        }
        return list;
    }
    void place() {
        driver->_gen_tensor_dependency();
        driver->_process_memory();
    }

    // The protected steps, reachable from the tests.
    class Driver : public OpsManager {
    public:
        using OpsManager::append_output_conversions;
        using OpsManager::choose_weight_cache;
    };

    velkor::testing::TempDir dir;
    std::unique_ptr<ConfigScope> scope_;
    std::unique_ptr<Driver> driver;
};

TEST_F(PilotTest, TheSmallestDataRegionWinsAndTheOpsHoldItsLayout) {
    const struct {
        std::vector<int64_t> sizes;
        const char* kind;
        int64_t data;
    } cases[] = {
        {{16, 16, 16}, "BUDDY2", 32},  // all three equal: BUDDY2, without a further pass
        // Halving classes from 5000 give 4000 a 5000 block; the gap cut keeps every size, as
        // small as the normal layout: the tie goes to BUDDY2.
        {{5000, 4000, 3000}, "BUDDY2", 9000},
    };
    for (const auto& c : cases) {
        configure({});
        const auto list = chain(c.sizes);
        place();
        EXPECT_EQ(driver->memplan().arith(), c.kind);
        EXPECT_EQ(driver->memplan().get_addr(v150::memplan::AddrRegion::Data), c.data);
        // The ops hold the layout of the manager kept: no two live blocks overlap.
        for (size_t i = 1; i < list.size(); ++i) {
            const TestOp* a = list[i - 1];
            const TestOp* b = list[i];
            EXPECT_TRUE(a->data_addr + a->size() <= b->data_addr || b->data_addr + b->size() <= a->data_addr);
            EXPECT_LE(b->data_addr + b->size(), c.data);
        }
    }
}

TEST_F(PilotTest, LegacyPlacementKeepsTheDriversManager) {
    configure({{"LEGACY_SPACE_METHOD", "true"}});
    const auto* before = &driver->memplan();
    const auto list = chain({16, 16, 16});
    place();
    EXPECT_EQ(&driver->memplan(), before);
    EXPECT_EQ(driver->memplan().arith(), "NORMAL");
    EXPECT_EQ(list[2]->data_addr, 32);
}

TEST_F(PilotTest, CachedConstantsAndBlocksGoToTheWeightCache) {
    configure({{"WEIGHT_CACHE_SIZE", "64"}});
    TestOp* w = op("w");
    w->constant({1, 2, 3}, Format::Fp16);  // 6 bytes, cached
    TestOp* big = op("big");
    big->constant(v150::layerset::HardValue(40, 1), Format::Fp16);  // 80 bytes, too big
    TestOp* k = op("k");
    k->sized(16);
    k->ro_size = 10;  // cached behind w
    link(k, {w, big});
    driver->mutable_ops() = {w, big, k};
    driver->choose_weight_cache();
    EXPECT_EQ(w->io_type(), IoType::ConstCache);
    EXPECT_EQ(big->io_type(), IoType::Const);
    EXPECT_EQ(k->ro_type, IoType::ConstCache);
    place();
    EXPECT_EQ(w->data_addr, 0);
    EXPECT_EQ(big->data_addr, 0);
    EXPECT_EQ(k->ro_addr, 6);
    EXPECT_EQ(driver->memplan().get_addr(v150::memplan::AddrRegion::WeightCache), 16);
    EXPECT_EQ(driver->memplan().get_addr(v150::memplan::AddrRegion::Weight), 80);
}

TEST_F(PilotTest, AReadOnlyBlockWithoutAMarkIsABug) {
    configure({});
    TestOp* k = op("k");
    k->sized(16);
    k->ro_size = 4;
    driver->mutable_ops() = {k};
    EXPECT_EQ(error_text<Bug>([&] { place(); }),
              "[BUG] k has a read-only block marked \"\", neither for the weights nor for the weight cache");
}

TEST_F(PilotTest, OutputsGetACopyOrAWideningInOpListOrder) {
    configure({{"OUTPUT_OPS", "[b, a, q]"}, {"FP16_OUT_OPS", "[a]"}});
    TestOp* a = op("a");
    TestOp* b = op("b");
    TestOp* q = op("q");
    TestOp* reader = op("reader");
    for (TestOp* o : {a, b, q}) {
        o->sized(8);
        o->format = Format::Fp16;
    }
    q->format = Format::Int16;  // from a scale record
    q->scale = 0.5;
    link(reader, {a});
    driver->mutable_ops() = {a, reader, b, q};
    driver->append_output_conversions();
    const OpList& ops = driver->ops();
    ASSERT_EQ(ops.size(), 7u);
    const struct {
        const OpsBase* output;
        const char* type;
        int64_t size;
    } expected[] = {{a, "copy", 16}, {b, "Fp16ToFp32", 32}, {q, "Int16ToFp32", 32}};  // 8 elements each
    for (size_t i = 0; i < 3; ++i) {
        const OpsBase* conv = ops[4 + i];
        SCOPED_TRACE(conv->name());
        EXPECT_EQ(conv->name(), expected[i].output->name());
        EXPECT_EQ(conv->type(), expected[i].type);
        EXPECT_EQ(conv->io_type(), IoType::SeparateOut);
        EXPECT_EQ(conv->size(), expected[i].size);
        ASSERT_EQ(conv->input_ops().size(), 1u);
        EXPECT_EQ(conv->input_ops()[0], expected[i].output);
    }
    // An output read by another op keeps that reader.
    EXPECT_EQ(a->output_ops().size(), 2u);
    EXPECT_EQ(a->output_ops()[0], reader);
}

TEST_F(PilotTest, OpDumpOfAnEmptyListHasTheBannerAndZeroTotals) {
    configure({});
    Stdout out;
    driver->ops_dump();
    EXPECT_EQ(out.text(),
              "-------------OPS-------------\n"
              "total ops num:     0\n"
              "total weights num: 0\n"
              "total flops:       0\n"
              "-----------------------------\n");
}

TEST_F(PilotTest, OpDumpPrintsEachBlockFollowedByAnEmptyLine) {
    configure({});
    TestOp* a = op("a");
    a->weights = 3;
    a->flops = 5;
    driver->mutable_ops() = {a};
    Stdout out;
    driver->ops_dump();
    const std::string text = out.text();
    EXPECT_NE(text.find(a->str() + "\ntotal ops num:     1\ntotal weights num: 3\ntotal flops:       5\n"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace velkor::v150::pilothouse
