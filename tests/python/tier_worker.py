"""A worker process of the tier tests and benchmark: `lookup(key)` is
memoized through a RedisTier, and computing it counts in Redis.

  python -c "import tier_worker; tier_worker.serve()" URL NAMESPACE

(URL: redis://host:port/db, or redis+cluster://host:port for a cluster)

reads commands from stdin, one a line, and answers each with one line of
JSON: `call KEY...` (the results), `info` (cache_info()), `quit`.
"""

import json
import sys
import time

import quorvane
from redis_server import client_of

server = None


def lookup(key):
    """The value the test has put under truth:KEY (0 if none), computed
    slowly enough that concurrent workers overlap."""
    server.incr(f"computed:{key}")
    time.sleep(0.005)
    return int(server.get(f"truth:{key}") or 0)


def serve():
    global server, lookup
    url, namespace = sys.argv[1:3]
    server = client_of(url)
    tier = quorvane.RedisTier(server, namespace=namespace)
    lookup = quorvane.cached(maxsize=10_000, shared=tier)(lookup)
    print(json.dumps("ready"), flush=True)
    for line in sys.stdin:
        command, *arguments = line.split()
        if command == "call":
            answer = [lookup(int(key)) for key in arguments]
        elif command == "info":
            answer = lookup.cache_info()._asdict()
        else:
            break
        print(json.dumps(answer), flush=True)
    tier.close()
