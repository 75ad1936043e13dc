"""The product's identity as a build tree holds it: identity.env, which configure writes from
CMakeLists.txt (the names, the version, and the next version that the tests offer as an update).
The tests read names and versions from here instead of spelling them."""

import os
import shlex


def read(build_dir):
    """identity.env of build_dir as a dict: QUARN_VERSION, QUARN_DEBIAN_PACKAGE_NAME, ..."""
    with open(os.path.join(build_dir, "identity.env"), encoding="utf-8") as f:
        return dict(token.split("=", 1) for token in shlex.split(f.read(), comments=True))


def of_program(program):
    """The identity of the build tree that a built program lies in (build/src/, build/demo/)."""
    folder = os.path.dirname(os.path.abspath(program))
    while not os.path.exists(os.path.join(folder, "identity.env")):
        if os.path.dirname(folder) == folder:
            raise SystemExit(f"{program} lies in no build tree: no identity.env above it")
        folder = os.path.dirname(folder)
    return read(folder)
