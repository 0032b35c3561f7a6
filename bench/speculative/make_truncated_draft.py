"""A draft model from a GenAI decoder package: its first LAYERS transformer layers, then the
package's own final norm and LM head, so the draft shares the embedding, tokenizer and vocabulary
of the model and costs about LAYERS / all of its layers per token. The weights it keeps are
written to a weight file of its own.

    make_truncated_draft.py PACKAGE_DIR OUT_DIR LAYERS
"""

import json
import re
import shutil
import sys
from pathlib import Path

import onnx


def layer_of(name):
    m = re.match(r"model\.layers\.(\d+)[./]", name)
    return int(m.group(1)) if m else None


def truncate(model, layers):
    graph = model.graph
    total = sum(1 for i in graph.input if re.fullmatch(r"past_key_values\.\d+\.key", i.name))
    if not 0 < layers < total:
        raise SystemExit(f"LAYERS must be between 1 and {total - 1}")
    last = layers - 1
    kept = [n for n in graph.node if layer_of(n.name) is None or layer_of(n.name) <= last]
    final_norm = [n for n in kept if n.op_type == "SkipSimplifiedLayerNormalization" and layer_of(n.name) is None]
    if len(final_norm) != 1:
        raise SystemExit("expected one final SkipSimplifiedLayerNormalization outside the layers")
    norm = final_norm[0]
    # The final norm adds the last kept layer's MLP output to its residual sum, as it did for the
    # model's last layer.
    mlp_out = [n for n in kept if n.name.startswith(f"model.layers.{last}.mlp.down_proj/")][-1].output[0]
    residual = [n for n in kept if n.name.startswith(f"model.layers.{last}/post_attention_layernorm")][0]
    residual_sum = next(o for o in residual.output if o.endswith("_sum"))
    norm.input[0] = mlp_out
    norm.input[1] = residual_sum
    del graph.node[:]
    graph.node.extend(kept)

    def kept_port(name):
        m = re.match(r"(?:past_key_values|present)\.(\d+)\.", name)
        return m is None or int(m.group(1)) <= last

    inputs = [i for i in graph.input if kept_port(i.name)]
    outputs = [o for o in graph.output if kept_port(o.name)]
    del graph.input[:]
    graph.input.extend(inputs)
    del graph.output[:]
    graph.output.extend(outputs)
    used = {x for n in graph.node for x in n.input}
    initializers = [t for t in graph.initializer if t.name in used]
    del graph.initializer[:]
    graph.initializer.extend(initializers)
    return total


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    package, out, layers = Path(sys.argv[1]), Path(sys.argv[2]), int(sys.argv[3])
    config = json.loads((package / "genai_config.json").read_text())
    decoder = config["model"]["decoder"]
    model = onnx.load(str(package / decoder["filename"]), load_external_data=False)
    total = truncate(model, layers)
    out.mkdir(parents=True, exist_ok=True)
    onnx.load_external_data_for_model(model, str(package))
    name = decoder["filename"]
    onnx.save(model, str(out / name), save_as_external_data=True, location=name + ".data")
    decoder["num_hidden_layers"] = layers
    (out / "genai_config.json").write_text(json.dumps(config, indent=4))
    for f in package.iterdir():
        if f.suffix in (".json", ".jinja", ".txt", ".model") and f.name != "genai_config.json":
            shutil.copy(f, out / f.name)
    print(f"{out}: {layers} of {total} layers")


if __name__ == "__main__":
    main()
