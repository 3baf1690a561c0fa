/*
 * Replaces the global operator new and delete so that a test can see and cap single requests. The
 * throwing and the nothrow forms share one path, which records the size and then applies the cap,
 * so a refused request still shows as the largest. Both values are atomics because allocations may
 * come from several threads at once.
 */
#include "allocation_probe.hpp"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace {

std::atomic<std::size_t> largest{0};
std::atomic<std::size_t> limit{std::numeric_limits<std::size_t>::max()};

void* allocate_or_null(std::size_t size) noexcept {
    std::size_t seen = largest.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends once this size is stored or another
    // thread has stored one at least as large.
    while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
    if (size > limit.load(std::memory_order_relaxed)) return nullptr;
    // malloc(0) may return null, which allocate() would take for a failure, so an empty request
    // takes one byte.
    return std::malloc(size == 0 ? 1 : size);
}

void* allocate(std::size_t size) {
    if (void* memory = allocate_or_null(size)) return memory;
    throw std::bad_alloc();
}

}  // namespace

namespace kestrune::testing {

std::size_t largest_allocation() { return largest; }
void reset_largest_allocation() { largest = 0; }
void limit_allocations(std::size_t bytes) { limit = bytes; }

}  // namespace kestrune::testing

// GCC flags free() on memory from a replaced operator new, although both halves use malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
#pragma GCC diagnostic pop
