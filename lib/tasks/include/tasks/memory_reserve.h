// Address space held back for the moment memory runs out.
//
// When an allocation fails, the code that unwinds from it still allocates: nlohmann::json's
// destructor, for one, moves an array's or object's children to a vector of its own before it
// frees them, and an allocation that fails inside a destructor ends the process
// (std::terminate). So the process keeps a reserve: a mapping of address space that holds no
// memory. The first allocation that finds no memory gives the reserve back and still fails
// (std::bad_alloc, as without it), so the call that ran out fails with its error, and what
// unwinds from it finds room. The reserve is made again at the next entry into a module, once
// there is room for it.
#pragma once

#include <cstddef>

namespace veltrane::tasks {

// The address space held back.
inline constexpr std::size_t MEMORY_RESERVE_BYTES = std::size_t{4} << 20;

// Installs the allocation failure handler (once) and makes the reserve if it is not held (after
// it was given back, or when making it failed before). Cheap when the reserve is held.
void keep_memory_reserve() noexcept;

// Whether the reserve is held now.
bool memory_reserve_held() noexcept;

}  // namespace veltrane::tasks
