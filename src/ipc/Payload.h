// A message's payload, written and read in order. The writer never throws: a write that
// finds no memory spoils it, and the message is not sent. The reader trusts nothing it
// reads: every read checks what is left, and one short read spoils the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ipc/Bytes.h"
#include "ipc/Protocol.h"

namespace ipc {

class PayloadWriter {
public:
    explicit PayloadWriter(Bytes& out) : out_(out) { out_.clear(); }
    void u32(uint32_t v) { bytes(&v, sizeof v); }
    void i32(int32_t v) { bytes(&v, sizeof v); }
    void bytes(const void* data, size_t size) {
        uint8_t* at = reserve(size);
        if (at && size) std::memcpy(at, data, size);
    }
    // Room for size bytes to be filled in place; null once the writer is spoilt.
    uint8_t* reserve(size_t size) {
        const size_t at = out_.size();
        if (!ok_ || size > kMaxMessageBytes - at || !out_.resize(at + size)) {
            if (ok_ && size > kMaxMessageBytes - at) tooLarge_ = at + size;
            ok_ = false;
            return nullptr;
        }
        return out_.data() + at;
    }
    // Writes over a u32 written earlier at offset at, as a count known only at the end.
    void patchU32(size_t at, uint32_t v) {
        if (ok_ && at + sizeof v <= out_.size()) std::memcpy(out_.data() + at, &v, sizeof v);
    }
    size_t size() const { return out_.size(); }
    const uint8_t* written() const { return out_.data(); }
    // False when a write found no memory or went past the most a message may carry.
    bool ok() const { return ok_; }
    // How large the message was about to grow when it went past that; 0 otherwise.
    size_t tooLarge() const { return tooLarge_; }

private:
    Bytes& out_;
    bool ok_ = true;
    size_t tooLarge_ = 0;
};

class PayloadReader {
public:
    PayloadReader(const uint8_t* data, size_t size) : p_(data), left_(size) {}
    explicit PayloadReader(const Bytes& data) : p_(data.data()), left_(data.size()) {}

    uint32_t u32() {
        uint32_t v = 0;
        bytes(&v, sizeof v);
        return v;
    }
    int32_t i32() {
        int32_t v = 0;
        bytes(&v, sizeof v);
        return v;
    }
    bool bytes(void* out, size_t size) {
        const uint8_t* from = view(size);
        if (!from) {
            if (size) std::memset(out, 0, size);
            return false;
        }
        if (size) std::memcpy(out, from, size);
        return true;
    }
    // The next size bytes in place; null (and the reader spoilt) when fewer are left.
    const uint8_t* view(size_t size) {
        if (!ok_ || size > left_) {
            ok_ = false;
            return nullptr;
        }
        const uint8_t* at = p_;
        p_ += size;
        left_ -= size;
        return at;
    }
    size_t left() const { return left_; }
    bool ok() const { return ok_; }
    // Read whole, with nothing left over: what a message of a known shape must be.
    bool done() const { return ok_ && left_ == 0; }

private:
    const uint8_t* p_;
    size_t left_;
    bool ok_ = true;
};

}  // namespace ipc
