#pragma once

#include <string>

namespace quorvane {

// Writes one line to the standard error stream and ends the process with
// exit status 1: a cache that cannot be built as configured is not worth
// running with a guess.
[[noreturn]] void config_error(const std::string& line);

}  // namespace quorvane
