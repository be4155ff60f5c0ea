// A whole depthwise convolution run tile by tile through the cache: the commands are executed
// on a model of memory (copies element by element, the depthwise command on its channel-major
// buffers) and the result is compared with the convolution computed directly.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "support/element_bytes.h"
#include "velkor/v122/depthtiler.h"
#include "velkor/v150/memplan.h"
#include "velkor/v180/bitloom/conv_encoders.h"
#include "velkor/v180/bitloom/data_cmd.h"

namespace velkor::v122::depthtiler {
namespace {

using v180::numkit::Format;

using v180::bitloom::CmdAssist;
using v180::bitloom::COPY_CMD_LIST;
using v180::bitloom::DS_CONV2D_CMD_LIST;
using v180::bitloom::FieldTable;
namespace memplan = v150::memplan;
using velkor::testing::S16;

struct Conv {
    const char* what;
    Shape in_shape;
    Shape w_hwcm;  // [rows, columns, channels, multiplier]
    const char* w_format;
    std::vector<int64_t> strides, padding;
    int64_t cache_size;
};

int64_t weight(int64_t i, int64_t j, int64_t c, int64_t m) { return (i * 5 + j * 3 + c * 2 + m) % 7 - 3; }
int64_t input(int64_t r, int64_t c, int64_t k) { return (r * 31 + c * 7 + k * 3) % 17 - 8; }

// Memory by byte address, one 16-bit element per entry. Reading what nothing wrote fails.
class Memory {
public:
    void write(int64_t addr, int64_t value) {
        values_[addr] = value;
        if ((addr & 0xF0000000) == memplan::BASE_CACHE_ADDR) cache_.insert(addr);
    }
    int64_t read(int64_t addr) const {
        const auto it = values_.find(addr);
        if (it == values_.end()) ADD_FAILURE() << "read of unwritten address 0x" << std::hex << addr;
        return it == values_.end() ? 0 : it->second;
    }
    const std::set<int64_t>& cache_addresses() const { return cache_; }
    std::map<int64_t, int> write_counts;  // writes per address of the output tensor

private:
    std::map<int64_t, int64_t> values_;
    std::set<int64_t> cache_;
};

int64_t field(const FieldTable& table, std::span<const uint32_t> cmd, const char* name) {
    return CmdAssist::get_cmd_domain(table, name, cmd);
}

void run_copy(std::span<const uint32_t> cmd, Memory& mem) {
    ASSERT_EQ(field(COPY_CMD_LIST, cmd, "proc_type"), 2);
    ASSERT_EQ(field(COPY_CMD_LIST, cmd, "in_format"), 2) << "int16";
    ASSERT_EQ(field(COPY_CMD_LIST, cmd, "out_format"), 2) << "int16";
    const int64_t src = field(COPY_CMD_LIST, cmd, "data_addr"), dst = field(COPY_CMD_LIST, cmd, "out_addr");
    const int64_t in_c = field(COPY_CMD_LIST, cmd, "in_c_stride"), in_wc = field(COPY_CMD_LIST, cmd, "in_wc_stride");
    const int64_t out_c = field(COPY_CMD_LIST, cmd, "out_c_stride"), out_wc = field(COPY_CMD_LIST, cmd, "out_wc_stride");
    for (int64_t h = 0; h < field(COPY_CMD_LIST, cmd, "height"); ++h)
        for (int64_t w = 0; w < field(COPY_CMD_LIST, cmd, "width"); ++w)
            for (int64_t k = 0; k < field(COPY_CMD_LIST, cmd, "channel"); ++k) {
                const int64_t to = dst + (h * out_wc + w * out_c + k) * S16;
                mem.write(to, mem.read(src + (h * in_wc + w * in_c + k) * S16));
                ++mem.write_counts[to];
            }
}

// Channel-major input [C][H][W] to channel-major output [C*M][OH][OW], zero padding.
void run_ds_conv(std::span<const uint32_t> cmd, const Shape& w_hwcm, Memory& mem) {
    const auto f = [&](const char* name) { return field(DS_CONV2D_CMD_LIST, cmd, name); };
    const int64_t channel = f("channel"), multi = f("multi_channel");
    const int64_t pt = f("padding_top"), pl = f("padding_left");
    const int64_t height = f("in_height") - pt - f("padding_bottom"), width = f("in_width") - pl - f("padding_right");
    const int64_t out_h = f("out_height"), out_w = f("out_width");
    ASSERT_EQ(f("filter_height"), w_hwcm[0]);
    ASSERT_EQ(f("filter_width"), w_hwcm[1]);
    ASSERT_EQ(f("weight_addr"), memplan::BASE_WEIGHT_ADDR | 0x80);
    for (int64_t oc = 0; oc < channel * multi; ++oc)
        for (int64_t oh = 0; oh < out_h; ++oh)
            for (int64_t ow = 0; ow < out_w; ++ow) {
                int64_t sum = 0;
                for (int64_t i = 0; i < f("filter_height"); ++i)
                    for (int64_t j = 0; j < f("filter_width"); ++j) {
                        const int64_t ih = oh * f("stride_height") + i - pt, iw = ow * f("stride_width") + j - pl;
                        if (ih < 0 || ih >= height || iw < 0 || iw >= width) continue;
                        sum += mem.read(f("data_addr") + ((oc / multi * height + ih) * width + iw) * S16) *
                               weight(i, j, oc / multi, oc % multi);
                    }
                mem.write(f("out_addr") + ((oc * out_h + oh) * out_w + ow) * S16, sum);
            }
}

TEST(TiledDepthwise, TilesReassembleTheConvolution) {
    const Conv cases[] = {
        {"bands of full rows, same padding", {1, 7, 9, 3}, {3, 3, 3, 2}, "HWCM", {1, 1, 1, 1}, {1, 1, 1, 1}, 600},
        {"one-row tiles, stride 2", {1, 7, 9, 3}, {3, 3, 3, 2}, "HWCM", {1, 2, 2, 1}, {1, 1, 1, 1}, 150},
        {"CMHW, no padding", {1, 6, 10, 4}, {3, 3, 4, 2}, "CMHW", {1, 1, 1, 1}, {0, 0, 0, 0}, 300},
    };
    for (const Conv& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t kh = c.w_hwcm[0], kw = c.w_hwcm[1], ch = c.w_hwcm[2], multi = c.w_hwcm[3];
        const Shape w_shape = std::string(c.w_format) == "HWCM" ? c.w_hwcm : Shape{ch * multi, 1, kh, kw};
        const int64_t sh = c.strides[1], sw = c.strides[2];
        const int64_t out_h = (c.in_shape[1] + c.padding[0] + c.padding[1] - kh) / sh + 1;
        const int64_t out_w = (c.in_shape[2] + c.padding[2] + c.padding[3] - kw) / sw + 1;
        const Shape out_shape{1, out_h, out_w, ch * multi};

        const TilePlan plan =
            dsconv_get_unit_in_out_hw(c.in_shape, w_shape, out_shape, c.w_format, c.strides, c.cache_size);
        ASSERT_GT(plan.unit_io_hw.out_h, 0);
        ASSERT_LE(plan.data_cache_size, c.cache_size);
        const bool several_tiles = plan.unit_io_hw.out_h < out_h || plan.unit_io_hw.out_w < out_w;
        ASSERT_TRUE(several_tiles) << "the cache is to hold less than the whole convolution";

        DsConvInfo info;
        info.cmd_op = v180::bitloom::CmdKind::DepthwiseConv2d;
        info.cmd_attrs = {
            {"cmd_addr", int64_t{memplan::BASE_CMD_ADDR | 0x400}},
            {"weight_addr", int64_t{memplan::BASE_WEIGHT_ADDR | 0x80}},
            {"weight_shape", c.w_hwcm},
            {"stride_height", sh},
            {"stride_width", sw},
            {"data_format", Format::Int16},
            {"weight_format", Format::Int16},
            {"out_format", Format::Int16},
            {"data_scale", 1.0 / 256},
            {"weight_scale", 1.0 / 64},
            {"out_scale", 1.0 / 32},
        };
        info.in_addr_type = IoType::In;
        info.in_addr = 0x20;
        info.out_addr_type = IoType::SeparateOut;
        info.out_addr = 0x10;
        info.cache_addr = 0x40;
        const CmdResult result =
            depthtiler_cmd(c.in_shape, w_shape, out_shape, c.w_format, c.strides, c.padding, plan.unit_io_hw, info,
                           EncoderContext{});

        Memory mem;
        const int64_t in_base = memplan::BASE_DATA_IN_ADDR | 0x20, out_base = memplan::BASE_DATA_OUT_ADDR | 0x10;
        for (int64_t r = 0; r < c.in_shape[1]; ++r)
            for (int64_t col = 0; col < c.in_shape[2]; ++col)
                for (int64_t k = 0; k < ch; ++k)
                    mem.write(in_base + ((r * c.in_shape[2] + col) * ch + k) * S16, input(r, col, k));

        const std::span<const uint32_t> words(result.words);
        const auto spans = v180::bitloom::split_cmds(words, false);
        ASSERT_EQ(spans.size(), result.names.size());
        int64_t cmd_addr = info.cmd_attrs.get_int("cmd_addr");
        for (const auto& span : spans) {
            const auto cmd = words.subspan(span.pos, span.length);
            cmd_addr += static_cast<int64_t>(span.length) * 4;
            EXPECT_EQ(cmd[1], static_cast<uint32_t>(cmd_addr)) << "each command links to the one behind it";
            if (span.type_id == 1)
                run_copy(cmd, mem);
            else if (span.type_id == 66)
                run_ds_conv(cmd, c.w_hwcm, mem);
            else
                FAIL() << "unexpected command type " << span.type_id;
        }

        const int64_t cache_lo = memplan::BASE_CACHE_ADDR | info.cache_addr;
        ASSERT_FALSE(mem.cache_addresses().empty());
        EXPECT_GE(*mem.cache_addresses().begin(), cache_lo);
        EXPECT_LT(*mem.cache_addresses().rbegin(), cache_lo + plan.data_cache_size) << "the tiles stay in their plan";

        for (int64_t oh = 0; oh < out_h; ++oh)
            for (int64_t ow = 0; ow < out_w; ++ow)
                for (int64_t oc = 0; oc < ch * multi; ++oc) {
                    int64_t sum = 0;
                    for (int64_t i = 0; i < kh; ++i)
                        for (int64_t j = 0; j < kw; ++j) {
                            const int64_t ih = oh * sh + i - c.padding[0], iw = ow * sw + j - c.padding[2];
                            if (ih >= 0 && ih < c.in_shape[1] && iw >= 0 && iw < c.in_shape[2])
                                sum += input(ih, iw, oc / multi) * weight(i, j, oc / multi, oc % multi);
                        }
                    const int64_t addr = out_base + ((oh * out_w + ow) * ch * multi + oc) * S16;
                    EXPECT_EQ(mem.read(addr), sum) << "output " << oh << ", " << ow << ", " << oc;
                    EXPECT_EQ(mem.write_counts[addr], 1) << "output " << oh << ", " << ow << ", " << oc;
                }
    }
}

}  // namespace
}  // namespace velkor::v122::depthtiler
