// SPDX-License-Identifier: MIT
// Advice to the kernel about how the program uses large blocks of memory.
#pragma once

#include <cstddef>

// Asks for large pages under the part of [data, data + bytes) that whole large pages cover,
// for a buffer of many megabytes that is about to be filled from start to end (the text of a
// loaded report). Filled a small page at a time, such a buffer costs one page fault per 4 KiB,
// and on the virtual machines the program runs on a fault costs microseconds: for a report of
// 64 MB that was a fifth of the program's CPU time. A large page is faulted in once per 2 MiB.
// Only pages the text reaches are ever taken, so the memory used grows by less than one large
// page. Smaller buffers, and systems without the advice, are left as they are; a refusal
// changes nothing but the speed.
void AdviseLargePages(void* data, size_t bytes);
