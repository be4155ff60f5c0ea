// The op framework of generation v100: the base every op class derives from, and the bases of
// the ops that alias another op's buffer and of those that copy their input into a padded one.
// An op places its own memory and writes its commands, data and op-info record through the
// native builders while the compile runs. Included through velkor/v100/ops.h.
#pragma once

#include <any>
#include <exception>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/common/types.h"
#include "velkor/tf/tensor.h"
#include "velkor/v100/memplan.h"
#include "velkor/v100/nativebridge.h"
#include "velkor/v100/sidecore.h"
#include "velkor/v100/typeindex.h"
#include "velkor/kit/opkit.h"

namespace velkor::v100::ops {

namespace opkit = ::velkor::kit::opkit;

using opkit::AttrMap;
using opkit::ProtoAttrMap;
// Every family reads its node attributes and folds through the kit, so that both op layers
// refuse a missing attribute and compute a fold alike.
using opkit::attr_bool;
using opkit::attr_int;
using opkit::attr_ints;
using opkit::attr_text;
using opkit::attr_type;
using opkit::KernelFold;

// What the op classes take from the modules below them: the address manager and record, the
// op-type ids, the firmware loader, and of the native builders (members of `NativeImage`, but
// for the half-precision conversion) their records, constants and helpers.
using memplan::AddrManager;
using memplan::AddrPara;
using nativebridge::BATCH_FLAGS_NORMAL;
using nativebridge::BATCH_FLAGS_NORMAL_ZERO;
using nativebridge::BATCH_FLAGS_SKIP;
using nativebridge::BATCH_FLAGS_SKIP_ZERO;
using nativebridge::CmdArray4D;
using nativebridge::CmdBiasInfo;
using nativebridge::CmdCommonOp;
using nativebridge::CmdContent;
using nativebridge::CmdMatrix;
using nativebridge::CmdTensor;
using nativebridge::CmdVector;
using nativebridge::CPU_COMMON_ADDR;
using nativebridge::CPU_IN_ADDR;
using nativebridge::CPU_OUT_ADDR;
using nativebridge::CTYPES_INT;
using nativebridge::CTYPES_UINT;
using nativebridge::EXP_BITS;
using nativebridge::float32_to_floattype;
using nativebridge::get_broadcast_shape;
using nativebridge::get_shape_num;
using nativebridge::HardValues;
using nativebridge::HostValues;
using nativebridge::LIMITED_CONV2D_COL_BIAS;
using nativebridge::LIMITED_DOWN_SAMPLE_UNIT_SIZE;
using nativebridge::MACLARIN_PARA_LEN;
using nativebridge::MACLARIN_SPAN_LEN;
using nativebridge::MaclaurinPara;
using nativebridge::MaclaurinParaHead;
using nativebridge::MAX_INPUT_OPS_NUM;
using nativebridge::NativeImage;
using nativebridge::need_broadcast;
using nativebridge::NPU_ADDR;
using nativebridge::POOL_AVG;
using nativebridge::POOL_MAX;
using nativebridge::VacancyData;
using nativebridge::VacancyInfo;
using nativebridge::zudnn_float_32_to_16;
using sidecore::OpsFirmware;
using typeindex::OpsDict;

// Where an op runs, or that it needs no run-time work. `None` is an op whose class set none.
enum class Device : uint8_t { None, Npu, Cpu, Mcu, Ignore, Skip, CpuNpu, CpuNpuCpu, NpuCpu };
std::string_view device_name(Device device);

// An op's role at the model boundary; a "fake" input or output counts as a real one wherever the
// framework asks.
enum class IoType : uint8_t { None, In, FakeIn, Out, FakeOut };
std::string_view io_type_name(IoType io_type);
inline bool is_model_input(IoType io_type) { return io_type == IoType::In || io_type == IoType::FakeIn; }
inline bool is_model_output(IoType io_type) { return io_type == IoType::Out || io_type == IoType::FakeOut; }

// Whether an op runs: not decided yet, runs, never runs, decided at run time (treated as runs).
enum class ExeInfo : uint8_t { Unknown, Exe, NoExe, WaitExe };
std::string_view exe_info_name(ExeInfo exe_info);

// Which records an op writes into the image; `None` until analyze_cmd_level.
enum class CmdLevel : uint8_t { None, WriteOpDataAndCmd, WriteOpData, WriteOpInfo, WriteOpCmd };
std::string_view cmd_level_name(CmdLevel level);

// Where a new op goes in the op order: directly behind or directly in front of another.
enum class Position : uint8_t { After, Before };
std::string_view position_name(Position position);

// What an op class is: its type text, its number of inputs and the device it starts on (both
// of which later steps may change), and the note the operator reports show.
using OpTraits = opkit::OpTraits<Device>;

class CompileContext;
class OpsBase;
// Makes an op of one class: what the op factory holds per row, and what a multi-output op names
// for the graph builder to make one op per used output.
using OpCreator = std::unique_ptr<OpsBase> (*)(std::string name, AttrMap attrs, CompileContext& ctx);
// A row of the op-type table; `OpsMapRow::create<T>` is the creator of class `T`.
using OpsMapRow = opkit::OpRow<OpsBase, OpTraits, CompileContext&>;

// Where an op's blocks go: its output block, the start of its block in the common area, and the
// NPU offset of its commands.
struct AddrTriple {
    int64_t cpu_offs = -1;
    int64_t common_offs = -1;
    int64_t npu_offs = -1;
    bool operator==(const AddrTriple&) const = default;
};

// An op that takes the place of others: the new op and the ops it takes the place of, which
// leave the graph.
struct MergeResult {
    OpsBase* merged = nullptr;
    std::vector<OpsBase*> material;
};

class OpsBase {
public:
    // Every class hands its `TRAITS` to the base. The op draws its uid from the compile's
    // counter and its type id from the op-type table.
    OpsBase(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx);
    virtual ~OpsBase() = default;
    OpsBase(const OpsBase&) = delete;
    OpsBase& operator=(const OpsBase&) = delete;

    // The op's block of the op dump.
    std::string str() const;

    CompileContext& ctx() const { return *ctx_; }
    const std::string& name() const { return name_; }
    const std::string& type() const { return type_; }
    // The node's attributes, for the kit's readers.
    const AttrMap& attrs() const { return attrs_; }
    int64_t uid() const { return uid_; }
    // The op's place in the compile's op order; an op not in the order is a "[BUG] ".
    int64_t op_id() const;
    int64_t _index() const { return op_id(); }
    // None for a type the op-type table lacks.
    std::optional<int64_t> type_id() const { return type_id_; }
    Device device() const { return device_; }
    int64_t input_num() const { return input_num_; }
    bool need_expand() const { return need_expand_; }
    OpCreator gg_expand_factory() const { return gg_expand_factory_; }
    bool need_fw() const { return need_fw_; }
    bool resident_mem() const { return resident_mem_; }
    CmdLevel cmd_level() const { return cmd_level_; }

    // The links, handed out as the stored lists: editing one edits the op.
    std::vector<OpsBase*>& input_ops() { return input_ops_; }
    const std::vector<OpsBase*>& input_ops() const { return input_ops_; }
    void set_input_ops(std::vector<OpsBase*> ops) { input_ops_ = std::move(ops); }
    std::vector<OpsBase*>& output_ops() { return output_ops_; }
    const std::vector<OpsBase*>& output_ops() const { return output_ops_; }
    void set_output_ops(std::vector<OpsBase*> ops) { output_ops_ = std::move(ops); }
    OpsBase* ref_op() const { return ref_op_; }
    std::vector<OpsBase*>& ops_ref_self() { return ops_ref_self_; }
    const std::vector<OpsBase*>& ops_ref_self() const { return ops_ref_self_; }
    void set_ops_ref_self(std::vector<OpsBase*> ops) { ops_ref_self_ = std::move(ops); }
    OpsBase* real_output_op() const { return real_output_op_; }
    void set_real_output_op(OpsBase* op) { real_output_op_ = op; }

    IoType io_type() const { return io_type_; }
    void set_io_type(IoType io_type) { io_type_ = io_type; }
    int64_t group_id() const { return group_id_; }
    void set_group_id(int64_t index) { group_id_ = index; }
    ExeInfo exe_info() const { return exe_info_; }
    // The setter of `exe_info`; `set_exe_info()` derives the state from the inputs.
    void assign_exe_info(ExeInfo exe_info) { exe_info_ = exe_info; }

    // The op's data as later steps see it; an alias that takes over its target's data answers
    // with the target's.
    virtual bool content_prepared() const { return content_prepared_; }
    virtual const std::optional<tf::Tensor>& value() const { return value_; }
    // The value in the hardware float format, converted on first read and kept until the value
    // is set again; an op without a value has none to convert ("[BUG] ").
    virtual const HardValues& hard_value() const;
    virtual void set_hard_value(HardValues values);
    // The value as a command or the data image takes it: a float32 value as it stands, to be
    // converted as it is written, else the hardware value. Nothing is converted or kept for a
    // float32 value whose hardware form nobody made or set. The view lasts while the op does
    // and its value is not set again: the command image may keep it until it is written out.
    virtual HostValues host_values() const;
    virtual const std::optional<Shape>& shape() const { return shape_; }
    virtual int64_t size() const { return size_; }

    AddrPara& addr_para() { return addr_para_; }
    const AddrPara& addr_para() const { return addr_para_; }
    // The op's last-command cell, which the builders write: -1 while it has no command.
    int32_t& tail_cmd_offset() { return tail_cmd_offset_; }
    const int32_t& tail_cmd_offset() const { return tail_cmd_offset_; }
    int64_t next_cmd_offset() const { return next_cmd_offset_; }
    int64_t patch_cmd_offset() const { return patch_cmd_offset_; }
    void set_patch_cmd_offset(int64_t offset) { patch_cmd_offset_ = offset; }
    int64_t patch_cmd_size() const { return patch_cmd_size_; }
    void set_patch_cmd_size(int64_t size) { patch_cmd_size_ = size; }
    const VacancyInfo& vacancy_info() const { return vacancy_info_; }
    const VacancyData& vacancy_data() const { return vacancy_data_; }
    const std::vector<uint32_t>& priv_attr() const { return priv_attr_; }
    // What the op dump shows of the op's parameters.
    const std::string& extra_info() const { return extra_info_; }
    // What the emitters shared by several families (arithmetic by convolution) change of the op
    // they write: its private words, its block size and its placement.
    std::vector<uint32_t>& priv_attr() { return priv_attr_; }
    void set_size(int64_t size) { size_ = size; }
    void set_resident_mem(bool resident) { resident_mem_ = resident; }

    // ---- Alias links and splicing ----
    // This op becomes an alias of `target_op`: it uses the target's buffer.
    void reference_register(OpsBase* target_op);
    // Undoes reference_register; an op that is no alias of `target_op` is a "[BUG] ".
    void reference_deregister(OpsBase* target_op);
    // Every alias of `old_target_op` becomes an alias of this op.
    void replace_ref_target_op(OpsBase* old_target_op);
    // Splices this op in after `input_ops` and before `output_ops`.
    virtual void insert(const std::vector<OpsBase*>& input_ops, const std::vector<OpsBase*>& output_ops);
    // The real consumers of the op's output: its consumers, then those of each alias in turn.
    std::vector<OpsBase*> real_output_ops() const;
    // The ends of the op's alias links, depth first: the op itself when nothing aliases it.
    std::vector<OpsBase*> last_ref_ops();

    // ---- Helper ops and the op order ----
    // Registers a helper op this op's creator made: aliases, execution state, place in the
    // order, links, shape and folding.
    virtual void init(const std::vector<OpsBase*>& input_ops, const std::vector<OpsBase*>& output_ops,
                      OpsBase* relative_op, Position position);
    // Places the op in the order: appended without a relative op, else next to it.
    virtual void gen_op_id(OpsBase* relative_op = nullptr, Position position = Position::After);

    // The op becomes an op of `type`, with that type's id: a class whose work turns out to be
    // another type's says so once, while it settles its shape or writes its commands (a
    // convolution done as matrix multiplies between two MCU layout steps), so that its record,
    // firmware load and reports name the one type. A second change, or one once the op's record
    // is written, is a "[BUG] ".
    void retype(std::string_view type);

    // The outputs a consumer may read; a class with several says how many.
    virtual int64_t output_num() const { return 1; }

    // ---- Lifecycle, overridden by the op classes ----
    virtual bool can_be_merged() const { return false; }
    // The merged op, once can_be_merged said yes; a "[BUG] " for an op that cannot merge.
    virtual MergeResult merge();
    virtual bool is_in_type() const { return false; }
    virtual std::vector<OpsBase*> zu_expand_ops() { return {}; }
    virtual bool gen_shape() { return true; }
    virtual void prepare_content() {}
    // Asked when the op settled without a shape while others wait for it: an op whose shape only
    // its fold gives stops with why it did not fold. Any other leaves the report to the driver.
    virtual void refuse_unshaped() const {}
    virtual std::vector<OpsBase*> remove_unused_ops() { return {}; }
    // Derives the execution state from the inputs; false while it is "unknown".
    virtual bool set_exe_info();
    virtual bool _input_op_no_exe() const;
    virtual bool _input_op_shape_prepared() const;
    bool input_content_prepared(const std::vector<OpsBase*>& input_ops) const;
    void _update_prepared_info() { content_prepared_ = true; }

    // Named extras; none when the op has no entry.
    virtual const std::any* extra_attr(const std::string& name) const;
    // Runs the function registered under `func_name`; an unregistered name is a "[BUG] ".
    virtual void do_extra_func(const std::string& func_name, const std::vector<std::any>& arg = {});

    // ---- Command level and address kind ----
    virtual void analyze_cmd_level();
    virtual void confirm_cpu_addr_type();

    // ---- Address booking ----
    // Where the op's blocks go for `common_size` scratch bytes; nothing is booked.
    AddrTriple get_addr(int64_t common_size = 0) { return _get_addr(common_size); }
    AddrTriple _get_addr(int64_t common_size = 0);
    AddrTriple _get_resident_addr(int64_t common_size = 0);
    AddrTriple _get_variable_addr(int64_t common_size = 0);
    // Books what the op used with the address manager.
    void set_addr(int64_t cpu_size, int64_t common_size, int64_t npu_size, int64_t common_offs = -1) {
        _set_addr(cpu_size, common_size, npu_size, common_offs);
    }
    void _set_addr(int64_t cpu_size, int64_t common_size, int64_t npu_size, int64_t common_offs = -1);
    // The size map _set_addr hands to the address manager.
    memplan::SizeMap _size_map(int64_t cpu_size, int64_t common_size, int64_t npu_size, int64_t common_offs = -1) const;
    // Whether the op's last placement was resident: its blocks then stay for the whole run.
    bool placed_resident() const { return placed_resident_; }

    // ---- Emission ----
    virtual void write_op_data();
    virtual void write_op_cmd(bool need_append);
    virtual void write_op_info();
    // The command emitter of each op class; the base writes nothing.
    virtual void _calc_common_addr(bool need_append) {}
    virtual void _calc_mcu_addr(bool need_append);
    virtual void _calc_prepared_addr();
    virtual void _write_op_info();

    // ---- Chaining and patching ----
    // The op's last command continues at `next_addr` when given, else at `next_op`'s first
    // command, else nowhere (-1). An op without commands is left alone.
    virtual void set_next_exec_addr(OpsBase* next_op, std::optional<int64_t> next_addr = std::nullopt);
    // Fills the holes of the op's record with the records of its inputs.
    virtual void fill_vacancy_data(bool need_fill = false);

protected:
    // Sets the op's compile-time value; the converted form is made again on its next read.
    void set_value(std::optional<tf::Tensor> value);
    const nativebridge::NativeImage& image() const;
    nativebridge::NativeImage& image();
    // The op's type id, which every record and MCU command carries; none is a "[BUG] ".
    int64_t required_type_id(std::string_view step) const;
    // What an emitter says before it writes anything for an output of no elements: an
    // "[ERROR] " naming the op and its shape.
    void refuse_empty_output() const;

    int64_t uid_;
    std::string name_;
    AttrMap attrs_;
    std::string type_;  // changed only through retype
    std::optional<int64_t> type_id_;
    Device device_;
    IoType io_type_ = IoType::None;
    std::string extra_info_;
    std::vector<uint32_t> priv_attr_;
    std::vector<OpsBase*> ops_ref_self_;
    OpsBase* ref_op_ = nullptr;
    bool use_ref_ = false;
    std::vector<OpsBase*> input_ops_;
    std::vector<OpsBase*> output_ops_;
    std::optional<tf::Tensor> value_;
    mutable HardValues hard_value_;  // empty: not converted yet
    std::optional<Shape> shape_;
    int64_t input_num_;
    OpsBase* real_output_op_ = nullptr;
    bool need_expand_ = false;
    OpCreator gg_expand_factory_ = nullptr;
    bool content_prepared_ = false;
    int64_t group_id_ = -1;
    CmdLevel cmd_level_ = CmdLevel::None;
    AddrPara addr_para_;
    int32_t tail_cmd_offset_ = -1;
    int64_t next_cmd_offset_ = -1;
    int64_t patch_cmd_offset_ = -1;
    int64_t patch_cmd_size_ = -1;
    int64_t size_ = 0;
    ExeInfo exe_info_ = ExeInfo::Unknown;
    VacancyInfo vacancy_info_;
    VacancyData vacancy_data_;
    std::map<std::string, std::any> extra_attr_;
    std::map<std::string, std::function<void(const std::vector<std::any>&)>> extra_func_;
    bool resident_mem_ = true;
    bool need_fw_ = false;

private:
    friend class OpSequence;

    CompileContext* ctx_;
    bool placed_resident_ = true;
    bool retyped_ = false;
    // The op's first place in the op order, kept by the order itself; -1 while it has none.
    mutable int64_t order_pos_ = -1;
};

// What a class's `_parse_attrs` does with a read that failed: one line, "parse error: " and the
// error's kind and message; the op keeps what it had read before. Memory that ran out is thrown
// on, as anywhere else.
void print_parse_error(const std::exception& e);

// The bytes of `shape` in the image's float size, which `op`'s graph values made (`what` says
// which, as in "paddings [0, 1099511627776] give the shape"): an "[ERROR] " naming both when
// they pass a data area, so that nothing larger is ever computed with, placed or written.
int64_t area_bytes(const OpsBase& op, const Shape& shape, std::string_view what);

// The execution state a set of inputs gives an op: "no_exe" when any input never runs, else
// "unknown" while any is undecided, else "wait_exe" when any is decided at run time, else
// "exe" (also without inputs). The order of the inputs plays no part.
ExeInfo exe_info_of(const std::vector<OpsBase*>& input_ops);

// The number a helper op carries after the first ":" of its name (0 without one); text there
// that is no decimal number is a value error.
int64_t helper_number(const std::string& name);

// Ops whose output may be another op's buffer: while `use_ref_` is set they present their
// target's data as their own.
class OpsRefBase : public OpsBase {
public:
    OpsRefBase(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsBase(traits, std::move(name), std::move(attrs), ctx) {}

    bool content_prepared() const override;
    const std::optional<tf::Tensor>& value() const override;
    const HardValues& hard_value() const override;
    void set_hard_value(HardValues values) override;
    HostValues host_values() const override;
    const std::optional<Shape>& shape() const override;
    int64_t size() const override;
    // The MCU command of an alias: it shares its target's CPU and common blocks and books only
    // its command.
    void _calc_mcu_addr(bool need_append) override;
    // The op's own entry, else its target's answer; none without either.
    const std::any* extra_attr(const std::string& name) const override;
    void do_extra_func(const std::string& func_name, const std::vector<std::any>& arg = {}) override;

protected:
    // The shape step of an op made to alias its only input: it registers once, takes the
    // target's shape and books no data of its own; another input count is a "[BUG] " naming
    // `what`. Without `use_ref` it keeps its own shape and size instead of presenting the
    // target's.
    bool _alias_input_shape(std::string_view what, bool use_ref = true);
    // Its tail: the op becomes an alias of its first input (registered once, however often it
    // is asked), with that input's shape and no data of its own.
    void _alias_first_input(bool use_ref = true);

private:
    // The target while forwarding; forwarding without one is a "[BUG] ".
    OpsBase& target() const;
};

// Where `_padding_copy` reads and writes: the source tensor's kind and offset, the destination
// buffer's, and the destination's size.
struct AddrDict {
    int64_t INPUT_ADDR_TYPE = 0;
    int64_t INPUT_ADDR = -1;
    int64_t OUTPUT_ADDR_TYPE = 0;
    int64_t OUTPUT_ADDR = -1;
    int64_t OUTPUT_SIZE = 0;
};

// Ops that hand the hardware a padded copy of their NCHW input: the convolutions and Pad.
class OpsPadBase : public OpsBase {
public:
    OpsPadBase(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsBase(traits, std::move(name), std::move(attrs), ctx) {}

    int64_t pad_top() const { return pad_top_; }
    int64_t pad_left() const { return pad_left_; }
    int64_t pad_bottom() const { return pad_bottom_; }
    int64_t pad_right() const { return pad_right_; }

    // One matrix copy per (batch, channel) plane of `input_shape` (NCHW, at least four
    // entries) into a plane grown by the pads, the commands one behind the other from
    // `npu_offs`; the first takes `need_append`, the others link to it. Returns their bytes.
    int64_t _padding_copy(const AddrDict& addr_dict, int64_t npu_offs, const Shape& input_shape, bool need_append);

protected:
    int64_t pad_top_ = 0;
    int64_t pad_left_ = 0;
    int64_t pad_bottom_ = 0;
    int64_t pad_right_ = 0;
};

}  // namespace velkor::v100::ops
