"""Runs cachetools' own tests of its caches and decorators on quorvane.Cache:
the cache test mixin, and the cached and cachedmethod decorators with a
quorvane.Cache as their cache. The tests that rely on a documented
difference (README, "Differences from cachetools") are listed below with
the reason and run as expected failures; any other failure fails the run,
and so does a listed test that passes, so that the list stays true.

    python scripts/cachetools_suite.py CACHETOOLS_SOURCE_TREE
"""

import sys
import unittest
from collections import Counter

DIFFERENCES = {
    # By getsizeof, a newcomer that would displace entries worth more per
    # unit of size is declined, where cachetools always stores it.
    **dict.fromkeys(["test_getsizeof_param", "test_getsizeof_subclass", "test_missing_getsizeof"],
                    "a large newcomer may be declined"),
    # The first block holds its share of maxsize: an entry grown past what
    # the others hold displaces an entry, though the total would fit.
    "test_getsizeof_replace_grow": "each block holds its share of maxsize",
    # A cache of maxsize 0 keeps nothing, silently.
    "test_maxsize_zero": "maxsize 0 stores nothing without raising",
}


def main(source: str) -> int:
    sys.path.insert(0, source)
    from tests import CacheTestMixin  # cachetools' own test package
    from tests.test_cached import DecoratorTestMixin
    from tests.test_cachedmethod import MethodDecoratorTestMixin

    import quorvane

    class QuorvaneCacheTest(unittest.TestCase, CacheTestMixin):
        Cache = quorvane.Cache

    class QuorvaneCachedTest(unittest.TestCase, DecoratorTestMixin):
        def cache(self, minsize):
            return quorvane.Cache(maxsize=minsize)

    class QuorvaneCachedMethodTest(unittest.TestCase, MethodDecoratorTestMixin):
        def cache(self, minsize, **_):
            return quorvane.Cache(maxsize=minsize)

    cases = (QuorvaneCacheTest, QuorvaneCachedTest, QuorvaneCachedMethodTest)
    for case in cases:
        for name in DIFFERENCES:
            if hasattr(case, name):
                setattr(case, name, unittest.expectedFailure(getattr(case, name)))
    loader = unittest.TestLoader()
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(case) for case in cases)
    result = unittest.TextTestRunner(stream=sys.stderr, verbosity=0).run(suite)
    failed = result.failures + result.errors
    differences = [test.id().rpartition(".")[2] for test, _ in result.expectedFailures]
    reasons = Counter(DIFFERENCES[name] for name in differences)
    passed = result.testsRun - len(failed) - len(differences) - len(result.unexpectedSuccesses) - len(result.skipped)
    print(f"cachetools suite on quorvane.Cache: {result.testsRun} tests: {passed} passed, {len(differences)} xfailed "
          f"as documented differences ({', '.join(f'{reason}: {count}' for reason, count in reasons.items())}), "
          f"{len(failed) + len(result.unexpectedSuccesses)} unexpected")
    for test, trace in failed:
        print(f"unexpected failure: {test.id()}\n{trace}")
    for test in result.unexpectedSuccesses:
        print(f"listed as a difference but passes: {test.id()}")
    never_ran = sorted(set(DIFFERENCES) - set(differences) - {test.id().rpartition(".")[2]
                                                                for test in result.unexpectedSuccesses})
    for name in never_ran:
        print(f"listed as a difference but not in the suite: {name}")
    return 0 if result.wasSuccessful() and not never_ran else 1

if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
