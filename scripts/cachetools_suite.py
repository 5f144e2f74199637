"""Runs cachetools' own tests of its caches and decorators on quorvane.Cache:
the cache test mixin, and the cached and cachedmethod decorators with a
quorvane.Cache as their cache. The tests that rely on a documented
difference (README, "Differences from cachetools") are listed below with
the reason; any other failure fails the run, and so does a listed test that
passes, so that the list stays true.

    python scripts/cachetools_suite.py CACHETOOLS_SOURCE_TREE
"""

import sys
import unittest

DIFFERENCES = {
    # An entry's size is its weight, given with set(); there is no getsizeof.
    **dict.fromkeys([
        "test_defaults", "test_getsizeof_param", "test_getsizeof_subclass", "test_getsizeof_negative",
        "test_getsizeof_replace_grow", "test_getsizeof_replace_same_size", "test_getsizeof_replace_shrink",
        "test_clear_getsizeof", "test_copy_getsizeof", "test_missing_getsizeof",
    ], "no getsizeof"),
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

    loader = unittest.TestLoader()
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(case)
                               for case in (QuorvaneCacheTest, QuorvaneCachedTest, QuorvaneCachedMethodTest))
    result = unittest.TextTestRunner(stream=sys.stderr, verbosity=0).run(suite)
    failed = {test.id().rpartition(".")[2]: trace for test, trace in result.failures + result.errors}
    unexpected = sorted(set(failed) - set(DIFFERENCES))
    now_passing = sorted(set(DIFFERENCES) - set(failed))
    print(f"cachetools suite on quorvane.Cache: {result.testsRun} tests, {result.testsRun - len(failed)} passed, "
          f"{len(failed)} failed ({len(failed) - len(unexpected)} documented differences)")
    for name in unexpected:
        print(f"unexpected failure: {name}\n{failed[name]}")
    for name in now_passing:
        print(f"listed as a difference but passes: {name}")
    return 1 if unexpected or now_passing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
