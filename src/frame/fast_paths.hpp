// Whether the frame may take its shortcuts past the general C API (attribute
// caches, construction, in-place temporaries, NumPy's own entry points).
// The build option VELMORA_FAST_PATHS=OFF compiles them out; otherwise each
// module chooses at its execution, and keeps to the general path when the
// running interpreter is not the exact version it was built against, whose
// internal layout the shortcuts read.
#pragma once

#ifndef VELMORA_FAST_PATHS
#error "the build defines VELMORA_FAST_PATHS, 1 or 0"
#endif

namespace velmora {

namespace detail {
extern bool fast_paths_chosen;
}

inline bool fast_paths() { return VELMORA_FAST_PATHS && detail::fast_paths_chosen; }

// At module execution, before its body runs.
void choose_fast_paths();

}  // namespace velmora
