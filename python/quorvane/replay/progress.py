"""A progress bar on the standard error stream, drawn only where a person
watches (a terminal) unless asked for, and at most five times a second."""

import sys
import time
from typing import TextIO


class Progress:
    def __init__(self, label: str, total: int, enabled: bool | None = None, stream: TextIO = sys.stderr) -> None:
        self.label = label
        self.total = max(total, 1)
        self.stream = stream
        self.enabled = stream.isatty() if enabled is None else enabled
        self.started = time.perf_counter()
        self.drawn_at = 0.0

    def update(self, done: int) -> None:
        if not self.enabled:
            return
        now = time.perf_counter()
        if now - self.drawn_at < 0.2 and done < self.total:
            return
        self.drawn_at = now
        fraction = min(done / self.total, 1.0)
        filled = int(fraction * 30)
        rate = done / max(now - self.started, 1e-9)
        self.stream.write(
            f"\r{self.label:<28} [{'#' * filled}{'.' * (30 - filled)}] {fraction:6.1%} "
            f"{done:,}/{self.total:,} {rate / 1e3:,.0f}k req/s"
        )
        self.stream.flush()

    def close(self) -> None:
        if self.enabled:
            self.update(self.total)
            self.stream.write("\n")
            self.stream.flush()
