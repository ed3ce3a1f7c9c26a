// A byte buffer that never throws: what crosses the line is copied here, and a helper
// decides how much of it there is. Growth that fails leaves the buffer as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ipc {

class Bytes {
public:
    Bytes() = default;
    ~Bytes() { std::free(data_); }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    Bytes(Bytes&& o) noexcept : data_(o.data_), size_(o.size_), capacity_(o.capacity_) {
        o.data_ = nullptr;
        o.size_ = o.capacity_ = 0;
    }
    Bytes& operator=(Bytes&& o) noexcept {
        if (this != &o) {
            std::free(data_);
            data_ = o.data_;
            size_ = o.size_;
            capacity_ = o.capacity_;
            o.data_ = nullptr;
            o.size_ = o.capacity_ = 0;
        }
        return *this;
    }

    // False, with nothing changed, when the memory is not there.
    bool resize(size_t size) {
        if (size > capacity_) {
            size_t want = capacity_ ? capacity_ : 256;
            while (want < size) want = want > SIZE_MAX / 2 ? size : want * 2;
            void* grown = std::realloc(data_, want);
            if (!grown) return false;
            data_ = static_cast<uint8_t*>(grown);
            capacity_ = want;
        }
        size_ = size;
        return true;
    }
    bool assign(const void* from, size_t size) {
        if (!resize(size)) return false;
        if (size) std::memcpy(data_, from, size);
        return true;
    }
    void clear() { size_ = 0; }
    // Gives the memory back when a large message left it big.
    void shrink(size_t keep) {
        if (capacity_ <= keep || size_ > keep) return;
        void* smaller = std::realloc(data_, keep ? keep : 1);
        if (!smaller) return;
        data_ = static_cast<uint8_t*>(smaller);
        capacity_ = keep;
    }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t capacity() const { return capacity_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace ipc
