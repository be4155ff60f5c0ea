// The op node base of generation v150, its weight-compression record and the arena that owns
// the ops of one compile.
#pragma once

#include <any>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "velkor/common/narrow_list.h"
#include "velkor/common/types.h"
#include "velkor/tf/graph.pb.h"
#include "velkor/kit/opkit.h"
#include "velkor/v150/memplan.h"
#include "velkor/v180/aliasbook.h"
#include "velkor/v180/bitloom.h"
#include "velkor/v180/numkit.h"

namespace YAML {
class Node;
}

namespace velkor {
class Config;
}

namespace velkor::v150::layerset {

namespace opkit = ::velkor::kit::opkit;

// Numeric support as the op classes use it.
using v180::numkit::F16_SIZE;
using v180::numkit::F32_SIZE;
using v180::numkit::UINT_SIZE;
using v180::numkit::ceil_align;
using v180::numkit::float32_to_float16;
using v180::numkit::get_broadcast_shape;
using v180::numkit::get_shape_bytes;
using v180::numkit::get_shape_num;
using v180::numkit::need_broadcast;
using v180::numkit::save_histgram;
using v180::numkit::simplify_shape;

// The command module the op families hand their command attributes to.
namespace bitloom = ::velkor::v180::bitloom;

// Region addressing for the command attributes of the op families.
using memplan::AddrRegion;
using memplan::get_addr_type;
using memplan::get_relative_addr;

class OpsBase;
// The reference book of one compile, over this layer's ops.
using RefManager = v180::aliasbook::BasicRefManager<OpsBase>;
using memplan::IoType;
using v180::aliasbook::RefMode;
using v180::bitloom::CmdAttrs;
using v180::bitloom::CmdKind;
using v180::bitloom::CmdResult;
using v180::bitloom::EncoderContext;
using v180::numkit::Format;

using opkit::AttrMap;
using opkit::ProtoAttrMap;
// Every family reads its node attributes through the kit's readers, so a missing or mistyped
// attribute stops the compile the same way wherever it is.
using opkit::attr_bool;
using opkit::attr_int;
using opkit::attr_ints;
using opkit::attr_text;
// Compile-time value: the tensor's elements, row-major, outermost dimension first.
using Value = std::vector<double>;
// Stored form of a value, one element per entry: half-precision bit patterns for "fp16"
// data, the integers themselves for "int8"/"int16" data.
using HardValue = std::vector<int64_t>;
// The stored form as an op keeps it: each code at the width of its kind.
using v180::numkit::StoredCodes;
// An MCU parameter record and its firmware type name; empty content means no record.
using McuRecord = std::pair<std::vector<uint8_t>, std::string>;

// One compressed weight: mask bytes, compressed-value bytes, and the half-precision scale and
// bias that go into the command attributes "scale" and "bias".
struct CompressInfo {
    CompressInfo(int64_t mask_len, int64_t compress_len, uint16_t scale_f16, uint16_t bias_f16)
        : mask_len(mask_len), compress_len(compress_len), scale_f16(scale_f16), bias_f16(bias_f16) {}
    int64_t mask_len;
    int64_t compress_len;
    uint16_t scale_f16;
    uint16_t bias_f16;
};

// Where an op runs, or that it needs no run-time work: "npu", "cpu", "mcu", "ignore", "skip".
// `None` is an op of no class, whose name is the empty text.
enum class Device : uint8_t { None, Npu, Cpu, Mcu, Ignore, Skip };
// The device's name in dumps and messages.
std::string_view device_name(Device device);

// What an op class is, fixed for all its ops: the type text (an op's `type`), the number of
// inputs, the device, and the note on its constraints that the operator reports show users.
using OpTraits = opkit::OpTraits<Device>;

// The note of the ops that read an axis, a size or a begin/end list at compile time.
inline constexpr std::string_view NOTE_DIMS_AT_COMPILE_TIME = "维度信息必须编译时确定";

// The settings read as configured, one entry per key: X(type, member, KEY) makes both the member
// and the row that fills it from its key, whose default is its own (config_keys.cpp).
#define VELKOR_V150_OP_SETTING_KEYS(X)                                                           \
    X(bool, compress_enable, COMPRESS_ENABLE)                                                    \
    X(bool, conv2d_compress_enable, CONV2D_COMPRESS_ENABLE)                                      \
    X(std::unordered_set<std::string>, exclude_compress_ops, EXCLUDE_COMPRESS_OPS)               \
    X(std::unordered_set<std::string>, exclude_conv2d_compress_ops, EXCLUDE_CONV2D_COMPRESS_OPS) \
    X(int64_t, mac_unit, MAC_UNIT)                                                               \
    X(int64_t, compress_max_weight_nums, COMPRESS_MAX_WEIGHT_NUMS)                               \
    X(bool, print_weights, PRINT_WEIGHTS)                                                        \
    X(bool, save_hist, SAVE_HIST)                                                                \
    X(int64_t, float_size, FLOAT_SIZE)                                                           \
    X(std::string, scale_file, SCALE_FILE)

// What the op families read of the configuration, taken from it once per compile, as the
// encoders take their `EncoderContext`.
struct OpSettings {
    static OpSettings from_config(const Config& cfg);

    // Made by from_config alone.
#define VELKOR_V150_OP_SETTING_MEMBER(type, member, key) type member{};
    VELKOR_V150_OP_SETTING_KEYS(VELKOR_V150_OP_SETTING_MEMBER)
#undef VELKOR_V150_OP_SETTING_MEMBER
    std::string save_hist_dir;  // SAVE_HIST_DIR, resolved against CONFIG_DIR
    // SCALE_FILE resolved, and whether it is there.
    std::string scale_file_path;
    bool scale_file_exists = false;
    // PRUNE_OPS_RATIO and WEIGHT_MIN_MAX by weight name, shared by the copies of the settings.
    std::shared_ptr<const std::unordered_map<std::string, double>> prune_ops_ratio;
    std::shared_ptr<const std::unordered_map<std::string, std::vector<double>>> weight_min_max;
    // What the encoders read, for the sizes an op asks them before any command exists.
    EncoderContext encoder;
    // The configuration read, for messages: where a setting was given, the `velkor quant`
    // command that writes the scale file.
    const Config* config = nullptr;
};

// Everything the ops of one compile share, and nothing beyond it: the reference book, the op
// numbers, the settings and the arena that owns the ops. A driver makes one per compile, so a
// second compile in the same process numbers its ops from 0 again and reads the configuration
// it was given.
// Owns every op of one compile.
using OpArena = opkit::OpArena<OpsBase>;

class OpContext {
public:
    OpContext();
    OpContext(const OpContext&) = delete;
    OpContext& operator=(const OpContext&) = delete;

    RefManager aliasbook;
    OpArena arena;
    // The id the next op gets.
    int64_t next_uid() { return uid_++; }
    // The settings, read from the configuration on first use and fixed from then on.
    const OpSettings& settings() const;
    // Set while ops are made from a graph whose constants are released as soon as their op is
    // made: a constant may then take its raw bytes out of the node it shares its attributes
    // with, rather than copy them beside the graph's.
    bool constants_take_bytes = false;
    // Set while ops are made from a graph that another reader takes over after them, whole: a
    // constant then reads its raw bytes in place, where it would copy them, until the driver
    // drops every such view before the graph goes.
    bool constants_view_bytes = false;

private:
    int64_t uid_ = 0;
    mutable std::optional<OpSettings> settings_;
};

class OpsBase {
protected:
    // What the passes over a compile's ops read stands first, in the object's first two cache
    // lines with `ref_mode`, the first public field, right after: the ops of a long model
    // outgrow the caches, and each further line a visit touches is another miss.
    const std::string& type_;  // the class's, kept once for all its ops
    OpContext* context_;
    std::vector<OpsBase*> input_ops_;
    std::vector<OpsBase*> output_ops_;
    std::string name_;
    int64_t uid_;
    int64_t size_ = 0;
    const Device device_;
    IoType io_type_ = IoType::Data;
    bool is_content_prepared_ = false;
    bool is_resident_ = false;

public:
    // Every class hands its `TRAITS` to the base; the op's type, input count and device are
    // fixed from then on.
    OpsBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx);
    virtual ~OpsBase() = default;
    OpsBase(const OpsBase&) = delete;
    OpsBase& operator=(const OpsBase&) = delete;

    // The op's block of the op dump.
    std::string str() const;

    // The compile this op belongs to.
    OpContext& context() const { return *context_; }
    const std::string& name() const { return name_; }
    const AttrMap& attrs() const { return attrs_; }
    int64_t uid() const { return uid_; }
    Device device() const { return device_; }
    int64_t input_num() const { return input_num_; }
    const std::string& type() const { return type_; }
    bool need_fw() const { return need_fw_; }

    // Forwarded by reference mode to the op the reference manager names, on every access.
    // Values and stored forms are kept at the narrowest width that holds them exactly and
    // widened on first read; the stored form of a value set without one is its half-precision
    // patterns, made when first read.
    const std::optional<HardValue>& hard_value() const;
    void set_hard_value(std::optional<HardValue> v);
    // The stored form as it comes, kept at its width.
    void set_hard_value(StoredCodes codes);
    const std::optional<Value>& value() const;
    // The values as a fresh list that the op does not keep, none without a value: for reading
    // them once, where value() keeps them widened (and made, when deferred) for the op's life.
    std::optional<Value> value_copy() const;
    void set_value(Value v);
    // Single-precision numbers, kept as they are.
    void set_float32_value(std::vector<float> v);
    // The same, as the raw bytes of a graph's tensor, whose buffer is kept as the value.
    void set_float32_bytes(std::string bytes);
    // The same, read in place from a graph's tensor that outlives every read of the value: the
    // graph keeps its bytes for another reader. drop_value_view() must come before they go.
    void set_float32_view(std::string_view bytes);
    // Where the value is read in place from bytes that are about to go, it is no longer kept:
    // a later read of it is a "[BUG] ". The op dump keeps its first numbers and its count.
    void drop_value_view();
    // A weight laid out in its image: `stored` becomes its stored form; of the image in plain
    // numbers it keeps only their `count` and the first ones (`head`), which the op dump prints.
    // Every later step reads the stored form; reading the value is then a bug.
    void set_image(std::span<const double> head, size_t count, StoredCodes stored);
    // Calls `f` with the values as one contiguous span of the width they are kept at (float or
    // double), without widening them; false, and `f` not called, for an op without a value.
    template <typename F>
    bool visit_values(F&& f) const {
        if (forwards_value()) return forward_target(&RefManager::get_target_value_op)->visit_values(std::forward<F>(f));
        settle_deferred_value();
        const ValueState* v = values_.get();
        if (!v) return false;
        if (v->image_count) bug_values_dropped();
        if (!v->store) return false;
        if (v->wide) f(std::span<const double>(*v->wide));
        else v->store->visit(f);
        return true;
    }
    // The same, writable: `f` may change the values in place (pruning a weight before it is laid
    // out).
    template <typename F>
    bool edit_values(F&& f) {
        if (forwards_value()) return forward_target(&RefManager::get_target_value_op)->edit_values(std::forward<F>(f));
        settle_deferred_value();
        ValueState* v = values_.get();
        if (!v) return false;
        if (v->image_count) bug_values_dropped();
        if (!v->store) return false;
        v->wide.reset();
        v->hard_wide.reset();
        if (v->hard_from_value) v->hard_store.reset();  // the patterns of the old values
        v->store->visit_mutable(f);
        return true;
    }
    // The values lent as they are kept, valid until they change; none for an op without a value.
    std::optional<v180::bitloom::LentValues> lend_values() const;
    // The stored form without widening it: `f` gets one contiguous span of its kept width. False
    // for an op without one.
    template <typename F>
    bool visit_hard_value(F&& f) const {
        if (forwards_value()) return forward_target(&RefManager::get_target_value_op)->visit_hard_value(std::forward<F>(f));
        settle_deferred_value();
        if (values_ && values_->hard_store) {
            values_->hard_store->visit(f);
            return true;
        }
        const std::optional<StoredHard> made = own_hard_value();
        if (!made) return false;
        made->visit(f);
        return true;
    }
    // Drops the stored form once the weight image holds a copy of it, so that it does not stand
    // in memory twice: from then on every read of it is a bug, until a new one is set. Count,
    // size and values are kept.
    void hand_over_hard_value();
    // The stored form, handed over as hand_over_hard_value does, for the image to keep.
    StoredCodes take_hard_value();
    // Keeps the stored form made from the value, as hard_value() does, for a reader that reads
    // it again: it is then made once.
    void keep_hard_value() const;
    // The number of values, none without a value; nothing is widened.
    std::optional<size_t> value_count() const;
    // The stored form as a fresh list that the op does not keep: for reading every constant
    // once, without widening them all at the same time.
    std::optional<HardValue> hard_value_copy() const;
    int64_t size() const;
    void set_size(int64_t v);
    const std::optional<Shape>& shape() const;
    IoType io_type() const;
    void set_io_type(IoType v) { io_type_ = v; }  // always the op's own field
    bool is_content_prepared() const;
    bool is_resident() const;

    // The stored lists themselves: editing an element edits the link.
    std::vector<OpsBase*>& input_ops() { return input_ops_; }
    const std::vector<OpsBase*>& input_ops() const { return input_ops_; }
    void set_input_ops(std::vector<OpsBase*> ops) { input_ops_ = std::move(ops); }
    std::vector<OpsBase*>& output_ops() { return output_ops_; }
    const std::vector<OpsBase*>& output_ops() const { return output_ops_; }
    void set_output_ops(std::vector<OpsBase*> ops) { output_ops_ = std::move(ops); }

    int64_t group_id() const { return group_id_; }
    void set_group_id(int64_t index) { group_id_ = index; }

    // Named extras; nothing registers any in this generation.
    const std::any* extra_attr(const std::string& name) const;
    void do_extra_func(const std::string& func_name, const std::vector<std::any>& arg = {});

    // Set by a consumer on the weight op whose values it converted or compressed.
    bool weights_processed() const { return weights_processed_; }
    void set_weights_processed(bool v) { weights_processed_ = v; }
    const std::optional<CompressInfo>& weights_compress_info() const { return weights_compress_info_; }
    void set_weights_compress_info(std::optional<CompressInfo> info) { weights_compress_info_ = std::move(info); }

    const CmdAttrs& cmd_attrs() const { return cmd_attrs_; }
    // Once its commands are written nothing reads an op's attributes again (another op reads
    // them only while weights are laid out): a long model would hold kilobytes of them per op.
    void release_cmd_attrs() { cmd_attrs_.release(); }

    // Bytes of `count` elements in the op's element format.
    int64_t format_bytes(int64_t count) const { return count * v180::numkit::format_row(format).bytes; }
    const std::string& extra_info() const { return extra_info_; }

    // gen_shape, then prepare_content, results ignored.
    void init();

    // Lifecycle, in the order the compile driver calls it.
    virtual bool gen_shape();  // false while an input it needs has no shape
    virtual void prepare_content();
    // The steps that reach the command encoders take this compile's encoder context.
    virtual void write_op_cmd(const EncoderContext& ctx);
    virtual void update_weights(const EncoderContext& ctx);
    virtual void acquire_tmp_size(const EncoderContext& ctx);
    virtual McuRecord acquire_mcu_struct_content();
    virtual int64_t get_weights_num() const;
    virtual int64_t get_flops() const;
    // Whether the op's commands read `input` at run time. An input read only while the op is
    // shaped and folded (an axis, a target shape, paddings) needs no buffer of its own.
    virtual bool reads_at_run_time(const OpsBase* input) const;
    // The op whose element codes this op's commands move to other places unchanged, when there is
    // one: its data are in that op's format and scale, whatever its own record says.
    virtual const OpsBase* moves_codes_of() const { return nullptr; }
    // Whether the op lays the constant `input` out as a weight image in its own order (which the
    // constant then stores): no other op may read that constant as the plain tensor.
    virtual bool lays_out(const OpsBase* input) const { return false; }

    bool input_content_prepared(const std::vector<OpsBase*>& input_ops) const;
    std::vector<OpsBase*> remove_unused_ops() const { return {}; }

    // Public fields that memory planning, command generation and packing fill and read.
    RefMode ref_mode = RefMode::NoRef;
    std::optional<CmdKind> cmd_op;  // none for an op without commands
    std::vector<uint32_t> cmd;
    std::vector<std::string> cmd_type;
    int64_t cmd_addr = -1;
    int64_t data_addr = -1;
    int64_t tmp_addr = -1;
    int64_t tmp_size = 0;
    int64_t ref_addr_offset = 0;
    IoType ro_type = IoType::Data;  // where the driver placed the read-only block
    int64_t ro_addr = -1;
    int64_t ro_size = 0;
    std::optional<Value> ro_value;
    std::optional<StoredCodes> ro_hard_value;
    // The element format of the read-only block's codes, where it is not the op's own.
    std::optional<Format> ro_format;
    int64_t mcu_struct_addr = -1;
    int64_t mcu_type_id = -1;
    // Element format and output scale of the v180 op layer; the scale stays unset until
    // calibration or a scale file supplies it.
    Format format = Format::Fp16;
    std::optional<double> scale;
    // Whether a SCALE_FILE record gave the format and scale: where none did, a generation that
    // holds every op in half precision by default needs one for an integer op.
    bool scale_recorded = false;
    // The ops a fusion rule folded into this one (their nodes stay in the graph): calibration
    // gives this op a scale that covers their outputs too.
    std::vector<OpsBase*> inner_ops;

protected:
    // Values made on first read: a tensor that is only ever checked by its shape never grows
    // to full size. Setting a value drops a deferred one.
    void defer_value(std::function<Value()> make) { own_values().deferred = std::move(make); }
    bool input_op_shape_prepared() const;
    // The data size of a shaped op: its elements in its element format. A family sets another
    // only for padding or alignment.
    int64_t shape_size() const {
        return v180::numkit::get_shape_bytes(shape_.value_or(Shape{}), v180::numkit::format_row(format).bytes, name_);
    }
    void update_prepared_info();
    // Makes the op a view of `input` in reference mode `mode`, its data `byte_offset` bytes into
    // the input's, registered with the reference manager so that memory planning keeps the
    // input's buffer while the view is read. A view reads its input's elements as they lie, so
    // both must share one element format.
    void refer_to(OpsBase* input, RefMode mode, int64_t byte_offset);
    RefManager& aliasbook() const { return context_->aliasbook; }

    AttrMap attrs_;
    std::string extra_info_;
    CmdAttrs cmd_attrs_;
    std::optional<Shape> shape_;
    const int64_t input_num_;
    int64_t group_id_ = -1;
    // The named extras, none unless one is registered.
    struct Extras {
        std::map<std::string, std::any> attrs;
        std::map<std::string, std::function<void(const std::vector<std::any>&)>> funcs;
    };
    std::unique_ptr<Extras> extras_;
    bool need_fw_ = false;
    bool weights_processed_ = false;
    std::optional<CompressInfo> weights_compress_info_;

private:
    using StoredValue = NarrowList<double, float>;
    // The first values the op dump prints, all that an op keeps once its values are gone.
    static constexpr size_t kDumpedValues = 5;
    using StoredHard = StoredCodes;
    // The stored form as the op keeps it, made from the value when it has none of its own.
    std::optional<StoredHard> own_hard_value() const;
    [[noreturn]] void bug_values_dropped() const;
    [[noreturn]] void bug_handed_over() const;
    void store_value(StoredValue v);

    // What an op keeps of its value and its stored form. Most ops have neither and keep none of
    // this: an op of a long model is read by every pass over the list, and the smaller it is the
    // more of the list stays in the caches.
    struct ValueState {
        std::optional<StoredValue> store;
        // Set when `store` holds only the first values of a weight image, of this many.
        std::optional<size_t> image_count;
        std::optional<Value> wide;  // `store` widened, once read
        std::optional<StoredHard> hard_store;
        bool hard_from_value = false;  // the stored form is the value's half-precision patterns
        bool handed_over = false;      // the stored form went to the weight image
        bool view_dropped = false;     // the value was read in place from bytes that went
        std::optional<HardValue> hard_wide;  // the stored form widened, once read
        std::function<Value()> deferred;
        size_t count() const { return image_count ? *image_count : store->size(); }
    };
    mutable std::unique_ptr<ValueState> values_;
    ValueState& own_values() const {
        if (!values_) values_ = std::make_unique<ValueState>();
        return *values_;
    }

    void settle_deferred_value() const;
    // The op that answers a forwarded attribute; a referencing op without a chain is a bug.
    OpsBase* forward_target(OpsBase* (RefManager::*query)(const OpsBase*) const) const;
    bool forwards_value() const {
        return ref_mode == RefMode::ShapeValueRef || ref_mode == RefMode::ValueRef;
    }
};

// The values of a weight `role` ("filter", "bias") of `consumer` are what its shape needs and
// what its element format can store: no NaN or infinity, and for "fp16" nothing past the
// half-precision range. An "[ERROR] " naming both ops otherwise.
void check_weight_values(const OpsBase& consumer, const OpsBase& weight, const char* role);

// The op a user knows the tensor of `op` by: a conversion the compiler put behind a model
// input stands for that input.
const OpsBase& named_tensor(const OpsBase& op);
// Why `op` has no scale, and the command that writes it: "SCALE_FILE <path> is missing;
// velkor quant ... writes it", or the file has no record of the tensor.
std::string missing_scale(const OpsBase& op);
// An "[ERROR] " of `op`, which reads `operand` as its `role` ("data", "weights") and needs its
// scale: why it has none.
[[noreturn]] void refuse_missing_scale(const OpsBase& op, const OpsBase& operand, const char* role);
// "a, b, c": the names of `ops` as a line shows them (model_name()).
std::string name_list(const std::vector<OpsBase*>& ops);
// The end of an "input0 shape error": the shape the data have, the shape `expected`
// ("[N, H, W, C]") and where the shapes of the model's inputs come from.
std::string input_shape_note(const Shape& got, const std::string& expected);

// The command module's gen_op_cmd on behalf of `op`: an encoder's "[ERROR] " then names the op
// it was building for, which the encoder itself never sees.
v180::bitloom::CmdResult gen_op_cmd_for(const OpsBase& op, CmdKind kind, const CmdAttrs& attrs,
                                        const EncoderContext& ctx);
// The command module's get_tmp_size on behalf of `op`, its refusals naming the op alike.
int64_t get_tmp_size_for(const OpsBase& op, CmdKind kind, const CmdAttrs& attrs, const EncoderContext& ctx);

}  // namespace velkor::v150::layerset
