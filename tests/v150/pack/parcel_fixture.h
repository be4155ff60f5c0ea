// A small parcel of real op objects, and the configuration the packers read.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "velkor/common/config.h"
#include "velkor/common/fileio.h"
#include "velkor/kit/layerroad.h"
#include "velkor/v150/layerset.h"
#include "velkor/v150/pack.h"
#include "velkor/v180/numkit.h"

namespace velkor::v150::pack {

// An output op as the driver leaves it: shaped and placed.
class TensorOp : public layerset::OpsBase {
public:
    TensorOp(std::string name, layerset::OpContext& book, Shape shape, int64_t addr)
        : OpsBase(layerset::OpTraits{"", 0, layerset::Device::None, ""}, std::move(name), {}, book) {
        shape_ = std::move(shape);
        data_addr = addr;
    }
};

inline InfoRecord small_record() {
    InfoRecord info;
    info.set("cmd_content", Bytes{0x41, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x70});
    info.set("cmd_content_len", int64_t{8});
    info.set("weight_content", Bytes{0x00, 0x3c, 0x00, 0x40});
    info.set("weight_content_len", int64_t{4});
    info.set("tmp_content", Bytes{});
    info.set("tmp_content_len", int64_t{0});
    info.set("mcu_content", Bytes{1, 2, 3, 4});
    info.set("mcu_content_len", int64_t{4});
    info.set("data_content_len", int64_t{64});
    info.set("data_in_len", int64_t{4});
    info.set("data_out_len", int64_t{12});
    info.set("npu_size", int64_t{80});
    info.set("total_size", int64_t{96});
    info.set("mcu_types", std::vector<std::string>{"maximum_scalar"});
    info.set("version", std::string("0.1.0"));
    info.set("pb_md5", std::string("0123456789abcdef0123456789abcdef"));
    info.set("npu_unit", std::string("NPU64"));
    info.set("model_info", std::string("mod\xc3\xa8le \"v2\" (20240102030405)"));
    return info;
}

class PackTest : public ::testing::Test {
protected:
    PackTest() {
        in = arena.make<layerset::OpsPlaceholder>("in/a:0", layerset::AttrMap{}, book);
        in->gen_shape(Shape{1, 2});
        in->set_io_type(memplan::IoType::In);
        in->data_addr = 0;
        out = arena.make<TensorOp>("out", book, Shape{1, 2}, 0);
        score = arena.make<TensorOp>("3x3-score", book, Shape{}, 8);
        settings.set("OUTPUT_FILE", (dir / "model.out").string());
        settings.set("CORENAME", "zx1");
    }
    Parcel parcel(InfoRecord info = small_record()) { return *kit::layerroad::make_parcel(std::move(info), {in}, {out, score}); }
    // The C source's head for these inputs and outputs, their entries made as the driver makes them.
    std::string pack_head(const std::vector<layerset::OpsBase*>& inputs, const std::vector<layerset::OpsBase*>& outputs,
                          const std::string& prefix) const {
        const Parcel parcel = laid_out(*kit::layerroad::make_parcel(small_record(), inputs, outputs));
        return PackCCode()._pack_c("", parcel.head, parcel.inputs, parcel.outputs, prefix);
    }
    // The entries back to back in their lists' order, in the formats the parcel gives them, and
    // the areas just as long, as a driver lays out the boundary.
    static Parcel laid_out(Parcel parcel) {
        for (auto [entries, key] : {std::pair{&parcel.inputs, "data_in_len"}, std::pair{&parcel.outputs, "data_out_len"}}) {
            int64_t offset = 0;
            for (IoEntry& entry : *entries) {
                entry.offset = offset;
                offset += v180::numkit::get_shape_num(entry.shape) * (entry.format == Format::Fp32 ? 4 : 2);
            }
            parcel.head.set(key, offset);
        }
        return parcel;
    }
    std::filesystem::path output_file() const { return dir / "model.out"; }
    std::string output() const { return read_file_bytes(output_file().string()); }

    testing::TempDir dir;
    layerset::OpContext book;
    layerset::OpArena arena;
    layerset::OpsPlaceholder* in;
    TensorOp* out;
    TensorOp* score;
    Config settings;
};

}  // namespace velkor::v150::pack
