/*
 * Prints one line to standard error and ends the process with status 1.
 */
#include "config_error.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvane {

void config_error(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace quorvane
