"""With every Unix socket allowed, a pathname socket that exists at launch and that only root
could reach (neither group nor others may write it, or neither may search a directory on its
way, as a root daemon's control socket) stays out of the command's reach, since the command
runs as root, whom permissions do not stop; unless a Unix-socket rule of the profile names it.
A socket that others may reach connects as without the profile."""

import os
import socket
import tempfile
import threading

import pytest

import halvern
from conftest import document, run

# Connects to each path given and prints what it got back, or the name of its errno.
CLIENT = """
import errno, socket, sys
for path in sys.argv[1:]:
    with socket.socket(socket.AF_UNIX) as client:
        try:
            client.connect(path)
            print(client.recv(16).decode())
        except OSError as error:
            print(errno.errorcode[error.errno])
"""


class Servers:
    """Listeners that answer each connection with their own name, in directories of /tmp of the
    given modes (paths short enough for a socket address)."""

    def __init__(self):
        self.root = tempfile.mkdtemp(dir="/tmp", prefix="hs")
        os.chmod(self.root, 0o755)
        self.listeners = []

    def serve(self, name, directory_mode, socket_mode):
        directory = os.path.join(self.root, name)
        os.mkdir(directory)
        path = os.path.join(directory, "s")
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(path)
        os.chmod(path, socket_mode)
        os.chmod(directory, directory_mode)
        listener.listen()
        self.listeners.append(listener)
        threading.Thread(target=self.answer, args=(listener, name), daemon=True).start()
        return path

    @staticmethod
    def answer(listener, name):
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return  # closed
            with connection:
                connection.sendall(name.encode())

    def close(self):
        for listener in self.listeners:
            listener.close()
        for directory, subdirectories, names in os.walk(self.root, topdown=False):
            os.chmod(directory, 0o755)
            for name in names + [name for name in subdirectories
                                 if os.path.islink(os.path.join(directory, name))]:
                os.unlink(os.path.join(directory, name))
            os.rmdir(directory)


@pytest.fixture
def servers():
    made = Servers()
    yield made
    made.close()


def network(named_path=None):
    """Every Unix socket allowed, or (with `named_path`) the one a rule names."""
    rule = f'unix_sockets = [{{ path = "{named_path}", access = "allow" }}]'
    sockets = f'unix_socket_mode = "restricted"\n{rule}' if named_path else \
        'unix_socket_mode = "enabled"'
    return f"""
[profiles.e2e.network]
mode = "enabled"
{sockets}
"""


@pytest.mark.parametrize("directory_mode, socket_mode, named, expected", [
    pytest.param(0o755, 0o600, False, "EACCES", id="socket-root-only"),
    pytest.param(0o700, 0o666, False, "EACCES", id="directory-root-only"),
    pytest.param(0o710, 0o660, False, "s", id="control-group-may-reach"),
    pytest.param(0o755, 0o666, False, "s", id="control-everyone-may-reach"),
    pytest.param(0o700, 0o600, True, "s", id="control-root-only-named-by-a-rule"),
])
def test_a_root_only_socket_is_out_of_reach_unless_a_rule_names_it(
        directory_mode, socket_mode, named, expected, servers, tmp_path, context, launches):
    path = servers.serve("s", directory_mode, socket_mode)
    text = document(body=network(path if named else None),
                    stdio='stdout = "pipe"\nstderr = "pipe"')
    with halvern.Halvern.from_toml(text, None, context) as runtime:
        outcome = run(runtime, launches, ["/usr/bin/python3", "-c", CLIENT, path])
    assert outcome.error is None and outcome.exit_code == 0, outcome
    assert outcome.stdout.decode() == expected + "\n", outcome.stderr.decode()


def test_a_root_only_socket_bound_through_a_link_is_covered_where_the_link_leads(
        servers, context, launches):
    """As every /var/run path is on Debian: the name a daemon bound holds a symbolic link. The
    launch starts all the same, and the socket stays out of reach by either name."""
    real = os.path.join(servers.root, "real")
    os.mkdir(real)
    link = os.path.join(servers.root, "link")
    os.symlink("real", link)
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(os.path.join(link, "ctl"))
    os.chmod(os.path.join(real, "ctl"), 0o600)
    listener.listen()
    servers.listeners.append(listener)
    threading.Thread(target=Servers.answer, args=(listener, "ctl"), daemon=True).start()
    text = document(body=network(), stdio='stdout = "pipe"\nstderr = "pipe"')
    with halvern.Halvern.from_toml(text, None, context) as runtime:
        outcome = run(runtime, launches, ["/usr/bin/python3", "-c", CLIENT,
                                          os.path.join(link, "ctl"), os.path.join(real, "ctl")])
    assert outcome.error is None and outcome.exit_code == 0, outcome
    assert outcome.stdout.decode() == "EACCES\nEACCES\n", outcome.stderr.decode()
