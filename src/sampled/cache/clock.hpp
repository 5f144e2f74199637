#pragma once

#include <cstdint>

namespace quorvane {

// The time stamps every pipeline gives its entries: wall-clock milliseconds
// since 1970-01-01 UTC, truncated toward zero. Tests install a clock of
// their own so that the sampled LRU's choices, which follow the stamps,
// repeat exactly from run to run.
using ClockSource = std::int64_t (*)();

std::int64_t now_ms();

// Makes `source` the clock of every pipeline (nullptr: the system clock) and
// returns the one it replaces. Not for use while another thread runs a cache.
ClockSource set_clock_source(ClockSource source);

}  // namespace quorvane
