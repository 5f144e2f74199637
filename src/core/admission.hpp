#pragma once

namespace quorvane {

// How a full ranking block decides whether a newcomer may take its
// victim's place.
enum class Admission {
    // By the block's own ranking: refused when it ranks strictly below the
    // victim. In a greedy dual block that ranking includes the inflation
    // value, so nearly every newcomer gets in.
    priority,
    // By what losing each would cost, weight * cost * estimated frequency,
    // without the inflation value: admitted only when the newcomer's is
    // strictly higher (W-TinyLFU's admission, made cost-aware), so that a
    // key requested once does not push out one requested often.
    frequency,
    // Every newcomer, in place of the lowest-ranked entry already held:
    // W-TinyLFU's window, which must keep the newest key however small it
    // is, so that the key can earn its way into the next block.
    always,
};

}  // namespace quorvane
