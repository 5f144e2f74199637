"""Runs cachetools' own tests of its caches and decorators on quorvane.Cache:
the cache test mixin, and the cached and cachedmethod decorators with a
quorvane.Cache as their cache, twice: with blocks that admit every newcomer,
and with the default policy.

Admitting every newcomer, quorvane.Cache must behave as cachetools' caches
do in every case but one: a cache of maxsize 0 keeps nothing without
raising. The default policy may also decline a newcomer worth less than
what it would push out; a case that fails so is an expected failure only if
it passed admitting every newcomer. Any other failure fails the run, and so
does a listed case that passes, so that the lists stay true.

    python scripts/cachetools_suite.py CACHETOOLS_SOURCE_TREE
"""

import sys
import unittest
from collections import Counter

MAXSIZE_ZERO = "maxsize 0 stores nothing without raising"
DECLINED = "declined by admission"
# The differences of each policy, by the test's name.
ADMITTING_ALL_DIFFERENCES = {"test_maxsize_zero": MAXSIZE_ZERO}
DEFAULT_DIFFERENCES = {
    **ADMITTING_ALL_DIFFERENCES,
    **dict.fromkeys(["test_getsizeof_param", "test_getsizeof_subclass"], DECLINED),
}


def admitting_all():
    """The default blocks, admitting every newcomer."""
    from quorvane.library.settings import DEFAULT_BLOCKS

    return {"blocks": [{**block, "admission": "always"} for block in DEFAULT_BLOCKS]}


def cases(settings):
    """cachetools' test cases, each making its caches with `settings`."""
    from tests import CacheTestMixin  # cachetools' own test package
    from tests.test_cached import DecoratorTestMixin
    from tests.test_cachedmethod import MethodDecoratorTestMixin

    import quorvane

    class QuorvaneCacheTest(unittest.TestCase, CacheTestMixin):
        Cache = quorvane.Cache

        def typed_cache(self, cls, maxsize, **kwargs):
            return cls(maxsize, **kwargs, **settings)

    class QuorvaneCachedTest(unittest.TestCase, DecoratorTestMixin):
        def cache(self, minsize):
            return quorvane.Cache(maxsize=minsize, **settings)

    class QuorvaneCachedMethodTest(unittest.TestCase, MethodDecoratorTestMixin):
        def cache(self, minsize, **_):
            return quorvane.Cache(maxsize=minsize, **settings)

    return QuorvaneCacheTest, QuorvaneCachedTest, QuorvaneCachedMethodTest


def run(policy, settings, differences):
    """Runs the suite with the listed differences as expected failures; the
    names of the tests that passed, and whether the run held no surprise."""
    suite = unittest.TestSuite()
    for case in cases(settings):
        for name in differences:
            if hasattr(case, name):
                setattr(case, name, unittest.expectedFailure(getattr(case, name)))
        suite.addTests(unittest.TestLoader().loadTestsFromTestCase(case))
    names = {test.id().rpartition(".")[2] for test in suite}  # the runner lets go of its tests
    result = unittest.TextTestRunner(stream=sys.stderr, verbosity=0).run(suite)
    failed = result.failures + result.errors
    expected = [test.id().rpartition(".")[2] for test, _ in result.expectedFailures]
    reasons = Counter(differences[name] for name in expected)
    unexpected = {test.id() for test, _ in failed} | {test.id() for test in result.unexpectedSuccesses}
    passed = names - set(expected) - {name.rpartition(".")[2] for name in unexpected}
    print(f"cachetools suite on quorvane.Cache, {policy}: {result.testsRun} tests: "
          f"{result.testsRun - len(expected) - len(unexpected)} passed, {len(expected)} xfailed "
          f"({', '.join(f'{reason}: {count}' for reason, count in reasons.items())}), {len(unexpected)} unexpected")
    for test, trace in failed:
        print(f"unexpected failure: {test.id()}\n{trace}")
    for test in result.unexpectedSuccesses:
        print(f"listed as a difference but passes: {test.id()}")
    never_ran = sorted(set(differences) - set(expected) - {test.id().rpartition(".")[2]
                                                            for test in result.unexpectedSuccesses})
    for name in never_ran:
        print(f"listed as a difference but not in the suite: {name}")
    return passed, result.wasSuccessful() and not never_ran


def main(source: str) -> int:
    sys.path.insert(0, source)
    passed_admitting_all, admitting_all_ok = run("blocks admitting every newcomer", admitting_all(),
                                                 ADMITTING_ALL_DIFFERENCES)
    _, default_ok = run("the default policy", {}, DEFAULT_DIFFERENCES)
    # A decline by admission must be the only difference: the same case
    # passes where every newcomer is admitted.
    unchecked = sorted(name for name, reason in DEFAULT_DIFFERENCES.items()
                       if reason == DECLINED and name not in passed_admitting_all)
    for name in unchecked:
        print(f"listed as declined by admission but fails admitting every newcomer too: {name}")
    return 0 if admitting_all_ok and default_ok and not unchecked else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
