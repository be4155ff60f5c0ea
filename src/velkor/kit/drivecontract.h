// The contract between a compile session and a compile driver, free of any op layer. Here
// belong what a session asks of a driver (`CompileDriver`), the registry of drivers by
// generation name, the `Parcel` a driver hands to a packer (the info record and one entry per
// model input and output, which any op layer can fill), and the scale records' file, the one
// output of the calibration road. What a driver is made of (ops, memory plans, commands) stays
// in the driver's own modules: a session, a packer or a new generation's driver includes this
// header and no op layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velkor/common/types.h"
#include "velkor/v180/numkit.h"

namespace velkor {
class Config;
}

namespace velkor::kit::drivecontract {

using Bytes = std::vector<uint8_t>;
using v180::numkit::Format;
using v180::numkit::ScaleRecord;

// ---- The info record ------------------------------------------------------------------------

// A byte image kept as the pieces it is written from: a weight image goes to the output straight
// from the codes of its blocks, never gathered whole in memory beside them.
class BlockImage {
public:
    using Sink = std::function<void(std::span<const uint8_t>)>;
    // A piece of `size` bytes that `write` gives to its sink in order, in spans of any length.
    void add(size_t size, std::function<void(const Sink&)> write);
    void add_zeros(size_t size);
    size_t size() const { return size_; }
    // Every piece in order: a span of `chunk` bytes or more as the piece gives it, shorter ones
    // gathered into runs of up to `chunk` bytes. The small blocks of a long chain of layers would
    // otherwise cost a write each, and a large block a copy.
    void write(size_t chunk, const Sink& sink) const;
    // The image whole, gathered once, for the readers that need it so (a dump, a check).
    const Bytes& whole() const;

private:
    struct Piece {
        size_t size;
        std::function<void(const Sink&)> write;
    };
    std::vector<Piece> pieces_;
    size_t size_ = 0;
    mutable std::shared_ptr<const Bytes> whole_;
};

// `bytes` given to `sink` in spans of `chunk` bytes, the last one shorter.
void write_in_chunks(std::span<const uint8_t> bytes, size_t chunk, const BlockImage::Sink& sink);

// One value of the info record.
using InfoValue = std::variant<int64_t, double, std::string, Bytes, std::vector<std::string>, BlockImage>;

// The info record: ordered keys; reading a key that is not there is a "[BUG] " naming it.
class InfoRecord {
public:
    void set(const std::string& key, InfoValue value);
    bool contains(const std::string& key) const;
    const InfoValue& at(const std::string& key) const;
    int64_t get_int(const std::string& key) const;
    const std::string& get_text(const std::string& key) const;
    // An image's bytes, whether kept whole or as pieces (which this gathers).
    const Bytes& get_bytes(const std::string& key) const;
    // An image's size, and its bytes given to `sink` whether kept whole (in one span) or as
    // pieces (as BlockImage::write gives them): neither gathers the pieces into one image.
    size_t image_size(const std::string& key) const;
    void write_image(const std::string& key, size_t chunk, const BlockImage::Sink& sink) const;
    const std::vector<std::string>& get_texts(const std::string& key) const;
    // Every key in `keys` is present, else a "[BUG] " naming the first missing one.
    void require(const std::vector<std::string>& keys) const;
    const std::vector<std::pair<std::string, InfoValue>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, InfoValue>> entries_;
};

// ---- The parcel -----------------------------------------------------------------------------

// One model input or output as the runtime sees it.
struct IoEntry {
    std::string name;  // the op's name
    int64_t id = 0;    // the op's number
    Shape shape;
    // The element format at the boundary: Fp32 for float32 data, Fp16 for half precision.
    Format format = Format::Fp16;
    std::string region;   // the memory region `offset` lies in, by the generation's name of it
    int64_t offset = -1;  // bytes into the region
};

// What a driver hands to a packer.
struct Parcel {
    InfoRecord head;
    std::vector<IoEntry> inputs;
    std::vector<IoEntry> outputs;
};

// ---- Drivers --------------------------------------------------------------------------------

// What a session asks of a compile driver.
class CompileDriver {
public:
    virtual ~CompileDriver() = default;
    // The compile road, from the configured model to commands and reports.
    virtual void process_ops(const ArrayMap& input_data) = 0;
    // The compiled image for a packer.
    virtual std::unique_ptr<Parcel> pack_into_parcel() = 0;
    // The calibration road: one scale record per calibrated tensor.
    virtual std::vector<ScaleRecord> quant_ops(const ArrayMap& input_data) = 0;
    virtual void close() {}
};

using DriverFactory = std::function<std::unique_ptr<CompileDriver>()>;

// Drivers register themselves by generation name ("v180", "v150"), saying whether they have a
// calibration road (`velkor quant`); registering a name again replaces its factory and keeps its
// place.
void register_driver(const std::string& generation, DriverFactory factory, bool calibrates = true);
// The registered generation names, in the order they were first registered.
std::vector<std::string> registered_generations();
// Those of them with a calibration road.
std::vector<std::string> calibrating_generations();
// The names as a sentence lists them: "v180", "v180 or v150", "v180, v150 or v100".
std::string generations_text(const std::vector<std::string>& generations);
// A new driver for `generation`; an "[ERROR] " listing the registered names when no driver
// serves it, ending with where `given`, the configuration that holds it, was given it.
std::unique_ptr<CompileDriver> make_driver(const std::string& generation, const Config* given = nullptr);

// ---- Scale records --------------------------------------------------------------------------

// Writes the records as a JSON list of {"name", "id", "scale", "max", "format"}, replacing the
// file only once it is whole.
void write_scale_file(const std::string& path, const std::vector<ScaleRecord>& records);

}  // namespace velkor::kit::drivecontract
