"""Readers for cache traces. Each yields (key, size) pairs, one per request;
size is None where the format has none. Keys are unsigned 64-bit integers:
a key that is not a non-negative integer below 2**64 is hashed to one."""

import csv
import gzip
import hashlib
import zlib
from collections.abc import Generator, Iterable, Iterator
from dataclasses import dataclass
from pathlib import Path

FORMATS = ("lis", "csv", "keys")
GZIP_MAGIC = b"\x1f\x8b"
KEY_COLUMNS = ("key", "obj_id", "lbn", "id", "object_id")
SIZE_COLUMNS = ("size", "obj_size", "object_size")
# One ARC line stands for at most this many blocks: a larger count is a
# corrupt line, which would otherwise fill memory.
MOST_BLOCKS_PER_LINE = 1 << 20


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


class TraceError(ValueError):
    """A file that cannot be read as a trace; the message names the file and
    the line where reading stopped."""


def numbered_lines(path: str) -> Generator[tuple[int, str], None, None]:
    """(line number, text) of each line of a trace, decompressing gzip
    whatever the file's name. A trace is UTF-8 text: a line that is not, or
    a gzip stream that breaks off, raises TraceError."""
    with open(path, "rb") as probe:
        compressed = probe.read(2) == GZIP_MAGIC
    number = 0
    with gzip.open(path, "rb") if compressed else open(path, "rb") as file:
        try:
            for number, raw in enumerate(file, start=1):
                try:
                    text = raw.decode("utf-8")
                except UnicodeDecodeError as error:
                    raise TraceError(f"{path}: line {number}, byte {error.start + 1}: "
                                     "not UTF-8 text, so not a trace") from None
                if "\0" in text:
                    raise TraceError(f"{path}: line {number}: a NUL byte, so not a text trace")
                yield number, text
        except (EOFError, gzip.BadGzipFile, zlib.error) as error:
            raise TraceError(f"{path}: after line {number}: the gzip stream is truncated or corrupt ({error})") from None


def guess_format(path: str) -> str:
    name = Path(path).name.lower().removesuffix(".gz")
    if name.endswith(".lis"):
        return "lis"
    if name.endswith(".csv"):
        return "csv"
    return "keys"


def read_lis(lines: Iterable[tuple[int, str]]) -> Iterator[tuple[int, int | None]]:
    """ARC traces: each line `start count ignored ignored` stands for the
    `count` consecutive block numbers start, start + 1, ..."""
    for number, line in lines:
        fields = line.split()
        if not fields:
            continue
        try:
            start, count = int(fields[0]), int(fields[1])
        except (IndexError, ValueError):
            raise ValueError(f"line {number}: expected 'start count ...', got {line.strip()[:80]!r}") from None
        if not (0 <= start and 0 <= count <= MOST_BLOCKS_PER_LINE and start + count <= 2**64):
            raise ValueError(f"line {number}: expected a start from 0 and a count from 0 to "
                             f"{MOST_BLOCKS_PER_LINE:,} within 64 bits, got {line.strip()[:80]!r}")
        for offset in range(count):
            yield start + offset, None


def read_csv(lines: Iterable[tuple[int, str]], key_column: str | None = None,
             size_column: str | None = None) -> Iterator[tuple[int, int | None]]:
    """CSV with a header naming a key column (key, obj_id, lbn, ...) and
    optionally a size column (size, obj_size, ...)."""
    # Each item is one line of the file, from its first, so the reader's
    # line count is the file's line number.
    reader = csv.reader(text for _, text in lines)
    try:
        header = [name.strip().lower() for name in next(reader, [])]
        if not header:
            raise ValueError("line 1: expected a CSV header naming the columns")
        key_at = _column(header, key_column, KEY_COLUMNS, required=True)
        assert key_at is not None  # required columns are found or raise
        size_at = _column(header, size_column, SIZE_COLUMNS, required=size_column is not None)
        for row in reader:
            if not row:
                continue
            try:
                size = int(float(row[size_at])) if size_at is not None else None
                if size is not None and not 0 <= size < 2**64:
                    raise ValueError("a size is a whole number from 0 within 64 bits")
                yield as_key(row[key_at].strip()), size
            except (IndexError, ValueError, OverflowError):
                raise ValueError(f"line {reader.line_num}: expected a key and a size in columns {header}, "
                                 f"got {','.join(row)[:80]!r}") from None
    except csv.Error as error:
        raise ValueError(f"line {max(reader.line_num, 1)}: {error}") from None


def _column(header: list[str], wanted: str | None, candidates: tuple[str, ...], required: bool) -> int | None:
    names = (wanted.lower(),) if wanted else candidates
    for name in names:
        if name in header:
            return header.index(name)
    if required:
        raise ValueError(f"the CSV header {header} has no column {' or '.join(names)}")
    return None


def read_keys(lines: Iterable[tuple[int, str]]) -> Iterator[tuple[int, int | None]]:
    """One key per line; blank lines and lines starting with # are skipped."""
    for _, line in lines:
        text = line.strip()
        if text and not text.startswith("#"):
            yield as_key(text), None


def load(path: str, trace_format: str | None = None, key_column: str | None = None,
         size_column: str | None = None, limit: int | None = None) -> Trace:
    """Reads a whole trace into memory, at most `limit` requests. Raises
    TraceError naming the file and the line for a file that is not a trace
    of its format, or holds no request."""
    trace_format = trace_format or guess_format(path)
    if trace_format not in FORMATS:
        raise ValueError(f"unknown trace format {trace_format!r}; expected one of {', '.join(FORMATS)}")
    keys: list[int] = []
    sizes: list[int | None] = []
    lines = numbered_lines(path)
    if trace_format == "lis":
        requests = read_lis(lines)
    elif trace_format == "csv":
        requests = read_csv(lines, key_column, size_column)
    else:
        requests = read_keys(lines)
    try:
        for key, size in requests:
            if limit is not None and len(keys) >= limit:
                break
            keys.append(key)
            sizes.append(size)
    except TraceError:
        raise
    except ValueError as error:
        raise TraceError(f"{path}: {error} (read as the {trace_format!r} format)") from None
    finally:
        lines.close()
    if not keys:
        raise TraceError(f"{path}: no requests in it (read as the {trace_format!r} format)")
    has_sizes = sizes[0] is not None
    return Trace(keys, sizes if has_sizes else None)
