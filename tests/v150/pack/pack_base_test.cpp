#include <gtest/gtest.h>

#include "parcel_fixture.h"
#include "velkor/common/error.h"
#include "velkor/v150/pack/pack_util.h"

namespace velkor::v150::pack {
namespace {

using PackBaseTest = PackTest;

TEST(PackFactory, KindsByExactName) {
    EXPECT_NE(dynamic_cast<PackHeadJsonBinary*>(PackFactory::get_packager().get()), nullptr);
    EXPECT_NE(dynamic_cast<PackCCode*>(PackFactory::get_packager("c_code").get()), nullptr);
    EXPECT_EQ(PackFactory::get_packager("RAW"), nullptr);
    EXPECT_EQ(PackFactory::get_packager(""), nullptr);
    EXPECT_NE(PackFactory::get_packager("raw"), PackFactory::get_packager("raw"));
}

TEST_F(PackBaseTest, SummaryWithoutMcuTypesAndWhenQuiet) {
    auto info = small_record();
    info.set("mcu_types", std::vector<std::string>{});
    info.set("npu_size", int64_t{1});  // printed as the record holds it
    {
        ConfigScope scope(settings);
        ::testing::internal::CaptureStdout();
        Pack().print_parcel_len(info);
        const std::string text = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(text.substr(text.find("Total NPU")),
                  "Total NPU Size (Mem0+Mem1+Mem2+Mem5+Mem6): 1\nTotal Memory Size: 96\n------------------------\n");
    }
    settings.set("QUIET", "true");
    ConfigScope scope(settings);
    ::testing::internal::CaptureStdout();
    Pack().print_parcel_len(info);
    Pack().package(parcel());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(PackBaseTest, McuTypesBecomeConfigurationLines) {
    const Pack pack;
    EXPECT_EQ(pack._mcu_types_to_config({}), "");
    EXPECT_EQ(pack._mcu_types_to_config({"maximum_scalar"}), "\nCONFIG_NPU_MAXIMUM_SCALAR");
    EXPECT_EQ(pack._mcu_types_to_config({"a1", "B_c"}), "\nCONFIG_NPU_A1\nCONFIG_NPU_B_C");
}

TEST_F(PackBaseTest, DumpContentWritesTheThreeImages) {
    ConfigScope scope(settings);
    write_file_atomic((dir / "cmd.bin").string(), "old and longer");
    Pack().dump_content(small_record(), dir.path().string());
    EXPECT_EQ(read_file_bytes((dir / "ops.bin").string()), std::string("\x01\x02\x03\x04"));
    EXPECT_EQ(read_file_bytes((dir / "weight.bin").string()), std::string("\x00\x3c\x00\x40", 4));
    EXPECT_EQ(read_file_bytes((dir / "cmd.bin").string()), std::string("\x41\x00\x02\x00\x00\x00\x00\x70", 8));

    testing::TempDir other;
    InfoRecord partial;
    partial.set("mcu_content", Bytes{1});
    EXPECT_THROW(Pack().dump_content(partial, other.path().string()), Bug);
    EXPECT_FALSE(std::filesystem::exists(other / "ops.bin")) << "nothing is written before every image is found";
}

TEST(PackJson, StringsAreEscapedToPureAscii) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"\n\r\t\b\f\x01\x7f", "\"\\n\\r\\t\\b\\f\\u0001\\u007f\""},
        {"\xc3\xa8\xe2\x82\xac", "\"\\u00e8\\u20ac\""},
        {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
        {"bad\xff!", "\"bad\\ufffd!\""},
        {"cut\xe2\x82", "\"cut\\ufffd\\ufffd\""},
    };
    for (const auto& [text, json] : cases) EXPECT_EQ(json_string(text), json);
    EXPECT_EQ(json_string_list({}), "[]");
    EXPECT_EQ(json_string_list({"a", "b"}), "[\"a\", \"b\"]");
}

}  // namespace
}  // namespace velkor::v150::pack
