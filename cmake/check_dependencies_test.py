#!/usr/bin/env python3
"""Runs the dependency check on small made-up trees: it passes a declared dependency and fails an
undeclared one, one that only a private dependency of a dependency provides, an include of a
folder beside or above, an OS header or OS test outside the folders that may use the OS, and a
folder in no layer."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_dependencies.py")


def target(name, folder, sources, links=(), interface_links=()):
    return {"name": name, "dir": folder, "sources": list(sources), "links": list(links),
            "interface_links": list(interface_links), "include_dirs": []}


class DependencyCheckTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.src = os.path.join(self._dir.name, "src")
        files = {
            "common/clock.h": "#pragma once\n",
            "common/clock.cpp": '#include "common/clock.h"\n',
            "link/session.h": '#pragma once\n#include "link/roles.h"\n',
            "link/roles.h": "#pragma once\n",
            "link/session.cpp": '#include "link/session.h"\n#include "common/clock.h"\n',
            "metrics/sampler.h": '#pragma once\n#include "link/roles.h"\n',
            "metrics/sampler.cpp": '#include "metrics/sampler.h"\n',
            "platform/decoder.h": "#pragma once\n",
            "platform/linux/decoder.cpp": '#include "platform/decoder.h"\n',
            "app/main.cpp": '#include "link/session.h"\n#include "common/clock.h"\n',
            "app/qt/window.cpp": '#include <QWidget>\n#include "link/session.h"\n',
            "version.h": "#pragma once\n",
        }
        self.layers = os.path.join(self._dir.name, "layers.txt")
        with open(self.layers, "w", encoding="utf-8") as f:
            f.write("# lowest first\ncommon\nplatform:os\nlink\nmetrics\napp\napp/qt:os\n")
        for path, text in files.items():
            full = os.path.join(self.src, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)

    def tearDown(self):
        self._dir.cleanup()

    def run_check(self, targets):
        description = os.path.join(self._dir.name, "targets.json")
        with open(description, "w", encoding="utf-8") as f:
            for t in targets:
                f.write(json.dumps(t) + "\n")
        done = subprocess.run([sys.executable, CHECK, description, self.src, self.layers],
                              capture_output=True, text=True, check=False)
        return done.returncode, done.stdout

    def tree(self, session_links, app_links, metrics_links, decoder_source="decoder.cpp"):
        d = lambda sub: os.path.join(self.src, sub)
        return [
            target("common", d("common"), ["clock.cpp"]),
            target("link", d("link"), ["session.cpp"], session_links,
                   [x if x == "common" else f"$<LINK_ONLY:{x}>" for x in session_links]),
            target("metrics", d("metrics"), ["sampler.cpp"], metrics_links),
            target("platform_image", d("platform/linux"), [decoder_source]),
            target("app", d("app"), ["main.cpp"], app_links),
            target("app_qt", d("app/qt"), ["window.cpp"], ["link"]),
        ]

    def test_declared_dependencies_pass(self):
        status, out = self.run_check(self.tree(["common"], ["link"], ["link"]))
        self.assertEqual(status, 0, out)

    def test_undeclared_dependencies_fail_and_are_named(self):
        cases = [
            # session.cpp uses the clock without linking it
            (self.tree([], ["link", "common"], ["link"]), "link includes \"common/clock.h\""),
            # the sampler implements roles of a library it does not link
            (self.tree(["common"], ["link"], []), "metrics includes \"link/roles.h\" of link"),
        ]
        for targets, expected in cases:
            with self.subTest(expected=expected):
                status, out = self.run_check(targets)
                self.assertEqual(status, 1, out)
                self.assertIn(expected, out)

    def test_private_dependency_of_a_dependency_does_not_count(self):
        targets = self.tree(["common"], ["link"], ["link"])
        targets[1]["interface_links"] = ["$<LINK_ONLY:common>"]
        status, out = self.run_check(targets)
        self.assertEqual(status, 1, out)
        self.assertIn("app includes \"common/clock.h\" of common", out)

    def add(self, path, text):
        full = os.path.join(self.src, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "a", encoding="utf-8") as f:
            f.write(text)

    def test_layers_are_kept(self):
        cases = [
            ("platform/linux/decoder.cpp", '#include "metrics/sampler.h"\n',
             'platform includes "metrics/sampler.h" of metrics, a layer above it'),
            ("common/clock.h", '#include "link/roles.h"\n',
             'common includes "link/roles.h" of link, a layer above it'),
            ("link/session.cpp", '#include "app/qt/window.h"\n',
             'link includes "app/qt/window.h" of app/qt, a layer above it'),
            ("link/protocol.h", '#pragma once\n#include "metrics/sampler.h"\n',
             'link includes "metrics/sampler.h" of metrics, a layer above it'),
            ("common/clock.cpp", "#include <unistd.h>\n", "includes the OS or toolkit header"
             " <unistd.h>"),
            ("metrics/sampler.cpp", "#include <windows.h>\n", "<windows.h>"),
            ("app/main.cpp", "#include <QString>\n", "<QString>"),
            ("link/session.cpp", "#ifdef _WIN32\n#endif\n", "src/link/session.cpp: tests _WIN32"),
            ("metrics/sampler.cpp", "#if defined(__GNUC__) && defined(__linux__)\n#endif\n",
             "tests __linux__"),
            ("tools/helper.h", "#pragma once\n", "src/tools/helper.h: its folder is in no layer"),
        ]
        for path, text, expected in cases:
            with self.subTest(expected=expected):
                self.tearDown()
                self.setUp()
                self.add(path, text)
                if path == "link/session.cpp" and "app/qt" in text:
                    self.add("app/qt/window.h", "#pragma once\n")
                status, out = self.run_check(self.tree(["common"], ["link"], ["link"]))
                self.assertEqual(status, 1, out)
                self.assertIn(expected, out)

    def test_what_the_layers_allow_passes(self):
        # Beside a file, the standard library, the portable libraries, the top of src/, the
        # folders that may use the OS, and a folder inside a listed one.
        self.add("link/protocol.h", "#pragma once\n#include <vector>\n#include <nlohmann/json.hpp>\n")
        self.add("link/session.cpp", '#include "protocol.h"\n#include "version.h"\n')
        self.add("platform/linux/decoder.cpp", '#include <unistd.h>\n#ifdef __linux__\n#endif\n')
        self.add("link/inner/part.h", '#pragma once\n#include "link/roles.h"\n')
        status, out = self.run_check(self.tree(["common"], ["link"], ["link"]))
        self.assertEqual(status, 0, out)


if __name__ == "__main__":
    unittest.main()
