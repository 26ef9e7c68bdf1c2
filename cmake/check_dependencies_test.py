#!/usr/bin/env python3
"""Runs the dependency check on small made-up trees: it passes a declared dependency and fails an
undeclared one, one that only a private dependency of a dependency provides, and a platform
source that includes a header from above the platform layer."""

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
        }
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
        done = subprocess.run([sys.executable, CHECK, description, self.src],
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

    def test_platform_layer_does_not_reach_up(self):
        with open(os.path.join(self.src, "platform/linux/decoder.cpp"), "a", encoding="utf-8") as f:
            f.write('#include "metrics/sampler.h"\n')
        status, out = self.run_check(self.tree(["common"], ["link"], ["link"]))
        self.assertEqual(status, 1, out)
        self.assertIn('the platform layer includes "metrics/sampler.h"', out)


if __name__ == "__main__":
    unittest.main()
