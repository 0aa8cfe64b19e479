#!/bin/bash
# Counts the include arrows that run back up: a file that includes a header
# of a layer above its own. Read from the #include "..." lines of the tree
# at the repository root (or at the folder given).
#
# The layers, top to bottom:
#   program   src/main.cc, src/korvane.{h,cc}, and src/selftest/** (the
#             self-test, a program of its own)
#   logic     src/*.{h,cc} but the program's files and the leaves
#   contract  src/platform/platform.h
#   system    src/platform/linux/**, src/platform/win32/**
#   leaves    src/date_time.{h,cc}, src/texts.{h,cc}: every layer may
#             include them, and they include no other layer
#
# Product files first: every file above but the tests (*_test.cc) and the
# test support of the system sides (test_support.h, seam_harness.*). Then,
# apart, the test support: a test may include whatever it tests, so only
# the support headers and units are counted there, each at the layer it
# serves (src/testing/platform_contract.* and virtual_platform.* the
# contract, the system sides' test_support.h and seam_harness.* their
# system), for each product header above that layer that they include. The
# end-to-end drivers (src/e2e/**) and the test programs
# (src/testing/win32_programs/**) run whole programs and sit above all.
#
# A system side includes the contract it implements (platform.h): that
# arrow is the one a lower layer must have, and is listed apart, not
# counted.
#
# Prints each arrow as "file -> header" and the count of each part.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
python3 - <<'EOF'
import os
import re

INCLUDE_DIRS = ["src", "src/platform", "src/platform/linux", "src/testing"]
LAYERS = ["program", "logic", "contract", "system", "leaves"]
LEAVES = {"src/date_time.h", "src/date_time.cc", "src/texts.h", "src/texts.cc"}
PROGRAM = {"src/main.cc", "src/korvane.h", "src/korvane.cc"}


def is_test_support(path):
    name = os.path.basename(path)
    return (path.startswith("src/platform/") and
            (name == "test_support.h" or name.startswith("seam_harness.")))


def product_layer(path):
    """The layer of a product file, or None for what is no product file."""
    if path.endswith("_test.cc") or is_test_support(path):
        return None
    if path.startswith(("src/testing/", "src/e2e/")):
        return None
    if path in LEAVES:
        return "leaves"
    if path in PROGRAM or path.startswith("src/selftest/"):
        return "program"
    if path == "src/platform/platform.h":
        return "contract"
    if path.startswith(("src/platform/linux/", "src/platform/win32/")):
        return "system"
    if path.count("/") == 1:
        return "logic"
    return None


def support_layer(path):
    """The layer a piece of test support serves, or None."""
    name = os.path.basename(path)
    if path.endswith("_test.cc"):
        return None
    if is_test_support(path):
        return "system"
    if path.startswith("src/testing/win32_programs/"):
        return None
    if name.startswith(("platform_contract.", "virtual_platform.")):
        return "contract"
    return None


def resolve(including, header):
    for folder in [os.path.dirname(including)] + INCLUDE_DIRS:
        candidate = os.path.normpath(os.path.join(folder, header))
        if os.path.isfile(candidate):
            return candidate
    return None


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if m:
                yield m.group(1)


def above(a, b):
    """Whether layer a lies above layer b."""
    return LAYERS.index(a) < LAYERS.index(b)


files = []
for folder, _, names in os.walk("src"):
    for name in names:
        if name.endswith((".h", ".cc")):
            files.append(os.path.normpath(os.path.join(folder, name)))
files.sort()

for title, layer_of in (("product", product_layer),
                        ("test support", support_layer)):
    arrows = []
    implements = []
    for path in files:
        layer = layer_of(path)
        if layer is None:
            continue
        for header in includes(path):
            target = resolve(path, header)
            if target is None:
                continue  # a system or generated header
            target_layer = product_layer(target)
            if target_layer is None:
                continue
            up = above(target_layer, layer)
            # A leaf includes no other layer.
            if layer == "leaves" and target_layer != "leaves":
                up = True
            arrow = f"{path} -> {target} ({layer} -> {target_layer})"
            if up and (layer, target_layer) == ("system", "contract"):
                implements.append(arrow)
            elif up:
                arrows.append(arrow)
    print(f"{title} arrows that run back up: {len(arrows)}")
    for arrow in arrows:
        print(f"  {arrow}")
    print(f"  (not counted: {len(implements)} of a system side to the "
          "contract it implements)")
    for arrow in implements:
        print(f"    {arrow}")
EOF
