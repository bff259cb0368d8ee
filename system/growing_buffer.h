// A block of memory that grows by doubling, for what a walk of folders must
// hold per level (names, their order); plain data, freed by its owner with
// std::free(data).
#pragma once

#include <cstddef>
#include <cstdlib>

namespace wavedemote {

// `size` elements of `capacity` in use.
template <typename T>
struct Buffer {
    T* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
};

// Room for `wanted` elements; false, and the buffer as it was, when memory
// runs out.
template <typename T>
bool reserve(Buffer<T>& buffer, std::size_t wanted) noexcept {
    if (wanted <= buffer.capacity) {
        return true;
    }
    std::size_t capacity = buffer.capacity > 0 ? buffer.capacity : 64;
    while (capacity < wanted) {
        capacity *= 2;
    }
    void* grown = std::realloc(buffer.data, capacity * sizeof(T));
    if (grown == nullptr) {
        return false;
    }
    buffer.data = static_cast<T*>(grown);
    buffer.capacity = capacity;
    return true;
}

}  // namespace wavedemote
