"""The layer check on small trees: it must catch each kind of bad include, and only those."""
import tempfile
import unittest
from pathlib import Path

import check_layers

BASE = {"src/base/json.hpp": "", "src/shell/app.hpp": '#include "base/json.hpp"\n'}


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for name, text in {**BASE, **files}.items():
            path = Path(root) / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return check_layers.violations(root)


class LayerCheck(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("a lower layer", {"src/bridge/bridge.hpp": '#include "shell/app.hpp"\n'}, []),
            ("a layer reached through others", {"src/commands/auth.cpp": '#include "base/json.hpp"\n'}, []),
            ("its own folder, unqualified", {"src/shell/x.cpp": '#include "app.hpp"\n'}, []),
            ("a commented-out include", {"src/base/x.cpp": '// #include "shell/app.hpp"\n'}, []),
            ("a header of the manifest folder", {"manifest/config.hpp": '#include "shell/app.hpp"\n'}, []),
            ("a header made from a template", {"src/base/made.hpp.in": "", "src/shell/w.cpp": '#include "base/made.hpp"\n'},
             []),
            ("a template of a higher layer", {"src/shell/made.hpp.in": "", "src/base/x.cpp": '#include "shell/made.hpp"\n'},
             ['src/base/x.cpp:1: base includes "shell/made.hpp" of shell, which it may not use']),
            ("a higher layer", {"src/base/x.cpp": '#include "base/json.hpp"\n  #  include "shell/app.hpp"\n'},
             ['src/base/x.cpp:2: base includes "shell/app.hpp" of shell, which it may not use']),
            ("a neighbour it does not use", {"src/permissions/p.hpp": "", "src/shell/w.cpp": '#include "permissions/p.hpp"\n'},
             ['src/shell/w.cpp:1: shell includes "permissions/p.hpp" of permissions, which it may not use']),
            ("start-up from a command body", {"src/app/startup.hpp": "", "src/commands/opener.cpp": '#include "app/startup.hpp"\n'},
             ['src/commands/opener.cpp:1: commands includes "app/startup.hpp" of app, which it may not use']),
            ("a folder in no layer", {"src/gadgets/g.cpp": '#include "base/json.hpp"\n'}, ["src/gadgets/g.cpp: in no layer"]),
            ("a header that is not there", {"src/shell/w.cpp": '#include "shell/gone.hpp"\n'},
             ['src/shell/w.cpp:1: "shell/gone.hpp" is not a file of the tree']),
        ]
        for name, files, want in cases:
            with self.subTest(name):
                self.assertEqual(run(files), want)

    def test_one_layer_a_folder(self):
        root = Path(__file__).resolve().parents[2]
        folders = {f"src/{p.name}/" for p in (root / "src").iterdir() if p.is_dir()} | {"manifest/", "src/main.cpp"}
        prefixes = [prefix for _, row, _ in check_layers.LAYERS for prefix in row]
        self.assertEqual(sorted(prefixes), sorted(folders))
        reach = check_layers.reachable()
        for name, _, _ in check_layers.LAYERS:
            for other in reach[name] - {name}:
                self.assertNotIn(name, reach[other], f"{name} and {other} reach each other")


if __name__ == "__main__":
    unittest.main()
