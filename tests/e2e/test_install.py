"""The installed package: `cmake --install` puts it under the prefix it is given, with no debug
information, where the interpreter finds it for the default prefix, and it launches from there."""

import os
import pathlib
import re
import subprocess
import sys

from conftest import document

BUILD = pathlib.Path(os.environ["HALVERN_BUILD_DIR"])

# Run by the installed package's interpreter: one launch, its output printed.
LAUNCH = """
import sys
import halvern
text, workspace = sys.argv[1:]
print(halvern.__file__)
with halvern.Halvern.from_toml(text, None, halvern.RuntimeContext(workspace)) as runtime:
    with runtime.launch(["/bin/sh", "-c", "echo launched"]) as process:
        output = b"".join(iter(lambda: process.read_stdout(65536), b""))
        print(output.decode(), process.wait().exit_code)
"""


def configured_prefix():
    cache = (BUILD / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", cache, re.MULTILINE).group(1)


def sections(binary):
    listing = subprocess.run(["readelf", "--section-headers", "--wide", str(binary)],
                             capture_output=True, text=True, check=True).stdout
    return set(re.findall(r"\]\s+(\.\S+)", listing))


def test_an_install_lands_under_its_prefix_stripped_and_launches(tmp_path, context):
    prefix = tmp_path / "prefix"
    done = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    [package] = [path for path in prefix.rglob("halvern") if path.is_dir()]
    native = package / "native" / "macos-x86_64"
    installed = sorted(str(path.relative_to(package)) for path in package.rglob("*")
                       if path.is_file())
    assert installed == ["__init__.py", "_halvern.abi3.so",
                         "native/macos-x86_64/halvern-launchctl",
                         "native/macos-x86_64/halvern-macos-helper",
                         "native/macos-x86_64/halvern-sandbox-exec"]
    # The build tree keeps its debug information; the installed copies carry none.
    assert ".debug_info" in sections(BUILD / "python" / "halvern" / "_halvern.abi3.so")
    for binary in [package / "_halvern.abi3.so", *native.iterdir()]:
        assert not {".debug_info", ".symtab"} & sections(binary), binary
    # The same place under the default prefix is one the interpreter searches.
    site = package.parent.relative_to(prefix)
    if configured_prefix() == "/usr/local":
        assert str(pathlib.Path("/usr/local") / site) in sys.path

    environment = {name: value for name, value in os.environ.items()
                   if name not in ("PYTHONPATH", "HALVERN_NATIVE_DIR")}
    environment["PYTHONPATH"] = str(package.parent)
    text = document(stdio='stdout = "pipe"\nstderr = "null"')
    ran = subprocess.run([sys.executable, "-c", LAUNCH, text, str(context.current_directory)],
                         env=environment, capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout == f"{package / '__init__.py'}\nlaunched\n 0\n"
