// A tool's heap on huge pages. Every first touch of a 4 KiB page costs a
// page fault, and on virtual machines with shadow page tables a fault costs
// tens of microseconds: a probe that touches a few megabytes of small
// allocations spends more time in faults than in its own work. Grown in large
// steps and advised for transparent huge pages, the heap takes one fault per
// 2 MiB instead.
#pragma once

namespace vyx_support {

// Call first thing in a program's main, before any other thread starts.
// Blocks up to 16 MiB come from the heap, which grows by 64 MiB of address
// space at a time (backed only where touched) and is not trimmed below
// 128 MiB; every thread allocates from it. Where the allocator or the kernel declines, the heap stays as it
// was; nothing fails. Not for libraries: the process's allocator is its
// program's to set.
void place_heap_on_huge_pages();

}  // namespace vyx_support
