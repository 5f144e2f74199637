/*
 * Defines the shared entry that stands for "not stored".
 */
#include "entry.hpp"

namespace quorvane {

const Entry& zero_entry() {
    // Static because BasicQuorvane::get detects a miss by this object's address.
    static const Entry zero;
    return zero;
}

}  // namespace quorvane
