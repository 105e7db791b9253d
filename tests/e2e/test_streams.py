"""The standard streams of a sandboxed command, read and written through the process object."""

import random

import pytest

import halvern
from conftest import document, run

LINES = 4 * 1024 * 1024  # of 16 bytes each: 64 MiB


def test_sixty_four_mebibytes_of_output_are_read_whole(context, launches):
    with halvern.Halvern.from_toml(document(), None, context) as runtime:
        outcome = run(runtime, launches, ["/usr/bin/seq", "-f", "%015.0f", "1", str(LINES)])
    assert outcome.error is None and outcome.exit_code == 0, outcome.error
    assert len(outcome.stdout) == 64 * 1024 * 1024
    # Numbered lines: a lost, repeated or reordered piece shows as a wrong line.
    expected = b"".join(b"%015d\n" % number for number in range(1, LINES + 1))
    assert outcome.stdout == expected
    assert outcome.stderr == b""


@pytest.mark.parametrize("data", [
    pytest.param(b"", id="nothing"),
    pytest.param(b"one line\n", id="one-line"),
    pytest.param(b"no line end", id="no-line-end"),
    # Far more than a pipe holds: writing and reading must go on together.
    pytest.param(random.Random(29).randbytes(3 * 1024 * 1024 + 7), id="three-mebibytes"),
])
def test_what_cat_is_given_on_stdin_comes_back_on_stdout(data, context, launches):
    text = document(stdio='stdin = "pipe"\nstdout = "pipe"\nstderr = "pipe"')
    with halvern.Halvern.from_toml(text, None, context) as runtime:
        outcome = run(runtime, launches, ["/bin/cat"], data)
    assert outcome.error is None and outcome.exit_code == 0, outcome.error
    assert outcome.stdout == data
