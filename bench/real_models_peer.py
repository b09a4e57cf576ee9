"""Python's side of bench/real_models_bench.exs: real hub models, exported
once by keras-hub, and Python TensorFlow calling their signature.

    real_models_peer.py export NAME DIR     convert hub model NAME and export
                                            it as a SavedModel in DIR
    real_models_peer.py inputs DIR PHOTOS   write the benchmark's inputs
                                            (raw bytes) into DIR
    real_models_peer.py serve               answer requests on stdin

Requests (each answered with one line, "ok ..." or "err MESSAGE"):

    load ID DIR FEED...     the model's serving_default signature and its feeds,
                            each FEED NAME=DTYPE=D0,D1,...=FILE (not timed); a
                            string feed's FILE holds one string a line, and
                            tensorflow_text is imported for its ops
    time ID REPS            one warm-up call, then REPS timed calls: "ok MEDIAN_US"
    save ID OUTPUT FILE     one call; the output's values as float32 into FILE
    drop ID
    quit

Python's defaults throughout: the signature called with nothing turned on
(no XLA, no mixed precision, TensorFlow's own thread pools).
"""

import os
import sys
import time
import traceback

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
os.environ.setdefault("KERAS_BACKEND", "tensorflow")

import numpy as np

# The benchmark's models: hub name, how keras-hub converts it.
MODELS = {
    "resnet50": ("hf://timm/resnet50.a1_in1k", "image"),
    "vit": ("hf://google/vit-base-patch16-224", "image"),
    "bert": ("hf://google-bert/bert-base-uncased", "backbone"),
    "minilm": ("hf://sentence-transformers/all-MiniLM-L6-v2", "backbone"),
}

# Each image model's input normalisation (keras-hub's converter for the timm
# ResNet, the hub's preprocessor_config.json for ViT).
IMAGE_NORM = {
    "resnet50": ((0.485, 0.456, 0.406), (0.229, 0.224, 0.225)),
    "vit": ((0.5, 0.5, 0.5), (0.5, 0.5, 0.5)),
}
PHOTOS = ["chelsea.png", "coffee.png", "astronaut.png", "rocket.jpg"]
SEQUENCE = 128
BATCHES = (1, 8)
# Strings for the text classifier (DistilBERT SST-2, its tokenizer in the graph).
SENTENCES = [
    "a gorgeous, witty, seductive movie",
    "the plot is thin and the acting is worse",
    "an utterly charming and hilarious film that reaffirms your faith in cinema",
    "it drags on for two hours and goes nowhere",
    "one of the most beautiful things i have seen on a screen this year",
    "flat, tedious and forgettable",
    "the cast is superb and the script sparkles",
    "i wanted to leave after twenty minutes",
]


def export(name, out):
    import keras_hub

    preset, kind = MODELS[name]
    if kind == "image":
        model = keras_hub.models.ImageClassifier.from_preset(preset)
    else:
        model = keras_hub.models.Backbone.from_preset(preset)
    model.export(out, format="tf_saved_model", verbose=False)


def photo(path, mean, std):
    """Centre crop to a square, bicubic resize to 224, normalise."""
    from PIL import Image

    im = Image.open(path).convert("RGB")
    w, h = im.size
    s = min(w, h)
    left, top = (w - s) // 2, (h - s) // 2
    im = im.crop((left, top, left + s, top + s)).resize((224, 224), Image.BICUBIC)
    return (np.asarray(im, np.float32) / 255.0 - np.float32(mean)) / np.float32(std)


def inputs(out, photos):
    """The committed photos where there are, else noise of a fixed seed."""
    rng = np.random.default_rng(7)
    have = [os.path.join(photos, p) for p in PHOTOS if os.path.exists(os.path.join(photos, p))]
    for name, (mean, std) in IMAGE_NORM.items():
        images = [photo(p, mean, std) for p in have] or [
            rng.standard_normal((224, 224, 3)).astype(np.float32) for _ in range(4)
        ]
        for b in BATCHES:
            np.stack([images[i % len(images)] for i in range(b)]).astype(np.float32).tofile(
                os.path.join(out, f"{name}_b{b}.bin")
            )
    for b in BATCHES:
        ids = rng.integers(1000, 20000, size=(b, SEQUENCE)).astype(np.int32)
        ids[:, 0], ids[:, -1] = 101, 102
        ids.tofile(os.path.join(out, f"token_ids_b{b}.bin"))
        np.ones((b, SEQUENCE), np.int32).tofile(os.path.join(out, f"padding_mask_b{b}.bin"))
        np.zeros((b, SEQUENCE), np.int32).tofile(os.path.join(out, f"segment_ids_b{b}.bin"))
        with open(os.path.join(out, f"sentences_b{b}.txt"), "w") as f:
            f.write("".join(SENTENCES[i % len(SENTENCES)] + "\n" for i in range(b)))
    print("photos" if have else "noise")


peers = {}


def load(peer_id, model_dir, *feeds):
    import tensorflow as tf

    if any(feed.split("=")[1] == "string" for feed in feeds):
        import tensorflow_text  # noqa: F401  (registers the tokenizer's ops)
    model = tf.saved_model.load(model_dir)
    fn = model.signatures["serving_default"]
    args = {}
    for feed in feeds:
        name, dtype, dims, path = feed.split("=")
        shape = [int(d) for d in dims.split(",")]
        if dtype == "string":
            with open(path, "rb") as f:
                lines = f.read().split(b"\n")[: int(np.prod(shape))]
            args[name] = tf.constant(np.array(lines, dtype=object).reshape(shape))
        else:
            args[name] = tf.constant(np.fromfile(path, dtype=dtype).reshape(shape))
    peers[peer_id] = (model, fn, args)


def call(peer_id):
    _, fn, args = peers[peer_id]
    return fn(**args)


def answer(line):
    words = line.split()
    if words[0] == "load":
        load(*words[1:])
        return "ok"
    if words[0] == "time":
        peer_id, reps = words[1], int(words[2])
        call(peer_id)
        times = []
        for _ in range(reps):
            t0 = time.perf_counter()
            call(peer_id)
            times.append((time.perf_counter() - t0) * 1e6)
        return f"ok {sorted(times)[len(times) // 2]:.1f}"
    if words[0] == "save":
        peer_id, output, path = words[1:]
        call(peer_id)[output].numpy().astype(np.float32).tofile(path)
        return "ok"
    if words[0] == "drop":
        peers.pop(words[1], None)
        return "ok"
    raise ValueError(f"unknown request {words[0]}")


def serve():
    for line in sys.stdin:
        if line.strip() == "quit":
            break
        try:
            reply = answer(line)
        except Exception as e:  # the harness shows it and stops
            traceback.print_exc(file=sys.stderr)
            reply = "err " + repr(e).replace("\n", " ")
        print(reply, flush=True)


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "export":
        export(sys.argv[2], sys.argv[3])
    elif what == "inputs":
        inputs(sys.argv[2], sys.argv[3])
    elif what == "serve":
        serve()
    else:
        sys.exit(__doc__)
