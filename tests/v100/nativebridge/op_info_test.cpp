// Op-info records: inputs resolved at once or left as holes, the vacancy info read back, holes
// and private words filled afterwards, and fills aimed elsewhere refused.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_of.h"
#include "velkor/v100/nativebridge.h"

namespace velkor::v100::nativebridge {
namespace {

using testing::error_of;
using Words = std::vector<uint32_t>;

// Three ops in the op order 0, 1, 2; op 2 (written second) reads op 0 (written) and op 1 (not
// yet: a hole), op 1 reads op 2.
struct ThreeRecords {
    NativeImage image{Format::Fp16};
    VacancyInfo info0, info2, info1;

    ThreeRecords() {
        image.zudnn_writeop({0, 7, 0, {}, 0, 2, {1, 4}, 0, {}, 0, CPU_IN_ADDR});
        image.zudnn_cmd_get_vacancy_info(info0);
        image.zudnn_writeop({2, 5013, 2, {0, 1}, 0x80, 1, {4}, 12, {10, 20, 0}, 16, CPU_COMMON_ADDR});
        image.zudnn_cmd_get_vacancy_info(info2);
        image.zudnn_writeop({1, 3, 1, {2}, -1, 0, {}, 0, {}, 32, CPU_OUT_ADDR});
        image.zudnn_cmd_get_vacancy_info(info1);
    }
};

TEST(OpInfo, RecordsAndTheirVacancyInfo) {
    ThreeRecords r;
    const Words golden = {
        11, 0, 7,    1, 0,    0,  0, 2, 0,  1, 4,                                        // op 0 at 0
        17, 2, 5013, 3, 0x80, 16, 2, 1, 12, 0, 1, 0, 0xFFFFFFFF, 4, 10, 20, 0,          // op 2 at 44
        11, 1, 3,    2, 0xFFFFFFFF, 32, 1, 0, 0, 2, 44,                                  // op 1 at 112
    };
    EXPECT_EQ(r.image.op_info_image(), golden);

    EXPECT_EQ(r.info0.op_offset, 0);
    EXPECT_EQ(r.info0.op_input_ops_base_offset, 36);
    EXPECT_EQ(r.info0.op_attr_offset, 44);
    EXPECT_EQ(r.info2.op_offset, 44);
    EXPECT_EQ(r.info2.op_input_ops_index[0], 0);  // op 0 was written: resolved
    EXPECT_EQ(r.info2.op_input_ops_index[1], 1);  // op 1 was not: a hole
    EXPECT_EQ(r.info2.op_input_ops_base_offset, 44 + 11 * 4);
    EXPECT_EQ(r.info2.op_attr_offset, 44 + 14 * 4);
    EXPECT_EQ(r.info1.op_offset, 112);
    EXPECT_EQ(r.info1.op_input_ops_index[0], 0);

    const auto records = decode_op_info(r.image.op_info_image());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].offset, 44);
    EXPECT_EQ(records[1].type_id, 5013);
    EXPECT_EQ(records[1].input_ids, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(records[1].input_offsets, (Words{0, 0xFFFFFFFF}));
    EXPECT_EQ(records[1].shape, (std::vector<int32_t>{4}));
    EXPECT_EQ(records[1].attrs, (Words{10, 20, 0}));
    EXPECT_EQ(records[2].cpu_offs, -1);
    EXPECT_EQ(records[2].cpu_type, CPU_OUT_ADDR);
}

// The patch an op builds once every record is written: each hole gets its input's record, and
// here the last private word a value known only then.
TEST(OpInfo, FillingHolesAndPrivateWords) {
    ThreeRecords r;
    const VacancyInfo* infos[] = {&r.info0, &r.info1};  // input records of op 2, in input order
    VacancyData data;
    data.op_input_ops_num = 2;
    for (int i = 0; i < 2; ++i)
        if (r.info2.op_input_ops_index[static_cast<size_t>(i)] == 1) {
            data.op_offset_addr[static_cast<size_t>(i)] = r.info2.op_input_ops_base_offset + 4 * i;
            data.op_input_ops_offset[static_cast<size_t>(i)] = infos[i]->op_offset;
        }
    data.op_attr_offset = r.info2.op_attr_offset + 8;
    data.op_attr[0] = 99;
    data.op_attr_size = 4;
    r.image.zudnn_cmd_fill_vacancy_data(data);
    const auto records = decode_op_info(r.image.op_info_image());
    EXPECT_EQ(records[1].input_offsets, (Words{0, 112}));
    EXPECT_EQ(records[1].attrs, (Words{10, 20, 99}));

    // An input that never got a record (it does not run) keeps the hole.
    data.op_input_ops_offset[1] = -1;
    data.op_attr_size = 0;
    r.image.zudnn_cmd_fill_vacancy_data(data);
    EXPECT_EQ(decode_op_info(r.image.op_info_image())[1].input_offsets, (Words{0, 0xFFFFFFFF}));
}

TEST(OpInfo, FillsAimedElsewhereAreRefused) {
    ThreeRecords r;  // op 2's record: ids at 80, slots at 88 (resolved) and 92 (a hole), shape at
                     // 96, private words at 100 to 112
    const Words before = r.image.op_info_image();
    const auto slot = [](int32_t at, int32_t value) {
        VacancyData data;
        data.op_input_ops_num = 1;
        data.op_offset_addr[0] = at;
        data.op_input_ops_offset[0] = value;
        return data;
    };
    const auto attrs = [](int32_t at, int32_t size) {
        VacancyData data;
        data.op_attr_offset = at;
        data.op_attr_size = size;
        return data;
    };
    const struct {
        std::string what;
        VacancyData data;
        std::string message;
    } cases[] = {
        {"a resolved slot", slot(88, 112),
         "[BUG] zudnn_cmd_fill_vacancy_data: slot 0 aims at byte 88, which is no hole of a record"},
        {"an input id", slot(84, 112),
         "[BUG] zudnn_cmd_fill_vacancy_data: slot 0 aims at byte 84, which is no hole of a record"},
        {"past the image", slot(400, 112),
         "[BUG] zudnn_cmd_fill_vacancy_data: slot 0 aims at byte 400, which is no hole of a record"},
        {"a value naming no record", slot(92, 48),
         "[BUG] zudnn_cmd_fill_vacancy_data: slot 0 gets 48, which names no record"},
        {"the shape", attrs(96, 4),
         "[BUG] zudnn_cmd_fill_vacancy_data: 4 bytes at byte 96 are not private words of a record"},
        {"past the private words", attrs(104, 12),
         "[BUG] zudnn_cmd_fill_vacancy_data: 12 bytes at byte 104 are not private words of a record"},
        {"half a word", attrs(100, 2),
         "[BUG] zudnn_cmd_fill_vacancy_data: 2 bytes at byte 100 are not private words of a record"},
        {"a record without private words", attrs(156, 4),
         "[BUG] zudnn_cmd_fill_vacancy_data: 4 bytes at byte 156 are not private words of a record"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { r.image.zudnn_cmd_fill_vacancy_data(c.data); }), c.message) << c.what;
        EXPECT_EQ(r.image.op_info_image(), before) << c.what;
    }
}

TEST(OpInfo, InputCountsAndRecordFields) {
    EXPECT_EQ(error_of([] { check_input_ops_num("AddN_1", 33); }), "[ERROR] AddN_1 has 33 inputs, at most 32");
    EXPECT_EQ(error_of([] { check_input_ops_num("AddN_1", 32); }), "(no error)");

    NativeImage image(Format::Fp16);
    VacancyInfo info;
    EXPECT_EQ(error_of([&] { image.zudnn_cmd_get_vacancy_info(info); }),
              "[BUG] zudnn_cmd_get_vacancy_info: no record written yet");
    const std::vector<CTYPES_INT> ids(33, 0);
    const struct {
        CmdCommonOp op;
        std::string message;
    } cases[] = {
        {{0, 1, 33, ids, 0, 0, {}, 0, {}, 0, CPU_IN_ADDR}, "[BUG] zudnn_writeop: 33 inputs, a record has 32 slots"},
        {{0, 1, 2, {0}, 0, 0, {}, 0, {}, 0, CPU_IN_ADDR}, "[BUG] zudnn_writeop: 2 inputs with 1 ids"},
        {{0, 1, 0, {}, 0, 2, {4}, 0, {}, 0, CPU_IN_ADDR}, "[BUG] zudnn_writeop: shape length 2 with 1 entries"},
        {{0, 1, 0, {}, 0, 0, {}, 4, {1, 2}, 0, CPU_IN_ADDR}, "[BUG] zudnn_writeop: attr_size 4 for 2 private words"},
        {{0, 1, 0, {}, 0, 0, {}, 0, {}, 0, 0}, "[BUG] zudnn_writeop: address kind 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { image.zudnn_writeop(c.op); }), c.message);
    EXPECT_TRUE(image.op_info_image().empty());
}

}  // namespace
}  // namespace velkor::v100::nativebridge
