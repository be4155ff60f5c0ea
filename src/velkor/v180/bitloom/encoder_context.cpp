// The encoder context: what encoders read besides their attributes, taken from the
// configuration once per compile.
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v180/bitloom.h"

namespace velkor::v180::bitloom {

EncoderContext EncoderContext::from_config(const Config& cfg) {
    EncoderContext ctx;
    ctx.mac_row_unit = cfg.get_int("MAC_ROW_UNIT");
    ctx.mac_col_unit_16bit = cfg.get_int("MAC_COL_UNIT_16BIT");
    ctx.mac_col_unit_8bit = cfg.get_int("MAC_COL_UNIT_8BIT");
    ctx.trans_row_unit_16bit = cfg.get_int("TRANS_ROW_UNIT_16BIT");
    ctx.trans_row_unit_8bit = cfg.get_int("TRANS_ROW_UNIT_8BIT");
    ctx.trans_col_unit = cfg.get_int("TRANS_COL_UNIT");
    ctx.data_compress = cfg.get_bool("DATA_COMPRESS_ENABLE");
    ctx.op_unit_channels = {cfg.get_int("OP_FP16_UNIT_CHANNEL"), cfg.get_int("OP_INT8_UNIT_CHANNEL"),
                            cfg.get_int("OP_INT16_UNIT_CHANNEL")};
    ctx.ctypes_float = cfg.get_string("CTYPES_FLOAT");
    ctx.config = &cfg;
    return ctx;
}

namespace {

TileUnit checked_tile(std::string_view key, int64_t unit) { return {tile_unit(key, unit), key}; }

}  // namespace

TileUnit EncoderContext::row_tile() const { return checked_tile("MAC_ROW_UNIT", mac_row_unit); }
TileUnit EncoderContext::col_tile_16bit() const { return checked_tile("MAC_COL_UNIT_16BIT", mac_col_unit_16bit); }
TileUnit EncoderContext::col_tile_8bit() const { return checked_tile("MAC_COL_UNIT_8BIT", mac_col_unit_8bit); }
int64_t EncoderContext::ROW_UNIT() const { return row_tile().size; }
int64_t EncoderContext::COL_UNIT_16BIT() const { return col_tile_16bit().size; }
int64_t EncoderContext::COL_UNIT_8BIT() const { return col_tile_8bit().size; }
int64_t EncoderContext::TRANS_ROW_UNIT_16BIT() const { return tile_unit("TRANS_ROW_UNIT_16BIT", trans_row_unit_16bit); }
int64_t EncoderContext::TRANS_ROW_UNIT_8BIT() const { return tile_unit("TRANS_ROW_UNIT_8BIT", trans_row_unit_8bit); }
int64_t EncoderContext::TRANS_COL_UNIT() const { return tile_unit("TRANS_COL_UNIT", trans_col_unit); }

std::vector<uint16_t> EncoderContext::float32_to_float16(std::span<const double> values) const {
    return numkit::float32_to_float16(values, ctypes_float);
}
std::vector<uint16_t> EncoderContext::float32_to_float16(std::span<const float> values) const {
    return numkit::float32_to_float16(values, ctypes_float);
}

}  // namespace velkor::v180::bitloom
