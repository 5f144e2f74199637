"""Tools around the Quorvane cache: trace replay and comparison with the
caches a Python program would otherwise use. The cache itself is the
extension module `_quorvane_impl`."""
