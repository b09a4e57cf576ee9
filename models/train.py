"""Train and freeze the two bundled example models, and write the sample inputs.

Run once from the repository root, in a venv with the packages listed in
models/README.md:

    python models/train.py     # writes models/*.pb, models/saved_model and examples/*
    python models/train.py saved_model   # only the SavedModels (models/saved_model*, models/keras_*)
    python models/check.py     # re-reads them and verifies them

Only data that ships inside scikit-learn is used (load_digits, load_iris);
nothing is downloaded.  Everything is seeded, and 25% of each data set is held
out (stratified) and never seen in training.

Outputs
  models/digits.pb   uint8 (height, width, channels) image -> [1, 10] digit probabilities
  models/iris.pb     float32 [N, 4] measurements (cm) -> [N, 3] probabilities
  examples/images/*.jpg + labels.txt   held-out digits as dark-on-white JPEGs
  examples/iris.csv, iris_labels.txt, iris_classes.txt   held-out iris rows
  models/saved_model/   a TF2 SavedModel (variables, two signatures) for the
                        SavedModel loader's tests
  models/saved_model_tags/   a TF1-style SavedModel with two tag sets
  models/keras_save/, models/keras_export/   a Keras model saved both ways
"""

import io
import os
import random
import shutil
import sys
import warnings
from pathlib import Path

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
os.environ.setdefault("TF_DETERMINISTIC_OPS", "1")

import numpy as np
import tensorflow as tf
from PIL import Image
from sklearn.datasets import load_digits, load_iris
from sklearn.model_selection import train_test_split
from tensorflow.python.framework import op_def_registry
from tensorflow.python.framework.convert_to_constants import (
    convert_variables_to_constants_v2,
)

SEED = 1234
TEST_FRACTION = 0.25
ROOT = Path(__file__).resolve().parent.parent
MODELS = ROOT / "models"
EXAMPLES = ROOT / "examples"
IMAGES = EXAMPLES / "images"

# Greyscale weights by number of JPEG components (row index = component
# count).  1: grey as is; 2: grey + alpha, alpha ignored; 3: ITU-R BT.601 luma.
# 4 components (CMYK) are handled separately below.
GREY_WEIGHTS = np.array(
    [
        [0.0, 0.0, 0.0, 0.0],
        [1.0, 0.0, 0.0, 0.0],
        [1.0, 0.0, 0.0, 0.0],
        [0.299, 0.587, 0.114, 0.0],
        [0.299, 0.587, 0.114, 0.0],
    ],
    dtype=np.float32,
)


def seed_everything():
    random.seed(SEED)
    np.random.seed(SEED)
    tf.random.set_seed(SEED)
    try:
        tf.config.experimental.enable_op_determinism()
    except AttributeError:
        pass


# --------------------------------------------------------------------------
# A tiny dense network trained with hand-written Adam (no Keras needed, so the
# frozen graph holds nothing but core ops).


class Dense(tf.Module):
    def __init__(self, sizes, rng):
        super().__init__()
        self.weights = []
        self.biases = []
        for fan_in, fan_out in zip(sizes[:-1], sizes[1:]):
            limit = np.sqrt(6.0 / (fan_in + fan_out))  # Glorot uniform
            w = rng.uniform(-limit, limit, size=(fan_in, fan_out)).astype(np.float32)
            self.weights.append(tf.Variable(w))
            self.biases.append(tf.Variable(np.zeros(fan_out, np.float32)))

    def logits(self, x):
        n = len(self.weights)
        for i, (w, b) in enumerate(zip(self.weights, self.biases)):
            x = tf.matmul(x, w) + b
            if i < n - 1:
                x = tf.nn.relu(x)
        return x


def train(net, x, y, *, epochs, batch, lr, l2, noise, rng):
    params = net.weights + net.biases
    m = [tf.Variable(tf.zeros_like(p)) for p in params]
    v = [tf.Variable(tf.zeros_like(p)) for p in params]
    beta1, beta2, eps = 0.9, 0.999, 1e-7
    step = tf.Variable(0.0)

    @tf.function
    def update(xb, yb):
        with tf.GradientTape() as tape:
            logits = net.logits(xb)
            loss = tf.reduce_mean(
                tf.nn.sparse_softmax_cross_entropy_with_logits(labels=yb, logits=logits)
            )
            loss += l2 * tf.add_n([tf.reduce_sum(w * w) for w in net.weights])
        grads = tape.gradient(loss, params)
        step.assign_add(1.0)
        c1 = 1.0 - tf.pow(beta1, step)
        c2 = 1.0 - tf.pow(beta2, step)
        for p, g, mi, vi in zip(params, grads, m, v):
            mi.assign(beta1 * mi + (1 - beta1) * g)
            vi.assign(beta2 * vi + (1 - beta2) * g * g)
            p.assign_sub(lr * (mi / c1) / (tf.sqrt(vi / c2) + eps))
        return loss

    n = len(x)
    for epoch in range(epochs):
        order = rng.permutation(n)
        for start in range(0, n, batch):
            idx = order[start : start + batch]
            xb = x[idx]
            if noise:
                xb = xb + rng.normal(0.0, noise, size=xb.shape).astype(np.float32)
            update(tf.constant(xb), tf.constant(y[idx]))


def accuracy(net, x, y):
    pred = np.argmax(net.logits(tf.constant(x)).numpy(), axis=1)
    return float(np.mean(pred == y))


# --------------------------------------------------------------------------
# Freezing


def strip_default_attrs(graph_def):
    """Drop attributes that equal their op's default (helps older runtimes)."""
    for node in graph_def.node:
        op_def = op_def_registry.get(node.op)
        if op_def is None:
            continue
        for attr in op_def.attr:
            if (
                attr.HasField("default_value")
                and attr.name in node.attr
                and node.attr[attr.name] == attr.default_value
            ):
                del node.attr[attr.name]
    return graph_def


def freeze(fn, input_spec):
    concrete = fn.get_concrete_function(input_spec)
    frozen = convert_variables_to_constants_v2(concrete)
    graph_def = frozen.graph.as_graph_def()
    # Keep only what "output" needs; this drops the Identity tf.function adds.
    graph_def = tf.compat.v1.graph_util.extract_sub_graph(graph_def, ["output"])
    del graph_def.library.function[:]
    graph_def = strip_default_attrs(graph_def)
    for node in graph_def.node:
        node.ClearField("device")
        node.attr.pop("_output_shapes", None)
    return graph_def


def run_graph(graph_def_bytes, feeds):
    """Run a serialized frozen GraphDef the TF1 way, once per feed."""
    graph_def = tf.compat.v1.GraphDef()
    graph_def.ParseFromString(graph_def_bytes)
    graph = tf.Graph()
    with graph.as_default():
        tf.compat.v1.import_graph_def(graph_def, name="")
    with tf.compat.v1.Session(graph=graph) as sess:
        return [sess.run("output:0", {"input:0": f}) for f in feeds]


def op_types(graph_def):
    return sorted({n.op for n in graph_def.node})


# --------------------------------------------------------------------------
# Digits


def digits_preprocess(x):
    """uint8 (height, width, channels) image -> [1, 64] float in 0..16."""
    s = tf.shape(x)
    img = tf.cast(x, tf.float32)
    comps = s[2]
    # Pad the channel axis to 4 so every supported layout looks the same;
    # more than 4 components makes Pad fail, which is the right answer.
    padded = tf.pad(img, [[0, 0], [0, 0], [0, 4 - comps]])
    weights = tf.gather(tf.constant(GREY_WEIGHTS), comps)  # [4]
    grey_linear = tf.reduce_sum(padded * weights, axis=2)
    # CMYK JPEGs (Adobe) store inverted values: v = 255 - ink.  Then
    # R = C'K'/255 etc., and the grey is the luma of that.
    cmy = padded[:, :, :3]
    k = padded[:, :, 3]
    grey_cmyk = tf.reduce_sum(cmy * GREY_WEIGHTS[3][:3], axis=2) * k / 255.0
    grey = tf.where(tf.equal(comps, 4), grey_cmyk, grey_linear)  # [H, W]
    # sklearn's digits are 4x4-block counts of a 32x32 bitmap: averaging
    # (area resize) the ink fraction and scaling by 16 gives the same 0..16.
    ink = (255.0 - grey) * (16.0 / 255.0)
    small = tf.image.resize(ink[None, :, :, None], [8, 8], method="area")
    return tf.reshape(small, [1, 64])


def build_digits():
    digits = load_digits()
    x = digits.data.astype(np.float32)  # [1797, 64], 0..16
    y = digits.target.astype(np.int32)
    idx = np.arange(len(y))
    x_tr, x_te, y_tr, y_te, i_tr, i_te = train_test_split(
        x, y, idx, test_size=TEST_FRACTION, stratify=y, random_state=SEED
    )
    rng = np.random.default_rng(SEED)
    net = Dense([64, 64, 10], rng)
    scale = np.float32(1.0 / 16.0)
    train(net, x_tr * scale, y_tr, epochs=200, batch=32, lr=1e-3, l2=1e-4,
          noise=0.03, rng=rng)
    acc_train = accuracy(net, x_tr * scale, y_tr)
    acc_test = accuracy(net, x_te * scale, y_te)

    @tf.function
    def serve(image):
        feats = digits_preprocess(image) * scale
        probs = tf.nn.softmax(net.logits(feats))
        return tf.identity(probs, name="output")

    graph_def = freeze(serve, tf.TensorSpec([None, None, None], tf.uint8, name="input"))
    return graph_def, (x_te, y_te, i_te), acc_train, acc_test


def render_digit(vec, width, height, tint):
    """8x8 sklearn digit (0..16, 16 = ink) -> dark ink on light paper.

    Nearest-neighbour upscaling by whole factors, so an area resize back to
    8x8 recovers the original values (up to rounding and JPEG loss).
    Returns a uint8 (H, W) array when tint is None, else (H, W, 3).
    """
    ink = vec.reshape(8, 8) / 16.0
    ink = np.repeat(np.repeat(ink, height // 8, axis=0), width // 8, axis=1)
    if tint is None:
        return np.round(255.0 * (1.0 - ink)).astype(np.uint8)
    paper = np.array(tint[0], np.float32)
    pen = np.array(tint[1], np.float32)
    rgb = paper * (1.0 - ink[..., None]) + pen * ink[..., None]
    return np.round(rgb).clip(0, 255).astype(np.uint8)


def jpeg_bytes(array):
    buf = io.BytesIO()
    Image.fromarray(array).save(buf, format="JPEG", quality=95)
    return buf.getvalue()


def loader_view(jpeg):
    """Decode like Kelvastrom.Image: (height, width, channels) uint8."""
    img = np.asarray(Image.open(io.BytesIO(jpeg)))
    if img.ndim == 2:
        img = img[:, :, None]
    return np.ascontiguousarray(img, dtype=np.uint8)


# (width, height, tint); tint None = 1-component greyscale JPEG, else
# ((paper RGB), (ink RGB)) for a 3-component JPEG.
SAMPLE_STYLES = [
    (64, 64, None),
    (64, 96, ((255, 252, 240), (20, 20, 60))),
    (96, 96, ((250, 250, 255), (10, 10, 10))),
    (64, 64, ((255, 255, 255), (40, 10, 10))),
    (96, 64, None),
    (64, 64, ((245, 255, 245), (0, 30, 0))),
    (96, 96, ((255, 248, 248), (30, 0, 40))),
    (64, 64, ((255, 255, 250), (0, 0, 0))),
    (96, 64, ((250, 250, 250), (50, 30, 10))),
    (64, 96, ((255, 250, 245), (15, 15, 15))),
]


def write_digit_samples(graph_bytes, held_out):
    x_te, y_te, i_te = held_out
    IMAGES.mkdir(parents=True, exist_ok=True)
    for old in IMAGES.glob("*.jpg"):
        old.unlink()
    chosen = []
    # One sample per digit 0..9, the first in held-out order that the frozen
    # graph gets right, confidently, when fed the way the loader feeds it.
    for label, (w, h, tint) in zip(range(10), SAMPLE_STYLES):
        for k in np.flatnonzero(y_te == label):
            data = jpeg_bytes(render_digit(x_te[k], w, h, tint))
            probs = run_graph(graph_bytes, [loader_view(data)])[0][0]
            if int(np.argmax(probs)) == label and probs[label] >= 0.9:
                name = f"digit_{label}_idx{i_te[k]}.jpg"
                (IMAGES / name).write_bytes(data)
                chosen.append((name, label, float(probs[label])))
                break
        else:
            raise SystemExit(f"no confident held-out sample for digit {label}")
    with open(IMAGES / "labels.txt", "w", newline="\n") as f:
        for name, label, _ in chosen:
            f.write(f"{name} {label}\n")
    return chosen


# --------------------------------------------------------------------------
# Iris


def build_iris():
    iris = load_iris()
    x = iris.data.astype(np.float32)
    y = iris.target.astype(np.int32)
    x_tr, x_te, y_tr, y_te = train_test_split(
        x, y, test_size=TEST_FRACTION, stratify=y, random_state=SEED
    )
    mean = x_tr.mean(axis=0)
    std = x_tr.std(axis=0)
    rng = np.random.default_rng(SEED + 1)
    net = Dense([4, 16, 3], rng)
    z_tr = (x_tr - mean) / std
    z_te = (x_te - mean) / std
    train(net, z_tr, y_tr, epochs=300, batch=16, lr=3e-3, l2=1e-3, noise=0.0, rng=rng)
    acc_train = accuracy(net, z_tr, y_tr)
    acc_test = accuracy(net, z_te, y_te)

    mean_c = tf.constant(mean)
    std_c = tf.constant(std)

    @tf.function
    def serve(x):
        z = (x - mean_c) / std_c
        probs = tf.nn.softmax(net.logits(z))
        return tf.identity(probs, name="output")

    graph_def = freeze(serve, tf.TensorSpec([None, 4], tf.float32, name="input"))
    return graph_def, (x_te, y_te), iris.target_names, acc_train, acc_test


def write_iris_samples(held_out, class_names):
    x_te, y_te = held_out
    EXAMPLES.mkdir(parents=True, exist_ok=True)
    with open(EXAMPLES / "iris.csv", "w", newline="\n") as f:
        f.write("sepal_length,sepal_width,petal_length,petal_width\n")
        for row in x_te:
            f.write(",".join(f"{float(v):.1f}" for v in row) + "\n")
    with open(EXAMPLES / "iris_labels.txt", "w", newline="\n") as f:
        f.writelines(f"{int(label)}\n" for label in y_te)
    with open(EXAMPLES / "iris_classes.txt", "w", newline="\n") as f:
        f.writelines(f"{name}\n" for name in class_names)


# --------------------------------------------------------------------------
# SavedModel: a tiny TF2 module exported with tf.saved_model.save, so it has
# what Keras/TF2 exports have (variables restored from a checkpoint, calls
# through StatefulPartitionedCall, named signatures), in a few KB.

SAVED_MODEL = MODELS / "saved_model"
# The fixed input the tests feed, and whose outputs train.py prints.
SAVED_MODEL_X = np.array([[1.0, 2.0, 3.0], [-1.0, 0.5, 0.25]], np.float32)
SAVED_MODEL_SHIFT = np.int64(2)


class Affine(tf.Module):
    def __init__(self):
        super().__init__()
        self.w = tf.Variable(
            np.array([[0.5, -1.0], [0.25, 2.0], [-0.125, 0.75]], np.float32), name="w"
        )
        self.b = tf.Variable(np.array([0.1, -0.2], np.float32), name="b")

    @tf.function(
        input_signature=[
            tf.TensorSpec([None, 3], tf.float32, name="x"),
            tf.TensorSpec([], tf.int64, name="shift"),
        ]
    )
    def serve(self, x, shift):
        y = tf.matmul(x, self.w) + self.b + tf.cast(shift, tf.float32)
        return {"y": y, "norm": tf.reduce_sum(y * y, axis=1)}

    @tf.function(input_signature=[tf.TensorSpec([None, 3], tf.float32, name="x")])
    def double(self, x):
        # A bare tensor: TensorFlow names the signature's output "output_0".
        return 2.0 * tf.matmul(x, self.w)


def build_saved_model():
    module = Affine()
    if SAVED_MODEL.exists():
        shutil.rmtree(SAVED_MODEL)
    signatures = {
        "serving_default": module.serve.get_concrete_function(),
        "double": module.double.get_concrete_function(),
    }
    tf.saved_model.save(module, str(SAVED_MODEL), signatures=signatures)
    clear_fingerprint_uuid(SAVED_MODEL)
    # Re-read it the way a server would and record what it answers.
    loaded = tf.saved_model.load(str(SAVED_MODEL))
    out = loaded.signatures["serving_default"](
        x=tf.constant(SAVED_MODEL_X), shift=tf.constant(SAVED_MODEL_SHIFT)
    )
    doubled = loaded.signatures["double"](x=tf.constant(SAVED_MODEL_X))
    size = sum(f.stat().st_size for f in SAVED_MODEL.rglob("*") if f.is_file())
    print(f"saved_model: {size} bytes in {SAVED_MODEL.relative_to(ROOT)}/")
    print(f"  x = {SAVED_MODEL_X.tolist()}, shift = {int(SAVED_MODEL_SHIFT)}")
    for name, value in [("y", out["y"]), ("norm", out["norm"]), ("double", doubled["output_0"])]:
        print(f"  {name} = {[float(v) for v in np.ravel(value.numpy())]} shape {value.shape}")


# A TF1-style SavedModel with two tag sets, each with its own signature, so
# that a load's tags decide which MetaGraphDef (and signatures) it gets.
TAGGED_SAVED_MODEL = MODELS / "saved_model_tags"


def build_tagged_saved_model():
    if TAGGED_SAVED_MODEL.exists():
        shutil.rmtree(TAGGED_SAVED_MODEL)
    v1 = tf.compat.v1
    graph = tf.Graph()
    with graph.as_default():
        x = v1.placeholder(tf.float32, [None, 2], name="x")
        w = v1.get_variable("w", initializer=tf.constant([[1.0], [-1.0]]))
        y = tf.matmul(x, w, name="y")
        z = tf.multiply(y, 10.0, name="z")
        with v1.Session(graph=graph) as sess:
            sess.run(v1.global_variables_initializer())
            builder = v1.saved_model.Builder(str(TAGGED_SAVED_MODEL))
            predict = v1.saved_model.predict_signature_def
            builder.add_meta_graph_and_variables(
                sess, ["serve"], signature_def_map={"serving_default": predict({"x": x}, {"y": y})}
            )
            builder.add_meta_graph(
                ["serve", "gpu"], signature_def_map={"tenfold": predict({"x": x}, {"z": z})}
            )
            builder.save()
    size = sum(f.stat().st_size for f in TAGGED_SAVED_MODEL.rglob("*") if f.is_file())
    print(f"saved_model_tags: {size} bytes, tag sets [serve] and [serve, gpu]")


# The same affine map as a Keras model, saved both ways Keras models are:
# tf.saved_model.save, whose functions read other variables than its
# checkpoint restores, so that TensorFlow's session loader (the C API's, and
# Python's tf.compat.v1 loader) leaves them uninitialised; and model.export,
# which TensorFlow's session loader runs. y = x w + b, no shift.
KERAS_SAVED_MODELS = {"keras_save": MODELS / "keras_save", "keras_export": MODELS / "keras_export"}


def clear_fingerprint_uuid(directory):
    # The fingerprint carries a random UUID; without it every run writes the
    # same bytes (the rest of the fingerprint is hashes of the other files).
    from tensorflow.core.protobuf import fingerprint_pb2

    fingerprint = fingerprint_pb2.FingerprintDef()
    fingerprint.ParseFromString((directory / "fingerprint.pb").read_bytes())
    fingerprint.ClearField("uuid")
    (directory / "fingerprint.pb").write_bytes(fingerprint.SerializeToString(deterministic=True))


def build_keras_saved_models():
    import keras

    inputs = keras.Input((3,), name="x")
    dense = keras.layers.Dense(2, name="affine")
    model = keras.Model(inputs, dense(inputs), name="affine")
    dense.set_weights([Affine().w.numpy(), Affine().b.numpy()])
    for directory in KERAS_SAVED_MODELS.values():
        if directory.exists():
            shutil.rmtree(directory)
    tf.saved_model.save(model, str(KERAS_SAVED_MODELS["keras_save"]))
    model.export(str(KERAS_SAVED_MODELS["keras_export"]), verbose=False)
    for name, directory in KERAS_SAVED_MODELS.items():
        clear_fingerprint_uuid(directory)
        size = sum(f.stat().st_size for f in directory.rglob("*") if f.is_file())
        print(f"{name}: {size} bytes")
    print(f"  Keras: y = {model(SAVED_MODEL_X).numpy().tolist()}")
    # What TensorFlow's session loader makes of each, as the C API's does.
    for name, directory in KERAS_SAVED_MODELS.items():
        graph = tf.Graph()
        with graph.as_default(), tf.compat.v1.Session(graph=graph) as session, warnings.catch_warnings():
            tf.get_logger().setLevel("ERROR")
            meta_graph = tf.compat.v1.saved_model.loader.load(session, ["serve"], str(directory))
            signature = meta_graph.signature_def["serving_default"]
            [x] = signature.inputs.values()
            [y] = signature.outputs.values()
            try:
                value = session.run(y.name, {x.name: SAVED_MODEL_X}).tolist()
            except tf.errors.FailedPreconditionError as e:
                value = "fails: " + next(l for l in e.message.splitlines() if "variable" in l)[:60]
            print(f"  session loader, {name}: {value}")


def main():
    if sys.argv[1:] == ["saved_model"]:
        build_saved_model()
        build_tagged_saved_model()
        build_keras_saved_models()
        return

    print(f"TensorFlow {tf.__version__}, seed {SEED}")
    MODELS.mkdir(exist_ok=True)

    seed_everything()
    gd, held_out, acc_tr, acc_te = build_digits()
    digits_bytes = gd.SerializeToString(deterministic=True)
    (MODELS / "digits.pb").write_bytes(digits_bytes)
    print(f"digits: train acc {acc_tr:.4f}, held-out acc {acc_te:.4f} "
          f"({len(held_out[1])} held-out samples, before freezing)")
    print(f"digits.pb: {len(digits_bytes)} bytes, ops: {', '.join(op_types(gd))}")
    for name, label, p in write_digit_samples(digits_bytes, held_out):
        print(f"  sample {name}: label {label}, p={p:.4f}")

    seed_everything()
    gd, held_out, names, acc_tr, acc_te = build_iris()
    iris_bytes = gd.SerializeToString(deterministic=True)
    (MODELS / "iris.pb").write_bytes(iris_bytes)
    print(f"iris: train acc {acc_tr:.4f}, held-out acc {acc_te:.4f} "
          f"({len(held_out[1])} held-out rows, before freezing)")
    print(f"iris.pb: {len(iris_bytes)} bytes, ops: {', '.join(op_types(gd))}")
    write_iris_samples(held_out, names)

    build_saved_model()
    build_tagged_saved_model()
    build_keras_saved_models()
    print("now run: python models/check.py")


if __name__ == "__main__":
    main()
