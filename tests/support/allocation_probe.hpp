// What a test program allocates, and a memory limit within the process. A program that links
// allocation_probe.cpp has its global operator new replaced by one that records the largest
// single request and fails (std::bad_alloc, or nullptr for the nothrow forms) any request above
// the limit it was given, as under a limit of the address space. A buffer sized from a damaged
// header field then shows, or fails in the test instead of taking the machine's memory; unlike
// a limit of the address space, this works under AddressSanitizer too.
#pragma once

#include <cstddef>

namespace kestrune::testing {

// The largest single request since the last reset.
std::size_t largest_allocation();
void reset_largest_allocation();

// From now on, any single request of more than `bytes` fails; none does until this is called.
void limit_allocations(std::size_t bytes);

}  // namespace kestrune::testing
