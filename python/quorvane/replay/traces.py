"""Readers for cache traces. Each yields (key, size) pairs, one per request;
size is None where the format has none. Keys are unsigned 64-bit integers:
a key that is not a non-negative integer below 2**64 is hashed to one."""

import csv
import gzip
import hashlib
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import TextIO

FORMATS = ("lis", "csv", "keys")
GZIP_MAGIC = b"\x1f\x8b"
KEY_COLUMNS = ("key", "obj_id", "lbn", "id", "object_id")
SIZE_COLUMNS = ("size", "obj_size", "object_size")


@dataclass
class Trace:
    keys: list[int]
    sizes: list[int | None] | None  # one size per request, or None when the trace has none

    def __len__(self) -> int:
        return len(self.keys)


def as_key(text: str) -> int:
    """An unsigned 64-bit key for a trace's key field."""
    try:
        value = int(text)
        if 0 <= value < 2**64:
            return value
    except ValueError:
        pass
    return int.from_bytes(hashlib.blake2b(text.encode(), digest_size=8).digest(), "little")


def open_text(path: str) -> TextIO:
    """Opens a trace as text, decompressing gzip whatever the file's name."""
    with open(path, "rb") as probe:
        compressed = probe.read(2) == GZIP_MAGIC
    opener = gzip.open if compressed else open
    return opener(path, "rt", encoding="utf-8", errors="replace", newline="")


def guess_format(path: str) -> str:
    name = Path(path).name.lower().removesuffix(".gz")
    if name.endswith(".lis"):
        return "lis"
    if name.endswith(".csv"):
        return "csv"
    return "keys"


def read_lis(lines: Iterable[str]) -> Iterator[tuple[int, int | None]]:
    """ARC traces: each line `start count ignored ignored` stands for the
    `count` consecutive block numbers start, start + 1, ..."""
    for number, line in enumerate(lines, start=1):
        fields = line.split()
        if not fields:
            continue
        if len(fields) < 2:
            raise ValueError(f"line {number}: expected 'start count ...', got {line.strip()!r}")
        start, count = int(fields[0]), int(fields[1])
        for offset in range(count):
            yield start + offset, None


def read_csv(lines: Iterable[str], key_column: str | None = None,
             size_column: str | None = None) -> Iterator[tuple[int, int | None]]:
    """CSV with a header naming a key column (key, obj_id, lbn, ...) and
    optionally a size column (size, obj_size, ...)."""
    reader = csv.reader(lines)
    header = [name.strip().lower() for name in next(reader)]
    key_at = _column(header, key_column, KEY_COLUMNS, required=True)
    assert key_at is not None  # required columns are found or raise
    size_at = _column(header, size_column, SIZE_COLUMNS, required=size_column is not None)
    for row in reader:
        if not row:
            continue
        yield as_key(row[key_at].strip()), (int(float(row[size_at])) if size_at is not None else None)


def _column(header: list[str], wanted: str | None, candidates: tuple[str, ...], required: bool) -> int | None:
    names = (wanted.lower(),) if wanted else candidates
    for name in names:
        if name in header:
            return header.index(name)
    if required:
        raise ValueError(f"the CSV header {header} has no column {' or '.join(names)}")
    return None


def read_keys(lines: Iterable[str]) -> Iterator[tuple[int, int | None]]:
    """One key per line; blank lines and lines starting with # are skipped."""
    for line in lines:
        text = line.strip()
        if text and not text.startswith("#"):
            yield as_key(text), None


def load(path: str, trace_format: str | None = None, key_column: str | None = None,
         size_column: str | None = None, limit: int | None = None) -> Trace:
    """Reads a whole trace into memory, at most `limit` requests."""
    trace_format = trace_format or guess_format(path)
    if trace_format not in FORMATS:
        raise ValueError(f"unknown trace format {trace_format!r}; expected one of {', '.join(FORMATS)}")
    keys: list[int] = []
    sizes: list[int | None] = []
    with open_text(path) as lines:
        if trace_format == "lis":
            requests = read_lis(lines)
        elif trace_format == "csv":
            requests = read_csv(lines, key_column, size_column)
        else:
            requests = read_keys(lines)
        for key, size in requests:
            if limit is not None and len(keys) >= limit:
                break
            keys.append(key)
            sizes.append(size)
    has_sizes = bool(sizes) and sizes[0] is not None
    return Trace(keys, sizes if has_sizes else None)
