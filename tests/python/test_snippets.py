"""The examples a reader meets run as written. The docstrings' examples pass
as doctests, and every fenced Python block of README.md and docs/*.md runs
alone, as a reader would paste it, in a fresh interpreter; where a line prints and its
comment says what it prints, the output says the same (``...`` stands for
any text). The blocks that use a RedisTier run against a server of the
test's own, whose URL they read from REDIS_URL."""

import doctest
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import quorvane
from quorvane import _native
from quorvane.contrib import django
from quorvane.library import cache, memoize, settings, tier
from redis_server import RedisServer

ROOT = Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
FENCE = re.compile(r"^```python\n(.*?)^```", re.MULTILINE | re.DOTALL)
# A print at the top level whose comment is what it prints.
PRINTED = re.compile(r"^print\(.*\)\s+# (.+)$", re.MULTILINE)


def docstring_examples():
    finder = doctest.DocTestFinder()
    for holder in (cache, memoize, settings, tier, django, _native.Cache):
        for test in finder.find(holder, globs={"quorvane": quorvane}):
            if test.examples:
                yield pytest.param(test, id=test.name)


@pytest.mark.parametrize("test", list(docstring_examples()))
def test_docstring_examples_pass(test):
    output = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test, out=output.append)
    assert runner.failures == 0, "".join(output)


def blocks():
    for document in DOCUMENTS:
        text = document.read_text()
        for match in FENCE.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            yield pytest.param(match.group(1), id=f"{document.relative_to(ROOT)}:{line}")


def said(expected, printed):
    """Whether a printed line is what the comment says, `...` matching any text."""
    pattern = ".*".join(re.escape(part) for part in expected.split("..."))
    return re.fullmatch(pattern, printed) is not None


@pytest.fixture(scope="module")
def redis_server():
    server = RedisServer().start()
    yield server
    server.close()


@pytest.mark.parametrize("code", list(blocks()))
def test_block_runs_alone_and_prints_what_its_comments_say(code, request):
    environment = dict(os.environ)
    server = request.getfixturevalue("redis_server") if "RedisTier" in code else None
    if server is not None:
        with server.client() as client:
            client.flushall()
        environment["REDIS_URL"] = server.url
    # From the root of a clone, as the README's paths (examples/...) assume.
    result = subprocess.run([sys.executable, "-c", code], check=False, cwd=ROOT, env=environment, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = iter(result.stdout.splitlines())
    for expected in PRINTED.findall(code):
        # Each comment matches a later line of the output, in order.
        assert any(said(expected, line) for line in lines), f"no printed line is {expected!r}:\n{result.stdout}"
    if server is not None:
        # The tier reached the server: a server that does not answer is a miss and would pass unseen.
        with server.client() as client:
            assert client.dbsize() > 0


def test_the_redis_blocks_run_one_after_another_on_one_server_without_a_warning(redis_server):
    # A reader who tries them in turn keeps the server between them: no
    # block may read what another signed with its own secret. Twice over,
    # so that each runs after each other one.
    with redis_server.client() as client:
        client.flushall()
    environment = {**os.environ, "REDIS_URL": redis_server.url}
    for block in [block for block in blocks() if "RedisTier" in block.values[0]] * 2:
        result = subprocess.run([sys.executable, "-c", block.values[0]], check=False, cwd=ROOT, env=environment,
                                capture_output=True, text=True, timeout=120)
        assert result.returncode == 0 and "quorvane" not in result.stderr, (block.id, result.stderr)


# A link of the documents to a file of the clone, read where pyproject's
# Documentation URL points: GitHub shows each file as it is.
LINK = re.compile(r"\]\(([^)#\s]+)(?:#[^)]*)?\)")


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda document: document.name)
def test_every_link_to_a_file_of_the_clone_leads_to_one(document):
    targets = [target for target in LINK.findall(document.read_text()) if "://" not in target]
    missing = [target for target in targets if not (document.parent / target).is_file()]
    assert not missing
