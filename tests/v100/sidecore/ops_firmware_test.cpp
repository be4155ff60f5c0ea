// Firmware loads written into a real command image and booked with the real address manager.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "velkor/v100/sidecore.h"

namespace velkor::v100::sidecore {
namespace {

using nativebridge::CmdContent;
using nativebridge::FirmwareLoad;
using nativebridge::NativeImage;

// One compile's image, address manager and firmware records.
struct Compile {
    NativeImage image{v180::numkit::Format::Fp16};
    memplan::AddrManager addr;
    OpsFirmware firmware{addr, image};

    // `n` MCU commands of other ops (16 bytes each), booked as the ops would.
    void commands(int n) {
        int32_t tail = -1;
        for (int i = 0; i < n; ++i) {
            memplan::SizeMap sizes;
            sizes.NPU_SIZE = image.zudnn_mcu(19, CmdContent{addr.get_addr("NPU_OFFS"), 0, &tail}, 0);
            addr.assign_size(sizes);
        }
    }
};

TEST(OpsFirmware, PrivateLoadThenReloadBehindAnOp) {
    Compile c;
    c.commands(32);
    ASSERT_EQ(c.addr.get_addr("NPU_OFFS"), 512);
    c.firmware.write_priv_firmware("Transpose", true, 10016, 7);

    // A load is one 12-byte command: the private one at 512, the reload right behind it, both
    // booked at once, each its own chain until the command chain links them.
    EXPECT_EQ(c.firmware.get_priv_firmware_npu_offs(7), (PrivateFirmwareInfo{512, 512, 524, 524}));
    EXPECT_EQ(c.addr.get_addr("NPU_OFFS"), 536);
    EXPECT_EQ(c.image.firmware_list(), (std::vector<FirmwareLoad>{{512, 10016}, {524, 0}}));
    const auto cmds = nativebridge::decode_commands(c.image.command_image());
    ASSERT_EQ(cmds.size(), 34u);
    for (size_t i : {32u, 33u}) {
        EXPECT_EQ(cmds[i].name, "load_firmware");
        EXPECT_EQ(cmds[i].field("next_cmd_offs"), 0xFFFFFFFFu);
    }
    EXPECT_EQ(cmds[32].field("selector"), 10016u);
    EXPECT_EQ(cmds[33].field("selector"), 0u);

    // Loaded again for the same op: a second pair behind the first; the record names it.
    c.firmware.write_priv_firmware("Transpose", true, 10016, 7);
    EXPECT_EQ(c.firmware.get_priv_firmware_npu_offs(7), (PrivateFirmwareInfo{536, 536, 548, 548}));
    EXPECT_EQ(c.addr.get_addr("NPU_OFFS"), 560);
}

TEST(OpsFirmware, OnlyPrivateTypesThatNeedFirmwareLoad) {
    Compile c;
    const struct {
        std::string type;
        bool need_fw;
    } nothing_loaded[] = {{"Transpose", false}, {"MatMul", true}, {"transpose", true}};
    for (const auto& [type, need_fw] : nothing_loaded) {
        c.firmware.write_priv_firmware(type, need_fw, typeindex::OpsDict::get_op_type_id(type), 3);
        EXPECT_EQ(c.firmware.get_priv_firmware_npu_offs(3), std::nullopt) << type;
        EXPECT_EQ(c.addr.get_addr("NPU_OFFS"), 0) << type;
    }
    EXPECT_EQ(OpsFirmware::PRIVATE_FIRMWARE_TYPE(), (std::vector<std::string>{"Transpose", "Conv2D_1x1_Transpose"}));
    EXPECT_EQ(testing::error_of([&] { c.firmware.write_priv_firmware("Conv2D_1x1_Transpose", true, std::nullopt, 4); }),
              "[BUG] write_priv_firmware: op 4 of type Conv2D_1x1_Transpose has no op-type id to select its firmware");
}

TEST(OpsFirmware, PublicLoadsOfOneCompile) {
    Compile c;
    EXPECT_EQ(c.firmware.get_pub_firmware_npu_offs(), std::nullopt);
    c.firmware.write_pub_firmware();
    c.commands(3);
    c.firmware.write_pub_firmware();
    // Both stay booked; the record names the second.
    EXPECT_EQ(c.firmware.get_pub_firmware_npu_offs(), (PublicFirmwareInfo{60, 60}));
    EXPECT_EQ(c.addr.get_addr("NPU_OFFS"), 72);
    EXPECT_EQ(c.image.firmware_list(), (std::vector<FirmwareLoad>{{0, 0}, {60, 0}}));

    // The next compile knows none of them.
    Compile next;
    EXPECT_EQ(next.firmware.get_pub_firmware_npu_offs(), std::nullopt);
}

}  // namespace
}  // namespace velkor::v100::sidecore
