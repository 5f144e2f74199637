"""Runs a call that may wait for itself for ever, without hanging the tests."""

import threading


def finishes(run, seconds=10.0):
    """run()'s result, from a thread given `seconds`: a call that waits for
    itself fails the test instead of hanging it."""
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(run()), daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), "the call waits for itself"
    return outcome[0]
