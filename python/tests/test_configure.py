"""Which Python the module is built for: the system's /usr/bin/python3, whatever python3 comes
first on PATH (a version manager's shim, here one that notes being run and fails), unless
Python3_EXECUTABLE names another; and configure says so, or why it builds no module."""
import os
import re
import subprocess

import pytest

from conftest import PROGRAMS_ENVIRONMENT, SOURCE

CMAKE = os.environ.get("PELKAR_CMAKE", "cmake")


def configure(build, *options, path=None):
    environment = dict(PROGRAMS_ENVIRONMENT)
    if path:
        environment["PATH"] = path
    result = subprocess.run([CMAKE, "-S", SOURCE, "-B", build, "-DPELKAR_TESTS=OFF"] +
                            list(options), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, env=environment, timeout=300)
    text = result.stdout.decode("utf-8", "replace")
    assert result.returncode == 0, text
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        cache = dict(re.findall(r"^(\w+):\w+=(.*)$", f.read(), re.M))
    return text, cache


@pytest.fixture
def shim(scratch):
    """A folder whose python3 notes each run in a file and fails."""
    folder = os.path.join(scratch, "shims")
    os.makedirs(folder)
    ran = os.path.join(scratch, "shim-ran")
    shim = os.path.join(folder, "python3")
    with open(shim, "w") as f:
        f.write("#!/bin/sh\necho \"$@\" >> '%s'\nexit 1\n" % ran)
    os.chmod(shim, 0o755)
    return folder, ran


@pytest.mark.skipif(not os.path.exists("/usr/bin/python3"), reason="no /usr/bin/python3")
def test_a_python3_first_on_path_does_not_decide(scratch, shim):
    folder, ran = shim
    text, cache = configure(os.path.join(scratch, "build"),
                            path=folder + os.pathsep + os.environ["PATH"])
    assert cache["Python3_EXECUTABLE"] == "/usr/bin/python3"
    assert "Python module: built for /usr/bin/python3 (Python 3." in text, text
    assert not os.path.exists(ran), "the python3 on PATH was run: " + open(ran).read()


def test_python3_executable_chooses(scratch):
    # Another name of the system's interpreter, in a folder of its own.
    chosen = os.path.join(scratch, "bin", "python3")
    os.makedirs(os.path.dirname(chosen))
    os.symlink(os.path.realpath("/usr/bin/python3"), chosen)
    text, cache = configure(os.path.join(scratch, "build"), "-DPython3_EXECUTABLE=" + chosen)
    assert cache["Python3_EXECUTABLE"] == chosen
    assert "Python module: built for %s (Python 3." % chosen in text, text


def test_configure_says_when_no_module_is_built(scratch):
    text, _ = configure(os.path.join(scratch, "build"), "-DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON")
    assert "Python module: NOT built, pybind11 not found (Debian: pybind11-dev)" in text, text
