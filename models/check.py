"""Verify the committed models and sample inputs, feeding them as our loader does.

    python models/check.py

Exits non-zero if any committed sample is misclassified, if a graph lacks the
"input"/"output" ops, or if a held-out accuracy falls below its floor.  It
only reads committed files, plus scikit-learn's bundled data to re-derive the
held-out split for the full-split accuracy figures.
"""

import io
import os
import sys
from pathlib import Path

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np
import tensorflow as tf
from PIL import Image
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split

ROOT = Path(__file__).resolve().parent.parent
MODELS = ROOT / "models"
EXAMPLES = ROOT / "examples"
IMAGES = EXAMPLES / "images"

# Must match train.py (it is what defines the held-out split).
SEED = 1234
TEST_FRACTION = 0.25
# Floors well below what training reached, so a broken graph fails loudly.
MIN_DIGITS_ACC = 0.95
MIN_IRIS_ACC = 0.9

failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL:", msg)


class Model:
    """A frozen GraphDef imported the TF1 way into a fresh Graph."""

    def __init__(self, path):
        graph_def = tf.compat.v1.GraphDef()
        graph_def.ParseFromString(path.read_bytes())
        self.graph_def = graph_def
        self.graph = tf.Graph()
        with self.graph.as_default():
            tf.compat.v1.import_graph_def(graph_def, name="")
        self.sess = tf.compat.v1.Session(graph=self.graph)
        self.input = self.graph.get_operation_by_name("input")
        self.output = self.graph.get_operation_by_name("output")

    def __call__(self, feed):
        return self.sess.run("output:0", {"input:0": feed})


def describe(name, model):
    inp, out = model.input, model.output
    print(f"{name}: input op {inp.name!r} ({inp.type}, {inp.get_attr('dtype').name}, "
          f"shape {inp.outputs[0].shape}); output op {out.name!r} ({out.type}, "
          f"{out.outputs[0].dtype.name})")
    print(f"  ops: {', '.join(sorted({n.op for n in model.graph_def.node}))}")
    if inp.type != "Placeholder":
        fail(f"{name}: input is a {inp.type}, not a Placeholder")
    if out.type != "Identity":
        fail(f"{name}: output is a {out.type}, not an Identity")
    if model.graph_def.library.function:
        fail(f"{name}: graph carries a function library")


def loader_view(img):
    """Decoded pixels as Kelvastrom.Image gives them: (H, W, C) uint8."""
    if img.ndim == 2:
        img = img[:, :, None]
    return np.ascontiguousarray(img, dtype=np.uint8)


def decode(data):
    return np.asarray(Image.open(io.BytesIO(data)))


def check_digit_samples(model):
    lines = (IMAGES / "labels.txt").read_text().splitlines()
    files = sorted(p.name for p in IMAGES.glob("*.jpg"))
    listed = sorted(line.split()[0] for line in lines)
    if files != listed:
        fail(f"labels.txt lists {listed}, directory has {files}")
    modes, shapes = set(), set()
    for line in lines:
        name, label = line.split()
        label = int(label)
        if not name.startswith(f"digit_{label}_"):
            fail(f"{name}: name does not carry label {label}")
        pil = Image.open(IMAGES / name)
        pixels = np.asarray(pil)
        modes.add(pil.mode)
        shapes.add(pil.size[0] == pil.size[1])
        probs = model(loader_view(pixels))
        if probs.shape != (1, 10):
            fail(f"{name}: output shape {probs.shape}")
        pred = int(np.argmax(probs[0]))
        ok = pred == label
        print(f"  {name:24s} {pil.mode:4s} {pil.size[0]}x{pil.size[1]} "
              f"label {label} predicted {pred} p={probs[0][pred]:.4f} "
              f"{'ok' if ok else 'WRONG'}")
        if not ok:
            fail(f"{name}: predicted {pred}, label {label}")
        if abs(float(probs.sum()) - 1.0) > 1e-4:
            fail(f"{name}: probabilities sum to {probs.sum()}")
    if "L" not in modes or "RGB" not in modes:
        fail(f"samples should include greyscale and RGB JPEGs, have {modes}")
    if False not in shapes:
        fail("no non-square sample")


def render(vec, width, height):
    ink = np.repeat(np.repeat(vec.reshape(8, 8) / 16.0, height // 8, 0), width // 8, 1)
    return np.round(255.0 * (1.0 - ink)).astype(np.uint8)


def jpeg_roundtrip(array):
    buf = io.BytesIO()
    Image.fromarray(array).save(buf, format="JPEG", quality=95)
    return decode(buf.getvalue())


def check_digits_held_out(model):
    digits = load_digits()
    _, x_te, _, y_te = train_test_split(
        digits.data, digits.target, test_size=TEST_FRACTION,
        stratify=digits.target, random_state=SEED,
    )
    # Each held-out digit as a 64x96 (W x H) picture in several encodings,
    # all fed the loader's way.  Inverting Adobe CMYK: C'=M'=Y'=255, K'=grey.
    variants = {
        "grey, raw pixels": lambda g: g,
        "grey, JPEG": jpeg_roundtrip,
        "RGB, JPEG": lambda g: jpeg_roundtrip(np.stack([g] * 3, axis=2)),
        "CMYK (inverted), raw": lambda g: np.stack([np.full_like(g, 255)] * 3 + [g], axis=2),
    }
    accs = {}
    for what, make in variants.items():
        preds = [int(np.argmax(model(loader_view(make(render(v, 64, 96)))))) for v in x_te]
        accs[what] = float(np.mean(np.array(preds) == y_te))
        print(f"  held-out accuracy, {what}: {accs[what]:.4f} ({len(y_te)} digits)")
        if accs[what] < MIN_DIGITS_ACC:
            fail(f"digits held-out accuracy ({what}) {accs[what]:.4f} < {MIN_DIGITS_ACC}")
    # The same digits transposed, as the graph would see them if a loader
    # swapped rows and columns: this must do clearly worse, or the samples
    # could not tell a correct loader from a wrong one.
    preds = []
    for v in x_te:
        g = render(v, 64, 96)[:, :, None]
        preds.append(int(np.argmax(model(np.ascontiguousarray(g.transpose(1, 0, 2))))))
    wrong = float(np.mean(np.array(preds) == y_te))
    print(f"  held-out accuracy when fed a transposed image instead: {wrong:.4f}")
    if wrong > 0.5:
        fail("a transposed image is classified about as well as a correct one")
    return accs


def check_iris(model):
    lines = (EXAMPLES / "iris.csv").read_text().split("\n")
    if lines[0] != "sepal_length,sepal_width,petal_length,petal_width":
        fail(f"iris.csv header is {lines[0]!r}")
    if lines[-1] != "":
        fail("iris.csv does not end in a newline")
    rows = np.array([[float(v) for v in line.split(",")] for line in lines[1:-1]], np.float32)
    labels = np.array([int(v) for v in (EXAMPLES / "iris_labels.txt").read_text().split()])
    classes = (EXAMPLES / "iris_classes.txt").read_text().split()
    if classes != ["setosa", "versicolor", "virginica"]:
        fail(f"iris classes {classes}")
    if len(rows) != len(labels):
        fail(f"{len(rows)} iris rows, {len(labels)} labels")
    probs = model(rows)
    if probs.shape != (len(rows), 3):
        fail(f"iris output shape {probs.shape}")
    pred = np.argmax(probs, axis=1)
    acc = float(np.mean(pred == labels))
    print(f"  iris.csv: {len(rows)} held-out rows, accuracy {acc:.4f}, "
          f"per class {[int(np.sum(labels == k)) for k in range(3)]}")
    for i in np.flatnonzero(pred != labels):
        print(f"    row {i + 1}: {rows[i].tolist()} label {labels[i]} predicted {pred[i]} "
              f"probs {np.round(probs[i], 4).tolist()}")
    if acc < MIN_IRIS_ACC:
        fail(f"iris held-out accuracy {acc:.4f} < {MIN_IRIS_ACC}")
    # One batch of one row and one batch of all rows must agree.
    single = np.concatenate([model(rows[i : i + 1]) for i in range(len(rows))])
    if not np.allclose(single, probs, atol=1e-6):
        fail("iris: row-at-a-time and batched outputs differ")
    return acc


# What models/README.md records for the SavedModel fixtures' fixed input.
SAVED_MODEL_EXPECTED = {
    "y": [[2.7249999046325684, 7.050000190734863], [1.6937499046325684, 3.987499952316284]],
    "norm": [57.12812805175781, 18.768943786621094],
    "output_0": [[1.25, 10.5], [-0.8125, 4.375]],
}


def check_saved_models():
    model = tf.saved_model.load(str(MODELS / "saved_model"))
    x = tf.constant([[1.0, 2.0, 3.0], [-1.0, 0.5, 0.25]])
    got = dict(model.signatures["serving_default"](x=x, shift=tf.constant(2, tf.int64)))
    got.update(model.signatures["double"](x=x))
    for name, expected in SAVED_MODEL_EXPECTED.items():
        if not np.allclose(got[name].numpy(), expected, rtol=1e-6):
            fail(f"saved_model: {name} = {got[name].numpy().tolist()}, recorded {expected}")
    v1 = tf.compat.v1
    for tags, key, output, expected in [(["serve"], "serving_default", "y", 2.0),
                                        (["serve", "gpu"], "tenfold", "z", 20.0)]:
        graph = tf.Graph()
        with v1.Session(graph=graph) as sess:
            meta = v1.saved_model.loader.load(sess, tags, str(MODELS / "saved_model_tags"))
            sig = meta.signature_def[key]
            value = sess.run(sig.outputs[output].name, {sig.inputs["x"].name: [[3.0, 1.0]]})
            if not np.allclose(value, [[expected]]):
                fail(f"saved_model_tags {tags}: {output} = {value.tolist()}, expected {expected}")
    print("saved_model, saved_model_tags: the recorded outputs")
    # The Keras fixtures through TensorFlow's session loader, which the C
    # API's is: model.export's runs, tf.saved_model.save's finds its
    # variables uninitialised.
    keras_y = [[0.7250000238418579, 5.050000190734863], [-0.3062500059604645, 1.9874999523162842]]
    for name, runs in [("keras_export", True), ("keras_save", False)]:
        graph = tf.Graph()
        with v1.Session(graph=graph) as sess:
            meta = v1.saved_model.loader.load(sess, ["serve"], str(MODELS / name))
            sig = meta.signature_def["serving_default"]
            [x_info] = sig.inputs.values()
            try:
                value = sess.run(sig.outputs["output_0"].name, {x_info.name: x.numpy()})
                if not runs or not np.allclose(value, keras_y, rtol=1e-6):
                    fail(f"{name}: runs, giving {value.tolist()}")
            except tf.errors.FailedPreconditionError as e:
                if runs:
                    fail(f"{name}: {e.message.splitlines()[0]}")
    print("keras_export runs in the session loader, keras_save does not")


def main():
    print(f"TensorFlow {tf.__version__}")
    for name in ("digits.pb", "iris.pb"):
        print(f"{name}: {(MODELS / name).stat().st_size} bytes")
    digits = Model(MODELS / "digits.pb")
    describe("digits.pb", digits)
    check_digit_samples(digits)
    check_digits_held_out(digits)
    iris = Model(MODELS / "iris.pb")
    describe("iris.pb", iris)
    check_iris(iris)
    check_saved_models()
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
