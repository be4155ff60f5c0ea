// The v150 driver's weight cache selection, images and info record, and memory report, on
// hand-built op lists.
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velkor/common/error.h"
#include "velkor/v150/pilothouse/cache_image_report.h"
#include "support/error_of.h"

namespace velkor::v150::pilothouse {
namespace {

using layerset::HardValue;
using layerset::OpsBase;
using pack::Bytes;
using v180::numkit::Format;

// The I/O type named `name` in dumps.
memplan::IoType io_of(std::string_view name) {
    for (auto v : {memplan::IoType::Data, memplan::IoType::Const, memplan::IoType::ConstCache})
        if (memplan::io_type_name(v) == name) return v;
    throw std::invalid_argument(std::string(name));
}

// An op whose type, size, stored values and marks the test sets.
class Op : public OpsBase {
public:
    Op(std::string name, layerset::OpContext& book, std::string type)
        : OpsBase(layerset::OpTraits{type, 0, layerset::Device::None, ""}, std::move(name), {}, book) {}
    // A constant of `bytes` bytes.
    Op* constant(int64_t bytes) {
        size_ = bytes;
        is_content_prepared_ = true;
        return this;
    }
    // A constant holding `values` in `element_format`, placed at `addr`.
    Op* stored(HardValue values, int64_t addr, const std::string& io_type, Format element_format = Format::Fp16) {
        format = element_format;
        constant(format_bytes(static_cast<int64_t>(values.size())));
        set_hard_value(std::move(values));
        data_addr = addr;
        io_type_ = io_of(io_type);
        return this;
    }
    // A read-only block of half-precision `values`, placed at `addr`.
    Op* ro_block(HardValue values, int64_t addr, const std::string& mark) {
        ro_size = 2 * static_cast<int64_t>(values.size());
        ro_hard_value = v180::numkit::StoredCodes(std::move(values));
        ro_addr = addr;
        ro_type = io_of(mark);
        return this;
    }
    // A view of `target`'s values, as a Reshape is.
    Op* view_of(OpsBase* target) {
        format = target->format;
        refer_to(target, layerset::RefMode::ValueRef, 0);
        return this;
    }
};

class PilothouseTest : public ::testing::Test {
protected:
    Op* op(const std::string& name, const std::string& type = "Test") {
        Op* made = arena.make<Op>(name, book, type);
        ops.push_back(made);
        return made;
    }
    const Op* find(const std::string& name) const {
        for (OpsBase* o : ops)
            if (o->name() == name) return static_cast<const Op*>(o);
        ADD_FAILURE() << "no op " << name;
        return nullptr;
    }

    layerset::OpContext book;
    layerset::OpArena arena;
    OpList ops;
    OpList const_ops;
};

// ---- Weight cache selection -------------------------------------------------------------------

struct Item {
    std::string name;
    std::string consumers;  // types of its consumers, first first; "" for an op that is no constant
    int64_t size;
    int64_t ro_size = 0;
};
struct CacheCase {
    std::string title;
    int64_t cache;
    std::vector<Item> items;
    std::set<std::string> cached_consts;
    std::set<std::string> cached_ro;
};

const CacheCase kCacheCases[] = {
    {"an empty cache admits nothing", 0,
     {{"fc", "MatMul", 10}, {"r", "", 0, 10}, {"conv", "Conv2D", 10}}, {}, {}},
    {"an item as large as the space left is refused", 100, {{"fc", "MatMul", 100}}, {}, {}},
    {"one byte more admits it", 101, {{"fc", "MatMul", 100}}, {"fc"}, {}},
    {"a constant of no bytes never goes in", 1000, {{"z", "Add", 0}}, {}, {}},
    {"a weight that does not fit is passed over, a smaller one after it goes in", 100,
     {{"fc60", "MatMul", 60}, {"fc50", "BatchMatMulV2", 50}, {"fc30", "MatMulBiasAdd", 30}}, {"fc60", "fc30"}, {}},
    {"equal sizes: the first in the op list goes in", 60,
     {{"convA", "Conv2D", 50}, {"convB", "Conv2DBiasAdd", 50}}, {"convA"}, {}},
    {"the first consumer alone decides the pass", 60,
     {{"shared", "Conv2D,MatMul", 50}, {"fc", "MatMul", 40}}, {"fc"}, {}},
    {"both depthwise forms share one pass", 45,
     {{"ds", "DepthwiseConv2dNative", 30}, {"dsb", "DepthwiseConv2dBiasAdd", 10}, {"other", "Add", 14}},
     {"ds", "dsb"}, {}},
    {"fully-connected weights come before read-only blocks", 95, {{"r", "", 0, 2}, {"fc", "MatMul", 94}}, {"fc"}, {}},
    {"read-only blocks come before convolution weights", 50, {{"conv", "Conv2D", 30}, {"r", "", 0, 40}}, {}, {"r"}},
    {"constants of other consumers come last", 50, {{"other", "Add", 40}, {"conv", "Conv2D", 30}}, {"conv"}, {}},
    {"read-only blocks largest first", 20,
     {{"r1", "", 0, 5}, {"r2", "", 0, 15}, {"r3", "", 0, 4}}, {}, {"r2", "r3"}},
    // Marked per role: the constant's 100 bytes were never charged, so it stays out.
    {"a constant with a read-only block is admitted per role", 10, {{"both", "Add", 100, 5}}, {}, {"both"}},
};

TEST_F(PilothouseTest, WeightCacheSelection) {
    for (const CacheCase& c : kCacheCases) {
        SCOPED_TRACE(c.title);
        ops.clear();
        const_ops.clear();
        for (const Item& item : c.items) {
            Op* made = op(item.name);
            made->ro_size = item.ro_size;
            if (item.consumers.empty()) continue;
            made->constant(item.size);
            const_ops.push_back(made);
            std::stringstream types(item.consumers);
            std::vector<OpsBase*> consumers;
            for (std::string type; std::getline(types, type, ',');) consumers.push_back(op(item.name + "/" + type, type));
            made->set_output_ops(consumers);
        }

        set_const_op_cache_type(ops, const_ops, c.cache);

        for (const Item& item : c.items) {
            const Op* o = find(item.name);
            const char* io_type = item.consumers.empty() ? "" : c.cached_consts.count(item.name) ? "const_cache" : "const";
            const char* ro_type = item.ro_size == 0 ? "" : c.cached_ro.count(item.name) ? "const_cache" : "const";
            EXPECT_EQ(memplan::io_type_name(o->io_type()), io_type) << item.name;
            EXPECT_EQ(memplan::io_type_name(o->ro_type), ro_type) << item.name;
        }
        // The consumers are no constants and own no block: untouched.
        for (const OpsBase* o : ops) {
            if (o->name().find('/') != std::string::npos) {
                EXPECT_EQ(o->io_type(), memplan::IoType::Data) << o->name();
            }
        }
    }
}

TEST_F(PilothouseTest, WeightCacheRefusesAConstantWithoutConsumer) {
    const_ops.push_back(op("orphan")->constant(8));
    try {
        set_const_op_cache_type(ops, const_ops, 100);
        ADD_FAILURE() << "no error";
    } catch (const Bug& e) {
        EXPECT_STREQ(e.what(), "[BUG] constant orphan has no consumer");
    }
}

// ---- Images -------------------------------------------------------------------------------

Bytes words16(std::initializer_list<uint16_t> words) {
    Bytes out;
    for (uint16_t w : words) out.insert(out.end(), {static_cast<uint8_t>(w & 0xFF), static_cast<uint8_t>(w >> 8)});
    return out;
}

TEST_F(PilothouseTest, WeightAndCacheImagesFollowTheRegionOffsets) {
    // Weight region: b at 0, a at 4, an empty constant and f both at 8, then the read-only
    // block r at 10. Listed out of offset order on purpose.
    const_ops = {op("a")->stored({0x3c00, 0x4000}, 4, "const"), op("b")->stored({0x1234, 0x5678}, 0, "const"),
                 op("e")->stored({}, 8, "const"), op("f")->stored({0xabcd}, 8, "const"),
                 // Cache region: c at 0, the int8 constant i8 at 2, then the block q at 5.
                 op("i8")->stored({-1, 2, 3}, 2, "const_cache", Format::Int8), op("c")->stored({0x0001}, 0, "const_cache"),
                 // A constant the selection never marked belongs to neither image.
                 op("unmarked")->stored({0x9999}, 0, "")};
    op("q")->ro_block({0x7777, 0x8888}, 5, "const_cache");
    op("r")->ro_block({0x00ff}, 10, "const");

    EXPECT_EQ(build_weight_image(ops, const_ops, "const").whole(), words16({0x1234, 0x5678, 0x3c00, 0x4000, 0xabcd, 0x00ff}));
    Bytes cache = words16({0x0001});
    cache.insert(cache.end(), {0xff, 0x02, 0x03});
    const Bytes q = words16({0x7777, 0x8888});
    cache.insert(cache.end(), q.begin(), q.end());
    EXPECT_EQ(build_weight_image(ops, const_ops, "const_cache").whole(), cache);
}

TEST_F(PilothouseTest, AnImageTakesItsConstantsCodesOver) {
    Op* a = op("a")->stored({0x3c00, 0x4000}, 0, "const");
    Op* c = op("c")->stored({0x0001}, 0, "const_cache");
    const_ops = {a, c};
    op("r")->ro_block({0x00ff}, 4, "const");
    Op* view = op("view")->view_of(a);
    EXPECT_EQ(build_weight_image(ops, const_ops, "const").whole(), words16({0x3c00, 0x4000, 0x00ff}));

    // Every reader of a's codes, itself or through a view, is refused; none sees an emptied list.
    const std::string handed_over = "[BUG] a handed its stored codes over to the weight image; they are not kept";
    const std::function<void()> readers[] = {
        [&] { a->visit_hard_value([](auto) {}); }, [&] { a->hard_value(); }, [&] { a->hard_value_copy(); },
        [&] { view->visit_hard_value([](auto) {}); }, [&] { view->hard_value(); },
        // A second image of the same constants.
        [&] { build_weight_image(ops, const_ops, "const"); }};
    for (const auto& read : readers) EXPECT_EQ(velkor::testing::error_of(read), handed_over);
    EXPECT_EQ(a->size(), 4);
    // The other image's constants and the read-only blocks stay where they were.
    EXPECT_EQ(c->hard_value(), HardValue{1});
    ASSERT_TRUE(find("r")->ro_hard_value);
    EXPECT_EQ(find("r")->ro_hard_value->size(), 1u);
    // A stored form set anew is read again.
    a->set_hard_value(HardValue{7});
    EXPECT_EQ(view->hard_value(), HardValue{7});
}

TEST_F(PilothouseTest, ImagesWithoutConstants) {
    op("r")->ro_block({0x0102}, 0, "const");
    EXPECT_EQ(build_weight_image(ops, const_ops, "const").whole(), words16({0x0102}));
    EXPECT_EQ(build_weight_image(ops, const_ops, "const_cache").whole(), Bytes{});
}

TEST_F(PilothouseTest, ABlockOffTheImageEndIsABug) {
    struct Case {
        std::string title;
        std::string mark;
        std::function<void()> build;
        std::string message;
    };
    const Case cases[] = {
        {"three values, then a constant rounded up to 8", "const",
         [&] { const_ops = {op("g")->stored({1, 2, 3}, 0, "const"), op("h")->stored({1}, 8, "const")}; },
         "[BUG] h const addr error"},
        {"the same in the cache", "const_cache",
         [&] { const_ops = {op("g")->stored({1, 2, 3}, 0, "const_cache"), op("h")->stored({1}, 8, "const_cache")}; },
         "[BUG] h const cache addr error"},
        {"an overlap with the constant before", "const",
         [&] { const_ops = {op("g")->stored({1, 2}, 0, "const"), op("h")->stored({1}, 2, "const")}; },
         "[BUG] h const addr error"},
        {"a cached read-only block that does not continue the image", "const_cache",
         [&] {
             const_ops = {op("g")->stored({1}, 0, "const_cache")};
             op("q")->ro_block({5}, 4, "const_cache");
         },
         "[BUG] q ro addr error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ops.clear();
        const_ops.clear();
        c.build();
        try {
            build_weight_image(ops, const_ops, c.mark);
            ADD_FAILURE() << "no error";
        } catch (const Bug& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// ---- Info record --------------------------------------------------------------------------

std::tm local_time(int year) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    return t;
}

TEST_F(PilothouseTest, InfoRecordKeysSizesAndCommandImage) {
    // Commands: op2 at 0, then op1 and op4 share offset 8 and keep their list order; op3 has none.
    Op* op1 = op("op1");
    op1->cmd = {1, 2};
    op1->cmd_addr = 8;
    Op* op2 = op("op2");
    op2->cmd = {3};
    op2->cmd_addr = 0;
    op("op3");
    Op* op4 = op("op4");
    op4->cmd = {0x70000000};
    op4->cmd_addr = 8;
    const_ops = {op("w")->stored({0x3c00}, 0, "const"), op("wc")->stored({0x4000, 0x4200}, 0, "const_cache")};

    memplan::AddrManager memplan("NORMAL");
    memplan.alloc_data_mem(1, v150::memplan::AddrRegion::DataIn, 4, 1, false);
    memplan.alloc_data_mem(2, v150::memplan::AddrRegion::DataOut, 12, 1, false);
    memplan.alloc_data_mem(3, v150::memplan::AddrRegion::Data, 6, 1, false);  // a high-water mark that is no multiple of 4
    memplan.alloc_mcu_struct_mem(8);
    mcuslots::FWManager mcuslots;
    mcuslots.register_fw("MINIMUM_SCALAR", {1, 2, 3, 4, 5, 6, 7, 8});

    const InfoSettings settings{true, false, "NPU64", ""};
    const pack::InfoRecord info =
        build_info_record(ops, const_ops, memplan, mcuslots, "00112233445566778899aabbccddeeff", settings, local_time(2024));

    std::vector<std::string> keys;
    for (const auto& [key, value] : info.entries()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "pb_md5", "compress", "debug_info_enable", "npu_unit",
                                              "mcu_content", "mcu_content_len", "cmd_content", "cmd_content_len",
                                              "weight_content", "weight_content_len", "tmp_content", "tmp_content_len",
                                              "data_content_len", "data_in_len", "data_out_len", "npu_size",
                                              "total_size", "mcu_types", "model_info"}));
    EXPECT_EQ(info.get_text("version"), VELKOR_VERSION);
    EXPECT_EQ(info.get_text("pb_md5"), "00112233445566778899aabbccddeeff");
    EXPECT_EQ(info.get_int("compress"), 1);
    EXPECT_EQ(info.get_int("debug_info_enable"), 0);
    EXPECT_EQ(info.get_text("npu_unit"), "NPU64");
    EXPECT_EQ(info.get_bytes("mcu_content"), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(info.get_int("mcu_content_len"), 8);
    EXPECT_EQ(info.get_bytes("cmd_content"), (Bytes{3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0x70}));
    EXPECT_EQ(info.get_int("cmd_content_len"), 16);
    EXPECT_EQ(info.get_bytes("weight_content"), words16({0x3c00}));
    EXPECT_EQ(info.get_int("weight_content_len"), 2);
    EXPECT_EQ(info.get_bytes("tmp_content"), words16({0x4000, 0x4200}));
    EXPECT_EQ(info.get_int("tmp_content_len"), 4);
    EXPECT_EQ(info.get_int("data_content_len"), 6);
    EXPECT_EQ(info.get_int("data_in_len"), 4);
    EXPECT_EQ(info.get_int("data_out_len"), 12);
    EXPECT_EQ(info.get_int("npu_size"), 16 + 6 + 8 + 4 + 2);
    EXPECT_EQ(info.get_int("total_size"), 16 + 6 + 8 + 4 + 2 + 4 + 12);
    EXPECT_EQ(info.get_texts("mcu_types"), std::vector<std::string>{"MINIMUM_SCALAR"});
    EXPECT_EQ(info.get_text("model_info"), "(20240102030405)");
}

TEST_F(PilothouseTest, ModelInfoStamp) {
    const struct {
        std::string model_info;
        int year;
        std::string expected;
    } cases[] = {
        {"", 2024, "(20240102030405)"},
        {"kws v2", 2024, "kws v2 (20240102030405)"},
        {"", 999, "(9990102030405)"},  // the year is not padded
    };
    const memplan::AddrManager memplan("NORMAL");
    const mcuslots::FWManager mcuslots;
    for (const auto& c : cases) {
        const InfoSettings settings{false, true, "", c.model_info};
        const pack::InfoRecord info = build_info_record({}, {}, memplan, mcuslots, "", settings, local_time(c.year));
        EXPECT_EQ(info.get_text("model_info"), c.expected);
        EXPECT_EQ(info.get_int("debug_info_enable"), 1);
        EXPECT_EQ(info.get_int("tmp_content_len"), 0);
        EXPECT_EQ(info.get_bytes("tmp_content"), Bytes{});
        EXPECT_TRUE(info.get_texts("mcu_types").empty());
    }
}

// ---- Memory report ------------------------------------------------------------------------

class MemReportTest : public PilothouseTest {
protected:
    MemReportTest() {
        const_ops = {op("w0")->constant(6), op("c0")->constant(2000), op("w1")->constant(4), op("x")->constant(4)};
        const auto place = [](OpsBase* o, const char* io_type, int64_t addr) {
            o->set_io_type(io_of(io_type));
            o->data_addr = addr;
        };
        place(const_ops[0], "const", 0);
        place(const_ops[1], "const_cache", 0);
        place(const_ops[2], "const", 8);
        place(const_ops[3], "", 12);  // in no section

        Op* d0 = op("d0");
        d0->constant(4096);  // only its size matters here
        d0->data_addr = 0;
        d0->tmp_size = 10;
        d0->tmp_addr = 4096;
        d0->cmd.assign(5, 0);
        Op* d1 = op("d1");
        d1->constant(16);
        d1->data_addr = 0;
        Op* d2 = op("a_rather_long_operation_name");
        d2->constant(0x1000000);
        d2->data_addr = 0x100000;
        d2->cmd.assign(3, 0);
        other_ops = {d0, d1, d2};
    }
    std::string report(int64_t weight_cache_size) {
        std::ostringstream out;
        print_mem_info(out, const_ops, other_ops, weight_cache_size);
        return out.str();
    }
    OpList other_ops;
};

const char* const kWeights =
    "======================================= WEIGHTS ===========================================\n"
    "cumulative                  self                                    name\n"
    "weight_size                 weight_size                             \n"
    "0x8      ( 8B )             0x8    ( 8B )             w0              \n"
    "0xc      ( 12B )            0x4    ( 4B )             w1              \n";
const char* const kCacheWeights =
    "======================================= CACHE WEIGHTS ========================================\n"
    "cumulative                  self                                    name\n"
    "weight_cache_size           weight_cache_size                       \n"
    "0x7d0    ( 2.0K )           0x7d0  ( 2.0K )           c0              \n";
const char* const kData =
    "========================================= DATA ============================================\n"
    "cumulative                  self                                    cumulative                  self                        name\n"
    "data_size+tmp_size          data_size+tmp_size                      ins_size                    ins_size                    \n"
    "0x100c   ( 4.0K )           0x1000 + 0xc       ( 4.0K + 12B )       0x14     ( 20B )            0x14     ( 20B )          d0              \n"
    "0x100c   ( 4.0K )           0x10 + 0x0         ( 16B + 0B )         0x14     ( 20B )            0x0      ( 0B )           d1              \n"
    "0x1100000 ( 17.0M )          0x1000000 + 0x0    ( 16.0M + 0B )       0x20     ( 32B )            0xc      ( 12B )          a_rather_long_operation_name\n";

TEST_F(MemReportTest, WithACacheTheCachedWeightsHaveTheirSection) {
    EXPECT_EQ(report(4096), std::string(kWeights) + kCacheWeights + kData);
}

TEST_F(MemReportTest, WithoutACacheTheSectionIsLeftOutWhateverTheMarks) {
    EXPECT_EQ(report(0), std::string(kWeights) + kData);
}

TEST_F(MemReportTest, EmptyListsGiveBannersAndHeadersOnly) {
    const_ops.clear();
    other_ops.clear();
    const std::string text = report(1);
    EXPECT_EQ(text, std::string(kWeights).substr(0, std::string(kWeights).find("0x8")) +
                        std::string(kCacheWeights).substr(0, std::string(kCacheWeights).find("0x7d0")) +
                        std::string(kData).substr(0, std::string(kData).find("0x100c")));
}

}  // namespace
}  // namespace velkor::v150::pilothouse
