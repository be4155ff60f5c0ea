// The settings, the op order and the context of one compile.
#include <algorithm>

#include "velkor/common/config_fields.h"
#include "velkor/common/error.h"
#include "velkor/v100/ops/compile_context.h"

namespace velkor::v100::ops {

namespace {

using config_fields::KeyField;

constexpr KeyField<Settings> kSettingKeys[] = {
#define VELKOR_V100_SETTING_ROW(type, key) {#key, &Settings::key},
    VELKOR_V100_SETTING_KEYS(VELKOR_V100_SETTING_ROW)
#undef VELKOR_V100_SETTING_ROW
};

}  // namespace

Settings::Settings(const Config& config) {
    config_fields::read_fields<Settings>(config, kSettingKeys, *this);
}

Settings::Settings() {
    static const Settings defaults{Config()};
    *this = defaults;
}

Settings Settings::from_config(const Config& config) {
    Settings settings(config);
    settings.config = &config;
    return settings;
}

v180::numkit::Format Settings::float_format() const {
    struct Pair {
        int64_t float_size;
        std::string_view ctypes_float;
        v180::numkit::Format format;
    };
    constexpr Pair pairs[] = {{2, "uint16", v180::numkit::Format::Fp16}, {4, "float32", v180::numkit::Format::Fp32}};
    for (const Pair& pair : pairs) {
        if (pair.float_size != FLOAT_SIZE) continue;
        if (pair.ctypes_float != CTYPES_FLOAT)
            error("FLOAT_SIZE {} needs CTYPES_FLOAT {}, not {}{}", FLOAT_SIZE, pair.ctypes_float, shown(CTYPES_FLOAT, {.quote = 0}),
                  given_at(config, {"FLOAT_SIZE", "CTYPES_FLOAT"}));
        return pair.format;
    }
    error("FLOAT_SIZE {}: generation v100 holds floats of 2 bytes (CTYPES_FLOAT uint16) or 4 (CTYPES_FLOAT float32){}",
          FLOAT_SIZE, given_at(config, "FLOAT_SIZE"));
}

bool OpSequence::indexed(const OpsBase* op) const {
    const int64_t at = op->order_pos_;
    return at >= 0 && static_cast<size_t>(at) < indexed_ && ops_[static_cast<size_t>(at)] == op;
}

std::optional<size_t> OpSequence::position(const OpsBase* op) const {
    // An op whose place is current, or the indexing of the places after the current ones, up to
    // the op's first: an op met again keeps the place it was given first.
    while (!indexed(op)) {
        if (indexed_ == ops_.size()) return std::nullopt;
        OpsBase* next = ops_[indexed_];
        if (!indexed(next)) next->order_pos_ = static_cast<int64_t>(indexed_);
        ++indexed_;
    }
    return static_cast<size_t>(op->order_pos_);
}

void OpSequence::insert(size_t at, OpsBase* op) {
    if (at > ops_.size()) bug("OpSequence::insert: place {} of {}", at, ops_.size());
    ops_.insert(ops_.begin() + static_cast<std::ptrdiff_t>(at), op);
    indexed_ = std::min(indexed_, at);
}

void OpSequence::remove(const OpsBase* op) {
    const auto first = position(op);
    if (!first) return;
    std::erase(ops_, op);
    op->order_pos_ = -1;
    indexed_ = std::min(indexed_, *first);
}

void OpSequence::remove(const std::unordered_set<const OpsBase*>& ops) {
    std::optional<size_t> first;
    for (const OpsBase* op : ops)
        if (const auto at = position(op); at && (!first || *at < *first)) first = at;
    if (!first) return;
    std::erase_if(ops_, [&ops](const OpsBase* op) { return ops.contains(op); });
    for (const OpsBase* op : ops) op->order_pos_ = -1;
    indexed_ = std::min(indexed_, *first);
}

namespace {

const OpsBase* op_of(memplan::Owner owner) { return static_cast<const OpsBase*>(owner); }

// How the address manager learns about the ops that own common blocks: a block stays for the
// whole run when its op was placed resident, else until the op and every real consumer of its
// output (through the alias links as they stand then) are done.
memplan::OwnerQuery owner_query() {
    return {
        [](memplan::Owner owner) { return op_of(owner)->name(); },
        [](memplan::Owner owner) { return op_of(owner)->placed_resident(); },
        [](memplan::Owner owner) {
            const std::vector<OpsBase*> readers = op_of(owner)->real_output_ops();
            return std::vector<memplan::Owner>(readers.begin(), readers.end());
        },
    };
}

}  // namespace

CompileContext::CompileContext(Settings settings_)
    : settings(std::move(settings_)),
      image(settings.float_format()),
      addr(owner_query()),
      firmware(addr, image) {}

}  // namespace velkor::v100::ops
