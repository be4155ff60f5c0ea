#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/kit/drivecontract.h"

namespace velkor::kit::drivecontract {

void InfoRecord::set(const std::string& key, InfoValue value) {
    for (auto& [name, stored] : entries_)
        if (name == key) {
            stored = std::move(value);
            return;
        }
    entries_.emplace_back(key, std::move(value));
}

bool InfoRecord::contains(const std::string& key) const {
    for (const auto& entry : entries_)
        if (entry.first == key) return true;
    return false;
}

const InfoValue& InfoRecord::at(const std::string& key) const {
    for (const auto& entry : entries_)
        if (entry.first == key) return entry.second;
    bug("info record has no key {}", key);
}

namespace {
template <typename T>
const T& typed(const InfoRecord& record, const std::string& key) {
    const T* value = std::get_if<T>(&record.at(key));
    if (!value) bug("info record key {} has the wrong type", key);
    return *value;
}
}  // namespace

int64_t InfoRecord::get_int(const std::string& key) const { return typed<int64_t>(*this, key); }
const std::string& InfoRecord::get_text(const std::string& key) const { return typed<std::string>(*this, key); }
const Bytes& InfoRecord::get_bytes(const std::string& key) const {
    if (const auto* pieces = std::get_if<BlockImage>(&at(key))) return pieces->whole();
    return typed<Bytes>(*this, key);
}

size_t InfoRecord::image_size(const std::string& key) const {
    if (const auto* pieces = std::get_if<BlockImage>(&at(key))) return pieces->size();
    return typed<Bytes>(*this, key).size();
}

void InfoRecord::write_image(const std::string& key, size_t chunk, const BlockImage::Sink& sink) const {
    if (chunk == 0) bug("an image is written in chunks of 0 bytes");
    if (const auto* pieces = std::get_if<BlockImage>(&at(key))) return pieces->write(chunk, sink);
    const Bytes& whole = typed<Bytes>(*this, key);
    if (!whole.empty()) sink(whole);
}

void write_in_chunks(std::span<const uint8_t> bytes, size_t chunk, const BlockImage::Sink& sink) {
    for (size_t first = 0; first < bytes.size(); first += chunk)
        sink(bytes.subspan(first, std::min(chunk, bytes.size() - first)));
}

void BlockImage::add(size_t size, std::function<void(const Sink&)> write) {
    if (size == 0) return;
    pieces_.push_back({size, std::move(write)});
    size_ += size;
    whole_.reset();
}

void BlockImage::add_zeros(size_t size) {
    add(size, [size](const Sink& sink) {
        static constexpr uint8_t kZeros[256] = {};
        for (size_t left = size; left > 0;) {
            const size_t n = std::min(left, sizeof kZeros);
            sink({kZeros, n});
            left -= n;
        }
    });
}

void BlockImage::write(size_t chunk, const Sink& sink) const {
    if (chunk == 0) bug("an image is written in chunks of 0 bytes");
    Bytes stage;
    const auto flush = [&] {
        if (stage.empty()) return;
        sink(stage);
        stage.clear();
    };
    const auto feed = [&](std::span<const uint8_t> bytes) {
        if (bytes.size() >= chunk) {
            flush();
            sink(bytes);
            return;
        }
        while (!bytes.empty()) {
            if (stage.capacity() < chunk) stage.reserve(chunk);
            const size_t take = std::min(chunk - stage.size(), bytes.size());
            stage.insert(stage.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            if (stage.size() == chunk) flush();
        }
    };
    for (const Piece& piece : pieces_) {
        size_t given = 0;
        piece.write([&](std::span<const uint8_t> bytes) {
            given += bytes.size();
            if (given > piece.size) bug("a piece of an image of {} bytes gave more", piece.size);
            feed(bytes);
        });
        if (given != piece.size) bug("a piece of an image of {} bytes gave {}", piece.size, given);
    }
    flush();
}

const Bytes& BlockImage::whole() const {
    if (!whole_) {
        auto bytes = std::make_shared<Bytes>();
        bytes->reserve(size_);
        write(size_t{64} << 10, [&](std::span<const uint8_t> s) { bytes->insert(bytes->end(), s.begin(), s.end()); });
        whole_ = std::move(bytes);
    }
    return *whole_;
}
const std::vector<std::string>& InfoRecord::get_texts(const std::string& key) const {
    return typed<std::vector<std::string>>(*this, key);
}

void InfoRecord::require(const std::vector<std::string>& keys) const {
    for (const auto& key : keys) at(key);
}

}  // namespace velkor::kit::drivecontract
