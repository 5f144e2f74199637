"""A throwaway redis-server on a free loopback port, or a Redis Cluster of
them: no persistence, their folder a temporary one. The tests and the tier
benchmark start their own."""

import shutil
import signal
import socket
import subprocess
import tempfile
import time

import redis
import redis.cluster


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def client_of(url, **options):
    """A redis-py client of a redis:// URL, or of a cluster's redis+cluster://
    URL (as RedisServer.url and RedisCluster.url give them)."""
    if url.startswith("redis+cluster://"):
        return redis.cluster.RedisCluster.from_url("redis://" + url.removeprefix("redis+cluster://"), **options)
    return redis.Redis.from_url(url, **options)


def launch(port, folder, *options):
    """A redis-server on a loopback port, without persistence, its files in
    `folder`, with more options; returns once it answers."""
    process = subprocess.Popen(
        [shutil.which("redis-server"), "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
         "--dir", folder, "--loglevel", "warning", *options],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    probe = redis.Redis(host="127.0.0.1", port=port, socket_timeout=1, socket_connect_timeout=1)
    deadline = time.monotonic() + 10
    try:
        while True:
            try:
                probe.ping()
                return process
            except redis.ConnectionError:
                if process.poll() is not None or time.monotonic() > deadline:
                    process.kill()
                    process.wait(10)
                    raise RuntimeError(f"redis-server did not start on port {port}") from None
                time.sleep(0.01)
    finally:
        probe.close()


class RedisServer:
    """Start it, stop it, start it again on the same port (with its data
    lost, as after a restart without persistence)."""

    def __init__(self):
        if shutil.which("redis-server") is None:
            raise RuntimeError("redis-server is not installed: run scripts/setup.sh")
        self.port = free_port()
        self.folder = tempfile.TemporaryDirectory(prefix="quorvane-redis-")
        self.process = None

    @property
    def url(self):
        return f"redis://127.0.0.1:{self.port}/0"

    def client(self, **options):
        return redis.Redis(host="127.0.0.1", port=self.port, socket_timeout=1, socket_connect_timeout=1, **options)

    def start(self):
        self.process = launch(self.port, self.folder.name)
        return self

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            self.process.wait(10)
            self.process = None

    def close(self):
        self.stop()
        self.folder.cleanup()


class RedisCluster:
    """A Redis Cluster of `size` masters (no replicas), each a redis-server
    on free loopback ports, made by redis-cli --cluster create. A node can be
    stopped and started again on its ports, with its data and its place in
    the cluster kept."""

    def __init__(self, size=3):
        for program in ("redis-server", "redis-cli"):
            if shutil.which(program) is None:
                raise RuntimeError(f"{program} is not installed: run scripts/setup.sh")
        self.folder = tempfile.TemporaryDirectory(prefix="quorvane-cluster-")
        self.ports = [free_port() for _ in range(size)]
        self.bus_ports = [free_port() for _ in range(size)]
        self.processes = [None] * size

    @property
    def url(self):
        return f"redis+cluster://127.0.0.1:{self.ports[0]}"

    def client(self, **options):
        return redis.cluster.RedisCluster(host="127.0.0.1", port=self.ports[0], socket_timeout=1,
                                          socket_connect_timeout=1, **options)

    def start_node(self, index):
        port = self.ports[index]
        self.processes[index] = launch(port, self.folder.name, "--cluster-enabled", "yes", "--cluster-port",
                                       str(self.bus_ports[index]), "--cluster-config-file", f"nodes-{port}.conf",
                                       "--cluster-node-timeout", "2000")

    def start(self):
        for index in range(len(self.ports)):
            self.start_node(index)
        subprocess.run(["redis-cli", "--cluster", "create", *(f"127.0.0.1:{port}" for port in self.ports),
                        "--cluster-yes"], check=True, capture_output=True, timeout=60)
        self.wait_until_ok()
        return self

    def wait_until_ok(self, seconds=20):
        """Waits until every node says the cluster is ok."""
        deadline = time.monotonic() + seconds
        for port in self.ports:
            probe = redis.Redis(host="127.0.0.1", port=port, socket_timeout=1, socket_connect_timeout=1)
            while probe.execute_command("CLUSTER INFO").get("cluster_state") != "ok":
                if time.monotonic() > deadline:
                    raise RuntimeError("the cluster did not come up")
                time.sleep(0.05)
            probe.close()

    def stop_node(self, index, sig=signal.SIGKILL):
        process, self.processes[index] = self.processes[index], None
        if process is not None:
            process.send_signal(sig)
            process.wait(10)

    def close(self):
        for index in range(len(self.ports)):
            self.stop_node(index, signal.SIGTERM)
        self.folder.cleanup()
