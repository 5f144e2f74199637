"""Belady's optimum (MIN, 1966), as a reference line: knowing the whole
stream, a miss lets go of the key whose next request is farthest away, of
those held and the newcomer itself (never again counts as farthest), so the
newcomer may be declined, as an admission declines it. With every size and
cost 1 no cache of the same capacity has more hits."""

import heapq
from collections.abc import Sequence

from quorvane.replay.policies import Serve


def belady_server(keys: Sequence[int], capacity: int) -> Serve:
    """serve(key, cost, size) of the optimum for `keys`, which it must be
    given in order, one request each; costs and sizes are ignored."""
    never = len(keys)
    following = [never] * len(keys)  # the index of each request's key's next request
    last: dict[int, int] = {}
    for index in range(len(keys) - 1, -1, -1):
        following[index] = last.get(keys[index], never)
        last[keys[index]] = index
    held: dict[int, int] = {}  # key -> the index of its next request
    # (-next request, key) of every key held, farthest first; a pair whose
    # next request is no longer its key's is stale and skipped. A key's next
    # requests only grow, so a stale pair never becomes current again.
    farthest: list[tuple[int, int]] = []
    position = 0

    def hold(key: int, next_request: int) -> None:
        held[key] = next_request
        heapq.heappush(farthest, (-next_request, key))
        if len(farthest) > 4 * len(held) + 64:  # mostly stale: rebuilt from what is held
            farthest[:] = [(-request, held_key) for held_key, request in held.items()]
            heapq.heapify(farthest)

    def serve(key: int, cost: float, size: int) -> bool:
        nonlocal position
        next_request = following[position]
        position += 1
        if key in held:
            hold(key, next_request)
            return True
        if len(held) >= capacity:
            if capacity == 0:
                return False
            while held.get(farthest[0][1]) != -farthest[0][0]:
                heapq.heappop(farthest)  # stale
            if -farthest[0][0] <= next_request:
                return False  # requested again no sooner than every key held: declined
            del held[heapq.heappop(farthest)[1]]
        hold(key, next_request)
        return False

    return serve
