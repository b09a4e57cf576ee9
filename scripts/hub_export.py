"""Converts a model of a model hub with keras-hub and exports it as a
TensorFlow SavedModel that Kelvastrom loads, with a metadata file beside it.

    python hub_export.py hf://timm/resnet18.a1_in1k DIR [--reference INPUT]...

`mix kelvastrom.export` runs this in its own Python environment. DIR gets:

  saved_model.pb, variables/   the SavedModel: image models take float32
                               images, already prepared as the metadata says;
                               text models take strings (the tokenizer is in
                               the graph, as tensorflow-text ops)
  kelvastrom_model.term        the metadata, Erlang terms (file:consult/1)
  reference/                   with --reference: Python TensorFlow's outputs
                               for the given images (paths) or texts, and the
                               image batches keras-hub itself prepared

Exit status 2 with a one-line message on standard error when the hub does not
serve the model or keras-hub cannot convert it, 3 when the hub cannot be
reached.
"""

import argparse
import json
import os
import sys

os.environ.setdefault("KERAS_BACKEND", "tensorflow")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

METADATA = "kelvastrom_model.term"


def refuse(message):
    print(f"kelvastrom.export: {message}", file=sys.stderr)
    sys.exit(2)


# ---- what the hub has ------------------------------------------------------


def hub_file(repo, name, required=True):
    """A file of the model's repository; None when it has none and it is
    not required."""
    import huggingface_hub

    try:
        return huggingface_hub.hf_hub_download(repo, name)
    except Exception as e:  # the hub's errors wrap the HTTP one
        cause = e
        while cause is not None and getattr(cause, "response", None) is None:
            cause = cause.__cause__ or cause.__context__
        status = getattr(getattr(cause, "response", None), "status_code", None)
        if status is None:
            root = e
            while root.__cause__ or root.__context__:
                root = root.__cause__ or root.__context__
            why = (str(root).splitlines() or [type(root).__name__])[0]
            print(f"kelvastrom.export: cannot reach the hub for hf://{repo} ({why})", file=sys.stderr)
            sys.exit(3)
        if name == "config.json" and status in (401, 403, 404):
            refuse(f"hf://{repo} is not available from the hub (HTTP {status})")
        if status == 404 and not required:
            return None
        refuse(f"hf://{repo}: the hub answered HTTP {status} for {name}")


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def model_kind(repo, config):
    """(task, architecture) of a hub model, from its config.json."""
    if "pretrained_cfg" in config:  # timm
        return "image_classifier", "timm " + config.get("architecture", "?")
    architectures = config.get("architectures") or []
    arch = architectures[0] if architectures else config.get("model_type", "?")
    if hub_file(repo, "sentence_bert_config.json", required=False):
        return "sentence_embedding", arch
    if arch.endswith("ForImageClassification"):
        return "image_classifier", arch
    if arch.endswith("ForSequenceClassification"):
        return "text_classifier", arch
    if "image_size" in config:  # DINOv2, ViT without a head
        return "image_embedding", arch
    return "text_embedding", arch


def convert(what, load):
    """Runs a keras-hub conversion, turning its refusal into ours."""
    try:
        return load()
    except (ValueError, KeyError, NotImplementedError) as e:
        refuse(f"keras-hub cannot convert {what}: {str(e).splitlines()[0] if str(e) else type(e).__name__}")


# ---- images ------------------------------------------------------------------


def hub_image_converter(repo, size):
    """An image converter from the hub's preprocessor_config.json, for models
    keras-hub brings none for (ViT, DINOv2)."""
    import keras_hub

    path = hub_file(repo, "preprocessor_config.json", required=False)
    pre = read_json(path) if path else {}
    mean = pre.get("image_mean", [0.0, 0.0, 0.0]) if pre.get("do_normalize", True) else [0.0] * 3
    std = pre.get("image_std", [1.0, 1.0, 1.0]) if pre.get("do_normalize", True) else [1.0] * 3
    rescale = pre.get("rescale_factor", 1 / 255) if pre.get("do_rescale", True) else 1.0
    # PIL's resampling codes: 2 bilinear, 3 bicubic.
    interpolation = {0: "nearest", 2: "bilinear", 3: "bicubic"}.get(pre.get("resample", 2), "bilinear")
    return keras_hub.layers.ImageConverter(
        image_size=size,
        scale=[rescale / s for s in std],
        offset=[-m / s for m, s in zip(mean, std)],
        interpolation=interpolation,
        crop_to_aspect_ratio=bool(pre.get("do_center_crop", False)),
    )


def image_labels(config, count):
    from keras_hub.src.utils.imagenet.imagenet_utils import IMAGENET_NAMES

    if count == 1000:
        return [IMAGENET_NAMES[i][1] for i in range(1000)]
    id2label = config.get("id2label") or {}
    if len(id2label) == count:
        return [id2label[str(i)] for i in range(count)]
    names = config.get("label_names") or (config.get("pretrained_cfg") or {}).get("label_names")
    return list(names) if names and len(names) == count else [f"class_{i}" for i in range(count)]


def export_image(repo, preset, task, config, out):
    import keras
    import keras_hub
    import tensorflow as tf

    if task == "image_classifier":
        model = convert(preset, lambda: keras_hub.models.ImageClassifier.from_preset(preset))
        converter = model.preprocessor.image_converter if model.preprocessor else None
        size = tuple(model.backbone.image_shape[:2]) if model.backbone.image_shape[0] else (224, 224)
        if converter is None:
            converter = hub_image_converter(repo, size)
        model.export(out, format="tf_saved_model", verbose=False)
        labels = image_labels(config, model.num_classes)
        run = model
    else:
        # The hub's processors crop 224x224 for these; keras-hub would make
        # DINOv2 for its pretraining size, 518x518.
        size = (224, 224)
        backbone = convert(
            preset, lambda: keras_hub.models.Backbone.from_preset(preset, image_shape=(*size, 3))
        )
        converter = hub_image_converter(repo, size)
        archive = keras.export.ExportArchive()
        archive.track(backbone)

        def embed(images):
            tokens = backbone(images)
            # The class token, the image's embedding (the hub's pooler output).
            return {"sequence_output": tokens, "pooled_output": tokens[:, 0, :]}

        archive.add_endpoint(
            "serving_default", embed, input_signature=[tf.TensorSpec([None, *size, 3], tf.float32, name="images")]
        )
        archive.write_out(out, verbose=False)
        labels = None
        run = None

    cfg = converter.get_config()
    meta = {
        "image_size": tuple(cfg["image_size"]),
        "resize": cfg["interpolation"],
        "crop": "center" if cfg["crop_to_aspect_ratio"] else "none",
        "antialias": bool(cfg.get("antialias", False)),
        # prepared = pixel (0..255) * scale + offset, per channel
        "scale": per_channel(cfg["scale"], 1.0),
        "offset": per_channel(cfg["offset"], 0.0),
    }
    # The same as (pixel - mean) / std, in pixel units.
    meta["mean"] = [-o / s for o, s in zip(meta["offset"], meta["scale"])]
    meta["std"] = [1.0 / s for s in meta["scale"]]
    if labels is not None:
        meta["labels"] = labels
        meta["output"] = "logits" if run.activation in (None, keras.activations.linear) else "probabilities"
    return meta, converter


def per_channel(value, default):
    if value is None:
        return [default] * 3
    if isinstance(value, (int, float)):
        return [float(value)] * 3
    return [float(v) for v in value]


def image_references(converter, paths, out, signature, input_name):
    """keras-hub's own pipeline on each image file: its prepared batch (raw
    float32, little-endian) and the SavedModel's outputs in Python."""
    import numpy as np
    import tensorflow as tf

    rows = []
    for i, path in enumerate(paths):
        with open(path, "rb") as f:
            pixels = tf.io.decode_image(f.read(), channels=3, expand_animations=False)
        batch = tf.convert_to_tensor(converter(tf.cast(pixels, tf.float32)[None, ...]), tf.float32)
        name = f"input_{i}.f32"
        np.asarray(batch, "<f4").tofile(os.path.join(out, "reference", name))
        outputs = signature(**{input_name: batch})
        rows.append((os.path.basename(path), name, tuple(batch.shape), outputs))
    return rows


# ---- text ------------------------------------------------------------------


def export_text(repo, preset, task, arch, config, out, sequence_length):
    import keras
    import keras_hub
    import tensorflow as tf

    if task == "text_classifier":
        labels = [config["id2label"][str(i)] for i in range(len(config["id2label"]))]
        model = convert(preset, lambda: keras_hub.models.TextClassifier.from_preset(preset, num_classes=len(labels)))
        copy_classifier_head(repo, arch, model)
        preprocessor = model.preprocessor
    else:
        model = convert(preset, lambda: keras_hub.models.Backbone.from_preset(preset))
        preprocessor = convert(preset, lambda: keras_hub.models.TextClassifierPreprocessor.from_preset(preset))
        labels = None
        if task == "sentence_embedding" and not sequence_length:
            st = read_json(hub_file(repo, "sentence_bert_config.json"))
            sequence_length = st.get("max_seq_length", 256)
    if sequence_length:
        preprocessor.sequence_length = sequence_length
    # Tokenizer state (vocabularies as tables) is made on the first call;
    # the export tracks only what exists by then.
    preprocessor(tf.constant(["warm up"]))

    def classify(text):
        return {"logits": model(preprocessor(text))}

    def sentence_embedding(text):
        x = preprocessor(text)
        tokens = model(x)
        tokens = tokens["sequence_output"] if isinstance(tokens, dict) else tokens
        # Mean over the real tokens, then unit length (the model card's pooling).
        mask = tf.cast(x["padding_mask"], tokens.dtype)[..., None]
        mean = tf.reduce_sum(tokens * mask, axis=1) / tf.maximum(tf.reduce_sum(mask, axis=1), 1e-9)
        return {"embedding": tf.math.l2_normalize(mean, axis=1)}

    def text_embedding(text):
        outputs = model(preprocessor(text))
        return dict(outputs) if isinstance(outputs, dict) else {"sequence_output": outputs}

    serve = {"text_classifier": classify, "sentence_embedding": sentence_embedding}.get(task, text_embedding)
    archive = keras.export.ExportArchive()
    archive.track(model)
    archive.track(preprocessor)
    archive.add_endpoint(
        "serving_default", serve, input_signature=[tf.TensorSpec([None], tf.string, name="text")]
    )
    archive.write_out(out, verbose=False)

    meta = {"sequence_length": int(preprocessor.sequence_length)}
    if labels is not None:
        meta["labels"] = labels
        meta["output"] = "logits"
    return meta


def copy_classifier_head(repo, arch, model):
    """keras-hub loads a text classifier's backbone only: the hub's trained
    head is copied from model.safetensors (PyTorch's Linear is [out, in])."""
    from safetensors.numpy import load_file

    heads = {
        "DistilBertForSequenceClassification": [("pre_classifier", "pooled_dense"), ("classifier", "output_dense")],
        "BertForSequenceClassification": [("classifier", "output_dense")],
    }
    if arch not in heads:
        refuse(f"keras-hub loads no classification head for {arch}, and this exporter knows none to copy")
    weights = load_file(hub_file(repo, "model.safetensors"))
    for source, layer in heads[arch]:
        getattr(model, layer).set_weights([weights[f"{source}.weight"].T, weights[f"{source}.bias"]])


# ---- the metadata file -------------------------------------------------------


def term(value):
    """An Erlang term in ASCII text: strings as UTF-8 binaries."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, Atom):
        return str(value)
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return "%.9e" % value
    if isinstance(value, str):
        escaped = "".join(
            c if (32 <= ord(c) < 127 and c not in '"\\') else "\\x{%x}" % ord(c) for c in value
        )
        return f'<<"{escaped}"/utf8>>'
    if isinstance(value, tuple):
        return "{" + ", ".join(term(v) for v in value) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(term(v) for v in value) + "]"
    raise TypeError(f"no Erlang term for {value!r}")


class Atom(str):
    pass


def write_terms(path, comment, entries):
    with open(path, "w", encoding="ascii") as f:
        f.write(f"%% {comment}\n")
        for key, value in entries:
            f.write(f"{{{key}, {term(value)}}}.\n")


def tensor_names(specs):
    return sorted(specs.keys())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("preset", help="hf://ORG/NAME")
    parser.add_argument("out")
    parser.add_argument("--reference", action="append", default=[], help="an image path or a text")
    parser.add_argument("--sequence-length", type=int, default=None)
    args = parser.parse_args()

    if not args.preset.startswith("hf://") or args.preset.count("/") != 3:
        refuse(f"expected a hub name as hf://ORG/NAME, got {args.preset!r}")
    repo = args.preset[len("hf://"):]
    config = read_json(hub_file(repo, "config.json"))
    task, arch = model_kind(repo, config)

    import numpy as np
    import tensorflow as tf

    if task.startswith("image"):
        missing = [path for path in args.reference if not os.path.isfile(path)]
        if missing:
            refuse(f"an image model's references are image files; no file {missing[0]!r}")
    os.makedirs(args.out, exist_ok=True)
    if task.startswith("image"):
        meta, converter = export_image(repo, args.preset, task, config, args.out)
    else:
        meta = export_text(repo, args.preset, task, arch, config, args.out, args.sequence_length)

    signature = tf.saved_model.load(args.out).signatures["serving_default"]
    inputs = tensor_names(signature.structured_input_signature[1])
    outputs = tensor_names(signature.structured_outputs)

    entries = [
        ("format", 1),
        ("source", args.preset),
        ("architecture", arch),
        ("task", Atom(task)),
        ("signature", "serving_default"),
        ("inputs", inputs),
        ("outputs", outputs),
    ]
    for key in ("output", "image_size", "resize", "crop", "antialias", "scale", "offset", "mean", "std", "sequence_length"):
        if key in meta:
            value = meta[key]
            entries.append((key, Atom(value) if key in ("output", "resize", "crop") else value))
    if "labels" in meta:
        entries.append(("labels", meta["labels"]))
    write_terms(
        os.path.join(args.out, METADATA),
        f"Exported from {args.preset} by keras-hub; read by Kelvastrom.HubModel.load/1.",
        entries,
    )

    if args.reference:
        os.makedirs(os.path.join(args.out, "reference"), exist_ok=True)
        if task.startswith("image"):
            rows = image_references(converter, args.reference, args.out, signature, inputs[0])
        else:
            texts = tf.constant(args.reference)
            result = signature(**{inputs[0]: texts})
            rows = [(text, None, None, {k: v[i : i + 1] for k, v in result.items()}) for i, text in enumerate(args.reference)]
        refs = []
        for name, input_file, shape, result in rows:
            values = {k: np.asarray(v, np.float64).reshape(-1).tolist() for k, v in result.items()}
            entry = [(Atom("input"), name), (Atom("outputs"), [(k, values[k]) for k in sorted(values)])]
            if input_file:
                entry += [(Atom("prepared"), input_file), (Atom("prepared_shape"), tuple(int(d) for d in shape))]
            refs.append(("reference", entry))
        write_terms(
            os.path.join(args.out, "reference", "outputs.term"),
            "Python TensorFlow's outputs of the exported signature, per input.",
            refs,
        )
    print(f"exported {args.preset} ({task}) to {args.out}")


if __name__ == "__main__":
    main()
