#include <optional>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "parcel_fixture.h"
#include "velkor/common/error.h"

namespace velkor::v150::pack {
namespace {

using namespace std::string_literals;

using ContainerTest = PackTest;

std::string bytes_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST_F(ContainerTest, ByteForByteAndReadBack) {
    ConfigScope scope(settings);
    PackHeadJsonBinary packer;
    ::testing::internal::CaptureStdout();
    packer.package(parcel());
    const std::string printed = ::testing::internal::GetCapturedStdout();

    const std::string json = fmt::format(
        R"({{"input_ops": [{{"io_type": 0, "op_name": "in/a:0", "op_id": {}, "data_addr": 0, "shape": [1, 2], "shape_len": 2}}], )"
        R"("output_ops": [{{"io_type": 1, "op_name": "out", "op_id": {}, "data_addr": 0, "shape": [1, 2], "shape_len": 2}}, )"
        R"({{"io_type": 1, "op_name": "3x3-score", "op_id": {}, "data_addr": 8, "shape": [], "shape_len": 0}}], )"
        R"("input_num": 1, "output_num": 2, "cmd_content_len": 8, "weight_content_len": 4, "data_content_len": 64, )"
        R"("mcu_content_len": 4, "data_in_len": 4, "data_out_len": 12, "tmp_content_len": 0, "version": "0.1.0", )"
        R"("pb_md5": "0123456789abcdef0123456789abcdef", "npu_unit": "NPU64", "total_size": 96, "npu_size": 80, )"
        R"j("model_info": "mod\u00e8le \"v2\" (20240102030405)"}})j",
        in->uid(), out->uid(), score->uid());
    ASSERT_LT(json.size(), 65536u);
    std::string expected = "NPUB";
    expected += std::string("\0\0", 2) + static_cast<char>(json.size() >> 8) + static_cast<char>(json.size() & 0xFF);
    expected += json;
    expected += '\0';
    expected += "\x41\x00\x02\x00\x00\x00\x00\x70"s;
    expected += "\x00\x3c\x00\x40"s;
    expected += "\x01\x02\x03\x04"s;
    expected += "\xff\xff\xff\xff"s;
    const std::string file = output();
    EXPECT_EQ(file, expected);
    EXPECT_EQ(file.size(), 13 + json.size() + 8 + 4 + 4);

    // Read back: the sections are found from the JSON record alone.
    const uint32_t json_len = (uint8_t(file[4]) << 24) | (uint8_t(file[5]) << 16) | (uint8_t(file[6]) << 8) | uint8_t(file[7]);
    const auto record = nlohmann::json::parse(file.substr(8, json_len));
    EXPECT_EQ(file[8 + json_len], '\0');
    size_t at = 9 + json_len;
    const auto info = small_record();
    for (const char* key : {"cmd_content", "weight_content", "mcu_content"}) {
        const size_t len = record[std::string(key) + "_len"].get<size_t>();
        EXPECT_EQ(file.substr(at, len), bytes_text(info.get_bytes(key))) << key;
        at += len;
    }
    EXPECT_EQ(file.substr(at), "\xff\xff\xff\xff"s);
    EXPECT_EQ(record["model_info"], "mod\xc3\xa8le \"v2\" (20240102030405)");
    EXPECT_EQ(record["output_ops"][1]["op_name"], "3x3-score");
    EXPECT_EQ(record["input_ops"][0]["op_id"], in->uid());

    EXPECT_EQ(printed,
              "Memory allocation info:\n"
              "Mem0(ops): 4\n"
              "Mem1(data): 64\n"
              "Mem2(instruction): 8\n"
              "Mem3(in): 4\n"
              "Mem4(out): 12\n"
              "Mem5(tmp content): 0\n"
              "Mem6(weights): 4\n"
              "Total NPU Size (Mem0+Mem1+Mem2+Mem5+Mem6): 80\n"
              "Total Memory Size: 96\n"
              "------------------------\n"
              "MCU Configuration:\n"
              "CONFIG_NPU_MAXIMUM_SCALAR\n"
              "------------------------\n");
}

TEST_F(ContainerTest, EmptyListsAndTheLengthFieldOfA768ByteRecord) {
    settings.set("QUIET", "true");
    ConfigScope scope(settings);
    auto info = small_record();
    info.set("mcu_content", Bytes{});
    info.set("mcu_content_len", int64_t{0});
    // The weight-cache image follows the MCU image, before the check field.
    Bytes tmp_content(512);
    for (size_t i = 0; i < tmp_content.size(); ++i) tmp_content[i] = static_cast<uint8_t>(i * 7);
    info.set("tmp_content", tmp_content);
    info.set("tmp_content_len", int64_t{512});
    // Pad the model description until the JSON text is exactly 768 (0x300) bytes.
    const size_t base = PackHeadJsonBinary()._pack_json(info, {}, {}).size();
    info.set("model_info", info.get_text("model_info") + std::string(768 - base, 'x'));
    ::testing::internal::CaptureStdout();
    PackHeadJsonBinary().package(*kit::layerroad::make_parcel(info, {}, {}));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    const std::string file = output();
    EXPECT_EQ(file.substr(0, 8), "NPUB\x00\x00\x03\x00"s);
    EXPECT_EQ(file.size(), 13u + 768 + 8 + 4 + 512);
    const auto record = nlohmann::json::parse(file.substr(8, 768));
    EXPECT_TRUE(record["input_ops"].empty());
    EXPECT_EQ(record["output_num"], 0);
    EXPECT_EQ(record["tmp_content_len"], 512);
    EXPECT_EQ(file.substr(file.size() - 520, 4), "\x00\x3c\x00\x40"s);
    EXPECT_EQ(file.substr(file.size() - 516, 512), bytes_text(tmp_content));
    EXPECT_EQ(file.substr(file.size() - 4), "\xff\xff\xff\xff"s);
}

// A record that cannot be packed stops the packer before the output file is touched.
TEST_F(ContainerTest, BadRecordsLeaveTheOutputFileAlone) {
    ConfigScope scope(settings);
    struct Case {
        std::string key;
        std::optional<InfoValue> value;  // none: the key is removed
        std::string message;
    };
    const Case cases[] = {
        {"npu_unit", std::nullopt, "[BUG] info record has no key npu_unit"},
        {"mcu_types", std::nullopt, "[BUG] info record has no key mcu_types"},
        {"cmd_content_len", int64_t{12}, "[BUG] info record cmd_content_len is 12 but cmd_content holds 8 bytes"},
        // A cache image the record states but does not hold is never silently left out.
        {"tmp_content_len", int64_t{4}, "[BUG] info record tmp_content_len is 4 but tmp_content holds 0 bytes"},
        {"data_content_len", int64_t{-1}, "[BUG] info record key data_content_len is negative (-1)"},
        {"version", int64_t{1}, "[BUG] info record key version has the wrong type"},
    };
    for (const auto& c : cases) {
        const InfoRecord full = small_record();
        InfoRecord info;
        for (const auto& [key, value] : full.entries())
            if (key != c.key) info.set(key, value);
            else if (c.value) info.set(key, *c.value);
        write_file_atomic(output_file().string(), "previous");
        try {
            PackHeadJsonBinary().package(parcel(info));
            ADD_FAILURE() << c.key;
        } catch (const Bug& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_EQ(output(), "previous") << c.key;
    }
    auto* unplaced = arena.make<TensorOp>("late", book, Shape{2}, -1);
    try {
        PackHeadJsonBinary().package(*kit::layerroad::make_parcel(small_record(), {in}, {unplaced}));
        ADD_FAILURE();
    } catch (const Bug& e) {
        EXPECT_STREQ(e.what(), "[BUG] op late has no data address to pack");
    }
    EXPECT_EQ(output(), "previous");
}

}  // namespace
}  // namespace velkor::v150::pack
