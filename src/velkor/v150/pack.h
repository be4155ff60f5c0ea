// Output packaging: the Parcel a compile driver hands over, and the packers that write it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velkor::v150::layerset {
class OpsBase;
}

namespace velkor::v150::pack {

using Bytes = std::vector<uint8_t>;

// One value of the info record.
using InfoValue = std::variant<int64_t, double, std::string, Bytes, std::vector<std::string>>;

// The info record: ordered keys; reading a key that is not there is a "[BUG] " naming it.
class InfoRecord {
public:
    void set(const std::string& key, InfoValue value);
    bool contains(const std::string& key) const;
    const InfoValue& at(const std::string& key) const;
    int64_t get_int(const std::string& key) const;
    const std::string& get_text(const std::string& key) const;
    const Bytes& get_bytes(const std::string& key) const;
    const std::vector<std::string>& get_texts(const std::string& key) const;
    // Every key in `keys` is present, else a "[BUG] " naming the first missing one.
    void require(const std::vector<std::string>& keys) const;
    const std::vector<std::pair<std::string, InfoValue>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, InfoValue>> entries_;
};

// What the driver hands to a packer; the op objects stay owned by the driver.
struct Parcel {
    Parcel(InfoRecord head, std::vector<layerset::OpsBase*> input_ops, std::vector<layerset::OpsBase*> output_ops)
        : head(std::move(head)), input_ops(std::move(input_ops)), output_ops(std::move(output_ops)) {}
    InfoRecord head;
    std::vector<layerset::OpsBase*> input_ops;
    std::vector<layerset::OpsBase*> output_ops;
};

class Pack {
public:
    virtual ~Pack() = default;
    virtual void package(const Parcel& parcel) {}
};

class PackFactory {
public:
    // A new packer for "raw" or "c_code"; none for any other kind.
    static std::unique_ptr<Pack> get_packager(const std::string& pack_type = "raw");
};

}  // namespace velkor::v150::pack
