"""What a shared result looks like in Redis, the same in every process.

A memoized call's key is a Python object whose hash differs between
processes (str hashes are salted), so the tier names a result by a digest of
a canonical encoding of the key instead. Only keys made of values whose
equality is their content get one: None, bools, ints, floats, str, bytes,
tuples and frozensets of them, types, enum members and a few standard value
types. Any other key (an instance of a user's class, say) stays local, since
two processes could not tell whether their objects are equal.

A payload is a small header (format version, whether it is signed, the
computation's recorded cost, the wall-clock time it expires, and the
function's epoch and the key's version it was computed under), then with a
secret an HMAC-SHA256 over the Redis key's name, the header and the body,
then the serialized result. Signing the name keeps a payload from being
replayed under another key; signing the epoch, version and expiry keeps an
old payload, written back under its own key, from passing for a current one.
"""

from __future__ import annotations

import datetime
import decimal
import enum
import hashlib
import hmac
import struct
import uuid
from collections.abc import Callable, Hashable
from typing import Any, NamedTuple, Protocol

FORMAT_VERSION = 2
# Format version, signed (0 or 1), cost, expiry (Unix seconds, 0: never),
# the function's epoch and the key's version when it was computed.
_HEADER = struct.Struct("<BBddQQ")
_SIGNATURE_SIZE = hashlib.sha256().digest_size
# Standard value types whose repr names their value exactly.
_BY_REPR = (datetime.date, datetime.time, datetime.timedelta, decimal.Decimal, uuid.UUID)


class Serializer(Protocol):
    """What `RedisTier(serializer=...)` takes: `pickle`, `json`, or any
    object with `dumps(value)`, which gives bytes or a str (stored as
    UTF-8), and `loads(data)`, which reads back the bytes `dumps` gave."""

    def dumps(self, value: Any, /) -> bytes | str: ...
    def loads(self, data: bytes, /) -> Any: ...


class BadPayload(Exception):
    """A payload this process cannot trust or read; its message says why."""


class Decoded(NamedTuple):
    """What a payload holds."""

    value: Any
    cost: float
    expires: float  # Unix seconds, 0: never
    epoch: int  # the function's epoch it was computed under
    version: int  # the key's version it was computed under


class _Unshareable(Exception):
    pass


def key_digest(key: Hashable, keyword_mark: object) -> str | None:
    """A name for `key` that every process derives alike, or None for a key
    that must stay local. `keyword_mark` is the object that separates
    positional from keyword arguments in a memoized call's key."""
    parts: list[bytes] = []
    try:
        _encode(key, keyword_mark, parts)
    except (_Unshareable, RecursionError):  # the latter: a key nested beyond reason
        return None
    return hashlib.blake2b(b"".join(parts), digest_size=16).hexdigest()


def _encode(value: Any, keyword_mark: object, parts: list[bytes]) -> None:
    # Every part starts with a tag and states its own length, so no two
    # distinct keys give the same bytes. Exact types only: a subclass may
    # redefine equality.
    kind = type(value)
    if value is None:
        parts.append(b"N")
    elif value is keyword_mark:
        parts.append(b"K")
    elif kind is bool:
        parts.append(b"T" if value else b"F")
    elif kind is int:
        parts.append(b"i%x;" % value)  # hex: decimal refuses ints past sys.get_int_max_str_digits()
    elif kind is float:
        parts.append(b"f" + value.hex().encode() + b";")
    elif kind is str:
        data = value.encode("utf-8", "surrogatepass")
        parts.append(b"s%d:" % len(data) + data)
    elif kind is bytes:
        parts.append(b"b%d:" % len(value) + value)
    elif kind is tuple:
        parts.append(b"(%d:" % len(value))
        for item in value:
            _encode(item, keyword_mark, parts)
    elif kind is frozenset:
        members = []
        for item in value:
            encoded: list[bytes] = []
            _encode(item, keyword_mark, encoded)
            members.append(b"".join(encoded))
        parts.append(b"{%d:" % len(members) + b"".join(sorted(members)))
    elif isinstance(value, type):
        parts.append(_named(b"t", value, ""))
    elif isinstance(value, enum.Enum):
        parts.append(_named(b"e", kind, value.name))
    elif kind in _BY_REPR:
        parts.append(_named(b"r", kind, repr(value)))
    else:
        raise _Unshareable


def _named(tag: bytes, kind: type, detail: str) -> bytes:
    data = f"{kind.__module__}.{kind.__qualname__}\0{detail}".encode("utf-8", "surrogatepass")
    return tag + b"%d:" % len(data) + data


class PayloadCodec:
    """Turns a result and its cost into a payload and back, signing and
    checking when there is a secret."""

    def __init__(self, serializer: Serializer, secret: bytes | None) -> None:
        self.dumps: Callable[[Any], bytes | str] = serializer.dumps
        self.loads: Callable[[bytes], Any] = serializer.loads
        self.secret = secret

    def encode(self, name: bytes, value: object, cost: float, expires: float, epoch: int, version: int) -> bytes:
        """The payload stored under the Redis key `name`, expiring at the
        Unix time `expires` (0: never), computed under the function's
        `epoch` and the key's `version`. Raises what the serializer raises
        for a value it cannot serialize."""
        body = self.dumps(value)
        if isinstance(body, str):
            body = body.encode()
        header = _HEADER.pack(FORMAT_VERSION, self.secret is not None, cost, expires, epoch, version)
        if self.secret is None:
            return header + body
        return header + self._signature(name, header, body) + body

    def decode(self, name: bytes, payload: bytes) -> Decoded:
        """What a payload read under `name` holds; BadPayload when it has an
        unknown format, a bad signature or a body that does not load."""
        if len(payload) < 1 or payload[0] != FORMAT_VERSION:
            raise BadPayload(f"a payload of unknown format version {payload[0]}" if payload else "a corrupt payload")
        if len(payload) < _HEADER.size:
            raise BadPayload("a corrupt payload")
        _, signed, cost, expires, epoch, version = _HEADER.unpack_from(payload)
        view = memoryview(payload)
        body = view[_HEADER.size:]
        if signed:
            signature, body = body[:_SIGNATURE_SIZE], body[_SIGNATURE_SIZE:]
            if self.secret is not None and not hmac.compare_digest(
                    signature, self._signature(name, view[:_HEADER.size], body)):
                raise BadPayload("a payload with a bad signature")
        elif self.secret is not None:
            raise BadPayload("an unsigned payload")
        if not (0.0 <= cost < float("inf") and 0.0 <= expires < float("inf")):
            raise BadPayload("a corrupt payload")
        try:
            return Decoded(self.loads(bytes(body)), cost, expires, epoch, version)
        except Exception as error:
            raise BadPayload(f"a corrupt payload ({type(error).__name__})") from error

    def _signature(self, name: bytes, header: bytes | memoryview, body: bytes | memoryview) -> bytes:
        assert self.secret is not None
        return hmac.digest(self.secret, b"".join((b"%d:" % len(name), name, header, body)), "sha256")
