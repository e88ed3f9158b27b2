// RowStore: the growable array of CellIds that holds a relation's rows end to
// end. It grows with realloc, which for large arrays moves pages instead of
// copying them, so a store of millions of rows grows without a moment where
// the old and the new array both take memory; room that is reserved but not
// yet written is address space, not memory.
//
// The store owns its array. Pointers into it are invalidated by any call that
// adds cells.
//
// Threads: the const calls only read, and may run on any number of threads at
// once while nothing adds to the store (a round's workers read a relation's
// rows so); adding is for one thread with no reader.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "values/CellPool.h"

class RowStore {
public:
    RowStore() = default;
    RowStore(const RowStore& other) { append(other.data_, other.size_); }
    RowStore& operator=(const RowStore&) = delete;
    RowStore(RowStore&& other) noexcept { swap(other); }
    RowStore& operator=(RowStore&& other) noexcept {
        RowStore gone(std::move(other));
        swap(gone);
        return *this;
    }
    ~RowStore() { std::free(data_); }

    void swap(RowStore& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    CellId* data() { return data_; }
    CellId& operator[](std::size_t i) { return data_[i]; }
    CellId operator[](std::size_t i) const { return data_[i]; }
    const CellId* data() const { return data_; }

    void append(const CellId* cells, std::size_t count) {
        if (size_ + count > capacity_) grow(size_ + count);
        if (count != 0) std::memcpy(data_ + size_, cells, count * sizeof(CellId));
        size_ += count;
    }

    // Grows to `cells` cells; the new ones are not initialised.
    void growTo(std::size_t cells) {
        if (cells > capacity_) grow(cells);
        if (cells > size_) size_ = cells;
    }

    void reserve(std::size_t cells) {
        if (cells > capacity_) resizeTo(cells);
    }

    // Keeps the first `cells` cells.
    void truncate(std::size_t cells) {
        if (cells < size_) size_ = cells;
    }

private:
    void grow(std::size_t needed) {
        std::size_t capacity = capacity_ < 16 ? 16 : capacity_ * 2;
        while (capacity < needed) capacity *= 2;
        resizeTo(capacity);
    }

    void resizeTo(std::size_t capacity) {
        void* grown = std::realloc(data_, capacity * sizeof(CellId));
        if (grown == nullptr) throw std::bad_alloc();
        data_ = static_cast<CellId*>(grown);
        capacity_ = capacity;
    }

    CellId* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};
