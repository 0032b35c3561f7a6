"""Writes onnx.proto3 (proto3 syntax, package onnx, no ONNX-ML parts) from the installed onnx package."""

import os
import sys

from onnx import gen_proto


def main(argv):
    source_path = os.path.join(os.path.dirname(gen_proto.__file__), "onnx.in.proto")
    with open(source_path, encoding="utf-8") as f:
        source = f.read()
    text = gen_proto.translate(source, proto=3, onnx_ml=False, package_name="onnx")
    with open(argv[1], "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
