"""The README's example of the package runs as it stands: its configuration and its code, with
only the project directory and the store path moved into the test's own directory."""

import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[3] / "README.md"
PROJECT = "/path/to/project"
STORE = "/home/me/.config/tool/grants.json"


def package_section():
    text = README.read_text()
    start = text.index("## The Python package\n")
    end = text.index("\n## ", start + 1)
    return text[start:end]


def code_block(section, language):
    blocks = re.findall(rf"^```{language}\n(.*?)^```$", section, re.MULTILINE | re.DOTALL)
    assert len(blocks) == 1, f"one {language} block expected in the README's package section"
    return blocks[0]


def test_the_readme_example_launches_and_reads_its_output(launch, tmp_path, monkeypatch, capsys):
    section = package_section()
    code = code_block(section, "python")
    assert PROJECT in code and STORE in code
    project = tmp_path / "project"
    project.mkdir()
    (project / "halvern.toml").write_text(code_block(section, "toml"))
    monkeypatch.chdir(project)
    code = code.replace(PROJECT, str(project)).replace(STORE, str(tmp_path / "grants.json"))
    exec(compile(code, str(README), "exec"), {})
    assert capsys.readouterr().out == "['build']\n.\n..\nhalvern.toml\nexit code: 0\n"
