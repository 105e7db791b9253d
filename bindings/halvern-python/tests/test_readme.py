"""The README's example of the package runs as it stands: its configuration and its code, with
only the project directory and the store path moved into the test's own directory."""

import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parents[3] / "README.md"
PROJECT = "/path/to/project"
STORE = "/home/me/.config/tool/grants.json"
COMMAND = 'program = "ls"\nargs = ["-a"]\n'


def package_section():
    text = README.read_text()
    start = text.index("## The Python package\n")
    end = text.index("\n## ", start + 1)
    return text[start:end]


def code_block(section, language):
    blocks = re.findall(rf"^```{language}\n(.*?)^```$", section, re.MULTILINE | re.DOTALL)
    assert len(blocks) == 1, f"one {language} block expected in the README's package section"
    return blocks[0]


# The profile's command replaced by one that writes a mebibyte to each output stream, more
# than a pipe holds: the example reads standard output, and standard error must not stop it.
FLOOD = ('program = "sh"\n'
         'args = ["-c", "yes o | head -c 1048576; yes e | head -c 1048576 >&2; ls -a"]\n')


@pytest.mark.parametrize("flood", [False, True], ids=["as-written", "a-mebibyte-on-each-stream"])
def test_the_readme_example_launches_and_reads_its_output(launch, tmp_path, monkeypatch, capfd,
                                                          flood):
    section = package_section()
    code = code_block(section, "python")
    assert PROJECT in code and STORE in code
    toml = code_block(section, "toml")
    if flood:
        assert COMMAND in toml
        toml = toml.replace(COMMAND, FLOOD)
    project = tmp_path / "project"
    project.mkdir()
    (project / "halvern.toml").write_text(toml)
    monkeypatch.chdir(project)
    code = code.replace(PROJECT, str(project)).replace(STORE, str(tmp_path / "grants.json"))
    exec(compile(code, str(README), "exec"), {})
    out, err = capfd.readouterr()
    assert out == ("['build']\n" + ("o\n" * (1 << 19) if flood else "")
                   + ".\n..\nhalvern.toml\nexit code: 0\n")
    assert err == ("e\n" * (1 << 19) if flood else "")
