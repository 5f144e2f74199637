/*
 * Reads the time through one replaceable function pointer, a plain unsynchronized global that
 * starts at the system clock.
 */
#include "clock.hpp"

#include <chrono>

namespace quorvane {

namespace {

std::int64_t system_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ClockSource clock_source = system_ms;

}  // namespace

std::int64_t now_ms() { return clock_source(); }

ClockSource set_clock_source(ClockSource source) {
    // Passing the returned pointer back in later reinstates the earlier clock.
    const ClockSource previous = clock_source;
    clock_source = source != nullptr ? source : system_ms;
    return previous;
}

}  // namespace quorvane
