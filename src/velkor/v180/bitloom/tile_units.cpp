// Tile units of the MAC array and the transpose unit, from the configuration.
#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/v180/bitloom/encoders.h"

namespace velkor::v180::bitloom {

namespace {

// The last-tile fields that can reach a unit are 8 bits wide, and a unit of 0 tiles nothing.
int64_t tile_unit(const char* key) {
    const int64_t unit = config().get_int(key);
    if (unit < 1 || unit > 255) error("{} {} not supported: a tile unit is 1 to 255", key, unit);
    return unit;
}

}  // namespace

int64_t ROW_UNIT() { return tile_unit("MAC_ROW_UNIT"); }
int64_t COL_UNIT_16BIT() { return tile_unit("MAC_COL_UNIT_16BIT"); }
int64_t COL_UNIT_8BIT() { return tile_unit("MAC_COL_UNIT_8BIT"); }
int64_t TRANS_ROW_UNIT_16BIT() { return tile_unit("TRANS_ROW_UNIT_16BIT"); }
int64_t TRANS_ROW_UNIT_8BIT() { return tile_unit("TRANS_ROW_UNIT_8BIT"); }
int64_t TRANS_COL_UNIT() { return tile_unit("TRANS_COL_UNIT"); }

}  // namespace velkor::v180::bitloom
