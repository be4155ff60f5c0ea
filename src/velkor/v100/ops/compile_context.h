// What one v100 compile owns: its ops and their order, its counters and loop frames, its images,
// address manager and firmware records, and the settings read once from the configuration. Ops
// and tests read these fields; nothing v100 is process-wide, so a second compile starts clean.
// Included through velkor/v100/ops.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "velkor/common/config.h"
#include "velkor/kit/opkit.h"
#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

// The configuration as the v100 ops read it, one entry per key: X(type, KEY) makes both the
// member of that name and the row that fills it from the key; the defaults are the keys' own
// (config_keys.cpp).
#define VELKOR_V100_SETTING_KEYS(X)                                                                                       \
    X(int64_t, FLOAT_SIZE)                              /* bytes of one hardware float */                                 \
    X(std::string, CTYPES_FLOAT)                        /* its element type: uint16 (binary16) or float32 */              \
    X(bool, NRE)                                        /* firmware loads follow an op's commands */                      \
    X(bool, LEGACY_SPACE_METHOD)                        /* every op resident */                                           \
    X(bool, ACT_FUNC_USE_NPU)                           /* Sigmoid, Tanh, Softmax, Pow, Sqrt, Log on the NPU, else MCU */ \
    X(std::string, NPU_UNIT)                            /* "NPU64" enables the floor ops, transposed convolutions and     \
                                                           run-time Gather indices, keeps Sqrt on the MCU */              \
    X(bool, CONV2D_COMPRESS_ENABLE)                     /* matrix multiplies may compress their weights */                \
    X(int64_t, SPACE_OPTIMIZATION)                      /* above 0: slices that are no view run on the MCU */             \
    X(std::unordered_set<std::string>, MEAN_SHRINK_OPS) /* reductions that divide before each step */

struct Settings {
#define VELKOR_V100_SETTING_MEMBER(type, key) type key;
    VELKOR_V100_SETTING_KEYS(VELKOR_V100_SETTING_MEMBER)
#undef VELKOR_V100_SETTING_MEMBER

    // The configuration read, for where a setting was given in messages; none at the defaults.
    const Config* config = nullptr;

    // Every key at its default.
    Settings();
    static Settings from_config(const Config& config);
    // The hardware float format; a float size other than 2 and 4, or an element type that does
    // not match it, is an "[ERROR] " naming both keys.
    v180::numkit::Format float_format() const;

private:
    explicit Settings(const Config& config);
};

// The op order: ops in execution order, each op's first place at hand. A change indexes
// nothing at once; a lookup indexes the places from the first changed one up to the op it
// asks for, so placing helper ops next to ops met in order costs little more than the
// insertion itself.
class OpSequence {
public:
    const std::vector<OpsBase*>& ops() const { return ops_; }
    size_t size() const { return ops_.size(); }
    // The first position of `op`; none when it is not in the order.
    std::optional<size_t> position(const OpsBase* op) const;
    void append(OpsBase* op) { insert(ops_.size(), op); }
    // `op` at `at`, the ops from there on one place later.
    void insert(size_t at, OpsBase* op);
    // Every occurrence of `op` leaves the order.
    void remove(const OpsBase* op);
    // Every occurrence of each of `ops` leaves the order, in one pass over it.
    void remove(const std::unordered_set<const OpsBase*>& ops);

private:
    // Whether the place `op` holds is current: it lies in the indexed part and holds `op`.
    bool indexed(const OpsBase* op) const;

    std::vector<OpsBase*> ops_;
    mutable size_t indexed_ = 0;  // places before this one hold their ops' first places
};

class CompileContext {
public:
    explicit CompileContext(Settings settings = {});
    CompileContext(const CompileContext&) = delete;
    CompileContext& operator=(const CompileContext&) = delete;

    // A new op of class `T`, owned by this compile; the pointer stays valid while it lives.
    template <class T>
    T* make(std::string name, AttrMap attrs = {}) {
        return arena_.template make<T>(std::move(name), std::move(attrs), *this);
    }
    // An op the op factory made for this compile.
    OpsBase* adopt(std::unique_ptr<OpsBase> op) { return arena_.adopt(std::move(op)); }

    // Ops inside a while-loop frame: their producers keep their blocks for the whole run.
    void mark_in_loop(const OpsBase* op) { in_loop_.insert(op); }
    bool in_loop(const OpsBase* op) const { return in_loop_.contains(op); }

    const Settings settings;
    // While set, a constant made from a graph node's own attributes takes its value's bytes
    // over: the driver drops the node's value right after the op is made.
    bool constants_take_bytes = false;
    int64_t UID = 0;  // the uid the next op gets
    OpSequence OPS_SEQUENCE;
    // While-loop frame name -> the Enter op of that frame.
    std::unordered_map<std::string, OpsBase*> FRAMES;
    nativebridge::NativeImage image;
    AddrManager addr;
    OpsFirmware firmware;

private:
    opkit::OpArena<OpsBase> arena_;
    opkit::OpSet<OpsBase> in_loop_;
};

}  // namespace velkor::v100::ops
