#!/usr/bin/python3
"""Checks a picture that `scripts/demo --screenshot` saved: the camera's
picture (its right-hand 1280x720, top-aligned) holds the persona's video, not
the placeholder nor a flat picture, and the window beside it shows "streaming"
(read with OCR).

usage: check_screenshot.py <screenshot.png> <placeholder.png>
"""

import os
import re
import subprocess
import sys
import tempfile

CAMERA = (1280, 720)
# Normalised RMSE: the camera's own copy of the placeholder is ~0, the test
# persona's picture ~0.1 away from it.
MIN_DISTANCE = 0.03
MIN_SPREAD = 0.005  # standard deviation: a black or flat picture has ~0


def magick(*command):
    return subprocess.run(command, capture_output=True, text=True)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    shot, placeholder = sys.argv[1:]
    if not os.path.isfile(shot):
        print(f"demo check: FAILED: no screenshot at {shot}")
        return 1
    width, height = map(int, magick("identify", "-format", "%w %h", shot).stdout.split())
    if width <= CAMERA[0] or height < CAMERA[1]:
        print(f"demo check: FAILED: {shot} is {width}x{height}, no window beside a 1280x720 camera picture")
        return 1
    failures = []
    with tempfile.TemporaryDirectory(prefix="nevatro-demo-check-") as scratch:
        camera, window = os.path.join(scratch, "camera.png"), os.path.join(scratch, "window.png")
        magick("convert", shot, "-crop", "%dx%d+%d+0" % (*CAMERA, width - CAMERA[0]), "+repage", camera)
        magick("convert", shot, "-crop", "%dx%d+0+0" % (width - CAMERA[0], height), "+repage", window)
        # compare prints "absolute (normalised)" on stderr and exits 1 when the pictures differ.
        found = re.search(r"\(([0-9.e+-]+)\)", magick("compare", "-metric", "RMSE", camera, placeholder,
                                                        "null:").stderr)
        distance = float(found.group(1)) if found else 0.0
        spread = float(magick("convert", camera, "-format", "%[fx:standard_deviation]", "info:").stdout)
        print(f"camera picture: {distance:.3f} from the placeholder, spread {spread:.3f}")
        if distance < MIN_DISTANCE:
            failures.append("the camera shows the placeholder")
        if spread < MIN_SPREAD:
            failures.append("the camera's picture is flat")
        text = magick("tesseract", window, "-").stdout
        if "streaming" not in text:
            failures.append("the page does not show \"streaming\"; it reads: " + " ".join(text.split())[:400])
    if failures:
        print("demo check: FAILED:", "; ".join(failures))
        return 1
    print("demo check: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
