#include "config_error.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvane {

void config_error(const std::string& line) {
    // Written whole, a NUL byte of a path included.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace quorvane
