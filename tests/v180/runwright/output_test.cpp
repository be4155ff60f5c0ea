// Command generation, the memory report, the op dump and the image record.
#include <cstring>
#include <regex>

#include "driver_fixture.h"

namespace velkor::v180::runwright {
namespace {

using v150::pack::Bytes;

constexpr uint32_t COMPACT = 0x20000;
constexpr uint32_t END = 0x70000000;

using CommandTest = DriverTest;

TEST_F(CommandTest, OpsGetOffsetsCompactCommandsAndOneEnd) {
    configure({});
    TestOp* a = op("a");
    TestOp* b = op("b");
    TestOp* c = op("c");
    TestOp* d = op("d");
    a->mcu_commands({7, 8});
    c->mcu_commands({9});
    ops() = {a, b, c, d};
    driver.generate_cmd();
    EXPECT_EQ(a->cmd_addr, 0);
    EXPECT_EQ(b->cmd_addr, 24);  // behind a's 6 compact words
    EXPECT_EQ(c->cmd_addr, 24);
    EXPECT_EQ(d->cmd_addr, 36);  // the total booked when no later op has commands
    EXPECT_EQ(a->cmd, (std::vector<uint32_t>{2 | COMPACT, 7, 7, 2 | COMPACT, 8, 8}));
    EXPECT_TRUE(b->cmd.empty());
    EXPECT_TRUE(b->cmd_type.empty());
    EXPECT_EQ(c->cmd, (std::vector<uint32_t>{2, END, 9, 9}));  // the last command, full form
    EXPECT_EQ(driver.memplan().get_addr(v150::memplan::AddrRegion::Cmd), 36);
}

TEST_F(CommandTest, NamedOpsAreTimedEvenWithoutCommands) {
    configure({{"DEBUG_TIME_OPS", "[b]"}});
    TestOp* a = op("a");
    TestOp* b = op("b");
    TestOp* c = op("c");
    a->mcu_commands({7});
    c->mcu_commands({9});
    ops() = {a, b, c};
    Stdout out;
    driver.generate_cmd();
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(b->cmd, (std::vector<uint32_t>{3 | COMPACT, 4097, 3 | COMPACT, 8193}));
    EXPECT_EQ(b->cmd_type, (std::vector<std::string>{"time", "time"}));
    EXPECT_EQ(b->cmd_addr, 12);
    EXPECT_EQ(c->cmd_addr, 28);
    EXPECT_EQ(c->cmd, (std::vector<uint32_t>{2, END, 9, 9}));
}

TEST_F(CommandTest, DumpingTimesEveryOpAndPrintsTheTable) {
    configure({{"DEBUG_TIME_OPS", "[b]"}, {"DUMP_OPS_TIME", "true"}});
    TestOp* a = op("a");
    TestOp* b = op("b");
    TestOp* c = op("c");
    a->mcu_commands({7});
    ops() = {a, b, c};
    Stdout out;
    driver.generate_cmd();
    EXPECT_EQ(out.text(), "TIME_ID: OP_NAME\n      1: a\n      2: b\n      3: b\n");
    EXPECT_EQ(a->cmd, (std::vector<uint32_t>{3 | COMPACT, 4097, 2 | COMPACT, 7, 7, 3 | COMPACT, 8193}));
    // b: its own pair inside the dump pair; the model ends with the outer end command.
    EXPECT_EQ(b->cmd, (std::vector<uint32_t>{3 | COMPACT, 4099, 3 | COMPACT, 4098, 3 | COMPACT, 8194, 3, END, 8195}));
    EXPECT_EQ(b->cmd_type, (std::vector<std::string>(4, "time")));
    EXPECT_EQ(b->cmd_addr, 28);
    EXPECT_TRUE(c->cmd.empty());
    EXPECT_EQ(c->cmd_addr, 28 + 32);
}

TEST_F(CommandTest, AModelWithoutCommandsIsAnErrorNamingIt) {
    configure({{"MODEL_FILE", "quiet.pb"}});
    TestOp* a = op("a");
    ops() = {a};
    const std::string message = error_text<Error>([&] { driver.generate_cmd(); });
    EXPECT_EQ(message.rfind("[ERROR] ", 0), 0u) << message;
    EXPECT_NE(message.find("quiet.pb"), std::string::npos) << message;
    EXPECT_EQ(a->cmd_addr, 0);
}

class ReportTest : public DriverTest {
protected:
    void SetUp() override {
        configure({{"INPUT_OPS", "{x: [1, 4]}"}, {"OUTPUT_OPS", "[y]"}});
        read_model({"x"}, {"y"});
    }
};

const char* const WEIGHTS_HEAD =
    "======================================= WEIGHTS ===========================================\n"
    "cumulative                  self                                    name\n"
    "weight_size                 weight_size                             \n";
const char* const DATA_HEAD =
    "========================================= DATA ============================================\n"
    "cumulative                  self                                    cumulative                  self       "
    "                 name\n"
    "data_size+tmp_size          data_size+tmp_size                      ins_size                    ins_size   "
    "                 \n";

TEST_F(ReportTest, WeightAndDataLines) {
    TestOp* x = op("x");
    x->sized(8)->io(IoType::In);
    x->cmd = {1, 2, 3, 4, 5};
    TestOp* w1 = op("w1");
    w1->constant(HardValue(31, 0), Format::Int16)->io(IoType::Const);
    w1->data_addr = 0x100;
    w1->set_size(62);
    TestOp* big = op("big");
    big->constant({}, Format::Int16)->io(IoType::Const);
    big->data_addr = 0;
    big->set_size(0x100000);
    TestOp* k = op("k");
    k->sized(100);
    k->data_addr = 0x40;
    k->cmd = {1, 2, 3};
    TestOp* m = op("m");
    m->sized(1536);
    m->data_addr = 0;
    m->tmp_addr = 0x600;
    m->tmp_size = 30;
    TestOp* view = op("view");
    refer(view, k);
    view->cmd = {1};
    TestOp* n = op("n");
    n->sized(4);
    n->data_addr = 0;
    n->cmd = {1, 2};
    TestOp* y = op("y");
    y->io(IoType::SeparateOut);
    y->sized(64);
    y->cmd = {1, 2, 3, 4};
    ops() = {x, w1, big, k, m, view, n, y};

    Stdout out;
    driver.print_mem_info();
    const std::string expected = std::string(WEIGHTS_HEAD) +
        // w1 at 0x100, 62 bytes: ends at 0x140
        "0x140   " " ( 320B )       " "    " "0x40  " " ( 64B )        " "    " "w1              \n"
        "0x100000" " ( 1.0M )       " "    " "0x100000" " ( 1.0M )       " "    " "big             \n" +
        DATA_HEAD +
        "0xa4    " " ( 164B )       " "    " "0x64 + 0x0        " " ( 100B + 0B )    "
        "    0xc     " " ( 12B )        " "    0xc     " " ( 12B )        " "  " "k               \n"
        "0x620   " " ( 1.5K )       " "    " "0x600 + 0x20      " " ( 1.5K + 32B )   "
        "    0xc     " " ( 12B )        " "    0x0     " " ( 0B )         " "  " "m               \n"
        "0x620   " " ( 1.5K )       " "    " "0x4 + 0x0         " " ( 4B + 0B )      "
        "    0x14    " " ( 20B )        " "    0x8     " " ( 8B )         " "  " "n               \n";
    EXPECT_EQ(out.text(), expected);
}

TEST_F(ReportTest, WithoutOpsOnlyTheHeadingsArePrinted) {
    TestOp* x = op("x");
    x->io(IoType::In);
    TestOp* y = op("y");
    y->io(IoType::SeparateOut);
    ops() = {x, y};
    Stdout out;
    driver.print_mem_info();
    EXPECT_EQ(out.text(), std::string(WEIGHTS_HEAD) + DATA_HEAD);
}

using DumpTest = DriverTest;

TEST_F(DumpTest, OpDumpWithTotals) {
    Stdout empty;
    driver.ops_dump();
    EXPECT_EQ(empty.text(),
              "-----------OPS----------\ntotal ops: 0\ntotal weights num: 0\ntotal flops:       0\n"
              "------------------------\n");

    TestOp* a = op("a", "Conv2D");
    TestOp* b = op("b", "Relu");
    a->weights = 300;
    a->flops = 12345;
    b->flops = 5;
    ops() = {a, b};
    EXPECT_EQ(driver.get_weights_num(), 300);
    EXPECT_EQ(driver.get_costcount(), 12350);
    Stdout out;
    driver.ops_dump();
    EXPECT_EQ(out.text(), "-----------OPS----------\n" + a->str() + "\n" + b->str() +
                              "\ntotal ops: 2\ntotal weights num: 300\ntotal flops:       12350\n"
                              "------------------------\n");
}

TEST_F(DumpTest, StatisticsCountTypesInFirstSeenOrder) {
    {
        Stdout out;
        driver.statistics();
        EXPECT_EQ(out.text(), "");
    }
    ops() = {op("c1", "Conv2D"), op("r", "Relu"), op("c2", "Conv2D")};
    Stdout out;
    driver.statistics();
    EXPECT_EQ(out.text(), "Conv2D = 2\nRelu = 1\n");
}

class ParcelTest : public DriverTest {
protected:
    void SetUp() override {
        configure({{"INPUT_OPS", "{x: [1, 4]}"},
                   {"OUTPUT_OPS", "[y]"},
                   {"NPU_UNIT", "NPU64"},
                   {"MODEL_INFO", "abcd"},
                   {"COMPRESS_ENABLE", "true"}});
        read_model({"x"}, {"y"});
        x = op("x");
        x->sized(8)->io(IoType::In);
        c8 = op("c8");
        c8->constant({1, -2, 3}, Format::Int8)->io(IoType::Const);
        h = op("h");
        h->constant({0x3c00, 0xbc00}, Format::Fp16)->io(IoType::Const);
        s16 = op("s16");
        s16->constant({-300}, Format::Int16)->io(IoType::Const);
        k = op("k");
        k->sized(16);
        k->format = Format::Int8;
        k->ro_size = 2;
        k->ro_hard_value = HardValue{5, -6};
        k2 = op("k2");
        k2->sized(5);
        k2->ro_size = 2;
        k2->ro_hard_value = HardValue{7};
        y = op("y");
        y->sized(32)->io(IoType::SeparateOut);
        link(k, {x, c8, h});
        link(k2, {k, s16});
        link(y, {k2});
        ops() = {x, c8, h, s16, k, k2, y};
    }
    void place() {
        driver._gen_tensor_dependency();
        driver._process_memory();
    }

    TestOp *x, *c8, *h, *s16, *k, *k2, *y;
};

Bytes le_words(const std::vector<uint32_t>& words) {
    Bytes bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

TEST_F(ParcelTest, ImagesAndRecord) {
    place();
    ASSERT_EQ(c8->data_addr, 0);
    ASSERT_EQ(h->data_addr, 3);
    ASSERT_EQ(s16->data_addr, 7);
    ASSERT_EQ(k->ro_addr, 9);
    ASSERT_EQ(k2->ro_addr, 11);
    // Commands land in command-offset order; equal offsets keep list order.
    k->cmd = {1, 2};
    k->cmd_addr = 8;
    k2->cmd = {3};
    k2->cmd_addr = 0;
    y->cmd = {4, 0xffffffff};
    y->cmd_addr = 8;

    const auto parcel = driver.pack_into_parcel();
    const auto& info = parcel->head;
    EXPECT_EQ(info.get_bytes("cmd_content"), le_words({3, 1, 2, 4, 0xffffffff}));
    EXPECT_EQ(info.get_int("cmd_content_len"), 20);
    const Bytes weights{1, 0xfe, 3,                  // int8
                        0x00, 0x3c, 0x00, 0xbc,      // fp16 patterns
                        0xd4, 0xfe,                  // int16 -300
                        5, 0xfa,                     // k's read-only block, int8
                        7, 0,                        // k2's, int16
                        0, 0, 0};                    // padding to the stated length
    EXPECT_EQ(info.get_bytes("weight_content"), weights);
    EXPECT_EQ(info.get_int("weight_content_len"), 16);
    ASSERT_EQ(driver.memplan().get_addr(v150::memplan::AddrRegion::Data), 16 + 5);
    EXPECT_EQ(info.get_int("data_content_len"), 24);
    EXPECT_EQ(info.get_int("data_in_len"), 8);
    EXPECT_EQ(info.get_int("data_out_len"), 32);
    EXPECT_EQ(info.get_bytes("tmp_content"), Bytes{});
    EXPECT_EQ(info.get_int("tmp_content_len"), 0);
    EXPECT_EQ(info.get_bytes("mcu_content"), Bytes{});
    EXPECT_EQ(info.get_int("mcu_content_len"), 0);
    EXPECT_EQ(info.get_int("npu_size"), 20 + 24 + 16);  // commands, rounded data and weights
    EXPECT_EQ(info.get_int("total_size"), 60 + 8 + 32);
    EXPECT_EQ(info.get_int("compress"), 1);
    EXPECT_EQ(info.get_int("debug_info_enable"), 0);
    EXPECT_EQ(info.get_text("npu_unit"), "NPU64");
    EXPECT_EQ(info.get_text("pb_md5"), driver.pb_md5());
    EXPECT_TRUE(info.get_texts("mcu_types").empty());
    EXPECT_TRUE(std::regex_match(info.get_text("model_info"), std::regex(R"(abcd \(20\d\d[01]\d[0-3]\d[0-2]\d[0-5]\d[0-6]\d\))")))
        << info.get_text("model_info");
    EXPECT_EQ(entry_ids(parcel->inputs), uids(OpList{x}));
    EXPECT_EQ(entry_ids(parcel->outputs), uids(OpList{y}));

    // The record's own keys stand in their order; the packers' extra keys may stand anywhere.
    std::vector<std::string> keys;
    for (const auto& [key, value] : info.entries())
        if (key != "tmp_content" && key != "npu_unit") keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "pb_md5", "compress", "debug_info_enable", "mcu_content",
                                              "mcu_content_len", "cmd_content", "cmd_content_len", "weight_content",
                                              "weight_content_len", "data_content_len", "data_in_len", "data_out_len",
                                              "tmp_content_len", "npu_size", "total_size", "mcu_types", "model_info"}));
}

TEST_F(ParcelTest, TheStampStandsAloneWithoutModelInfo) {
    configure({{"INPUT_OPS", "{x: [1, 4]}"}, {"OUTPUT_OPS", "[y]"}});
    place();
    const auto parcel = driver.pack_into_parcel();
    EXPECT_TRUE(std::regex_match(parcel->head.get_text("model_info"), std::regex(R"(\(\d{14}\))")))
        << parcel->head.get_text("model_info");
    EXPECT_EQ(parcel->head.get_text("npu_unit"), "");
}

TEST_F(ParcelTest, BlocksMustLieBackToBack) {
    place();
    const struct {
        const char* what;
        std::function<void()> spoil;
        std::string message;
    } cases[] = {
        {"first constant off 0", [&] { c8->data_addr = 1; }, "[BUG] c8 const addr error"},
        {"gap between constants", [&] { s16->data_addr = 8; }, "[BUG] s16 const addr error"},
        {"read-only block apart", [&] { k2->ro_addr = 12; }, "[BUG] k2 ro addr error"},
        {"read-only block over the constants", [&] { k->ro_addr = 8; }, "[BUG] k ro addr error"},
    };
    for (const auto& c : cases) {
        const int64_t saved[] = {c8->data_addr, s16->data_addr, k->ro_addr, k2->ro_addr};
        c.spoil();
        EXPECT_EQ(error_text<Bug>([&] { driver.pack_into_parcel(); }), c.message) << c.what;
        c8->data_addr = saved[0];
        s16->data_addr = saved[1];
        k->ro_addr = saved[2];
        k2->ro_addr = saved[3];
    }
}

TEST_F(ParcelTest, AConstantOfAnotherFormatIsAnErrorNamingIt) {
    h->format = Format::Fp32;
    place();
    const std::string message = error_text<Error>([&] { driver.pack_into_parcel(); });
    EXPECT_EQ(message.rfind("[ERROR] ", 0), 0u) << message;
    EXPECT_NE(message.find(" h "), std::string::npos) << message;
    EXPECT_NE(message.find("fp32"), std::string::npos) << message;
}

}  // namespace
}  // namespace velkor::v180::runwright
