// The op layer of generation v180: element formats and output scales on top of the v150 op
// classes, the scale records, and the conversion ops at the model's boundary.
#pragma once

#include <string>
#include <vector>

#include "velkor/common/run_files.h"
#include "velkor/kit/drivecontract.h"
#include "velkor/v150/layerset.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::ops {

using v150::layerset::AttrMap;
using v150::layerset::IoType;
using v150::layerset::EncoderContext;
using v150::layerset::OpsBase;
using v150::layerset::OpContext;
using v150::layerset::RefManager;
using v180::numkit::Format;
using v180::numkit::ScaleRecord;

// The element format every op takes before calibration: int8 when DATA_COMPRESS_ENABLE is set,
// else int16, for data and weights alike.
Format default_format();
void update_format(const std::vector<OpsBase*>& ops);

// Scale records as JSON: a list of {"name", "id", "scale", "max", "format"}, read within `bound`.
// The writer is the driver contract's.
std::vector<ScaleRecord> read_scale_file(const std::string& path, const InputBound& bound = scale_file_bound());
using kit::drivecontract::write_scale_file;
// Gives each op the scale and format of the record that bears its name; an op without a
// record keeps what it has.
void apply_scale_records(const std::vector<OpsBase*>& ops, const numkit::ScaleIndex& records);
// The scale of `op`'s output; "[ERROR] " naming the op and SCALE_FILE when it has none.
double require_scale(const OpsBase& op);

// Constants that no consumer laid out as weights are stored in their own element format:
// int8/int16 constants are quantised with their scale (an "[ERROR] " without one).
void quantise_constants(const std::vector<OpsBase*>& const_ops);

// A new conversion op from `in` to `out` elements, made in `arena`; none for a pair that no
// conversion op converts.
OpsBase* make_format_convert(Format in, Format out, std::string name, OpContext& ctx,
                             v150::layerset::OpArena& arena);

// A one-input op that converts its input's elements from one format to another.
class OpsFormatConvert : public OpsBase {
public:
    bool gen_shape() override;
    void prepare_content() override {}
    void write_op_cmd(const EncoderContext& ctx) override;
    int64_t get_weights_num() const override { return 0; }
    int64_t get_flops() const override { return 0; }

    Format in_format() const { return in_format_; }
    Format out_format() const { return out_format_; }

protected:
    OpsFormatConvert(const v150::layerset::OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx,
                     Format in_format, Format out_format);

private:
    Format in_format_;
    Format out_format_;
};

#define VELKOR_CONVERT_OP(Class)                                             \
    class Class : public OpsFormatConvert {                                  \
    public:                                                                  \
        static const v150::layerset::OpTraits TRAITS;                        \
        Class(std::string name, AttrMap attrs, OpContext& ctx);       \
    };
VELKOR_CONVERT_OP(OpsFp32ToInt8)
VELKOR_CONVERT_OP(OpsFp32ToInt16)
VELKOR_CONVERT_OP(OpsFp16ToInt8)
VELKOR_CONVERT_OP(OpsFp16ToInt16)
VELKOR_CONVERT_OP(OpsInt8ToFp32)
VELKOR_CONVERT_OP(OpsInt16ToFp32)
VELKOR_CONVERT_OP(OpsInt8ToFp16)
VELKOR_CONVERT_OP(OpsInt16ToFp16)
#undef VELKOR_CONVERT_OP

}  // namespace velkor::v180::ops
