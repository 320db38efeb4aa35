// Tuning of the C library's allocator for the host process.
#pragma once

namespace velkor {

// Sets the allocator up for the host process's traffic: file chunks and frames are allocated on
// one thread and freed on another. Call once, before the session's threads start.
void tuneHostAllocator();

}  // namespace velkor
