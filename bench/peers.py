"""The Python side of the benchmarks (bench/harness.exs starts it).

    peers.py serve          answer timing requests on stdin (one per line)
    peers.py once KIND MIN_REPS BUDGET_MS key=value ...
                            prepare one peer, time it as `run` does, print
                            the times: the peer in a process of its own
    peers.py gen-csv PATH ROWS COLS SEED
    peers.py gen-jpeg PATH WIDTH HEIGHT SEED
    peers.py gen-models DIR  frozen MobileNetV2 and LSTM graphs (gen_models)
    peers.py chart TSV PNG

`serve` speaks a line protocol with the Elixir harness, whose sides take
turns with these:

    prepare ID KIND key=value ...   build peer ID (inputs loaded, not timed)
    run ID MIN_REPS BUDGET_MS [WARM] one warm-up call (unless WARM is 0), then
                                    at least MIN_REPS timed calls and until
                                    BUDGET_MS is spent
    threads ID THREADS REPS         calls per second of THREADS threads
                                    making REPS calls each
    breakdown ID REPS               session cost parts of a TensorFlow peer
    versions                        the peers' versions
    quit

Each answer is one line: "ok ..." (times in microseconds) or "err MESSAGE".
Every timing is taken in this process with time.perf_counter around the
call itself, as the harness does with the VM's monotonic clock on its side. The harness
starts a new `serve` process for every task: how fast an allocation-heavy
call runs depends on what the process did before (glibc's heap thresholds,
whether NumPy's arrays still get huge pages), so no task inherits another's.
"""

import os
import shlex
import subprocess
import sys
import time
import traceback

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np

MAX_REPS = 2000
_tf = None


def tf():
    global _tf
    if _tf is None:
        import tensorflow

        _tf = tensorflow
    return _tf


# ---- inputs shared with the Elixir side --------------------------------------


def matrix_values(nrows, ncols):
    """The values the harness puts in its n x n matrices (same formula)."""
    i = np.arange(nrows, dtype=np.int64)[:, None]
    j = np.arange(ncols, dtype=np.int64)[None, :]
    return ((i * ncols + j) % 997).astype(np.float64) / 8.0


def load_feed(args):
    """The input tensor: a file of its bytes, of args' dtype and shape."""
    shape = [int(d) for d in args["shape"].split(",") if d]
    return np.fromfile(args["input"], dtype=args.get("dtype", "float32")).reshape(shape)


def import_graph(path):
    t = tf()
    graph_def = t.compat.v1.GraphDef()
    with open(path, "rb") as f:
        graph_def.ParseFromString(f.read())
    graph = t.Graph()
    with graph.as_default():
        t.compat.v1.import_graph_def(graph_def, name="")
    return graph


# ---- peers -------------------------------------------------------------------


def peer_tf_new_session(args):
    graph = import_graph(args["graph"])
    feed = load_feed(args)
    fetch, feed_name = args["output"] + ":0", args["input_op"] + ":0"
    Session = tf().compat.v1.Session

    def call():
        with Session(graph=graph) as sess:
            return sess.run(fetch, {feed_name: feed})

    call.graph, call.feed, call.names = graph, feed, (fetch, feed_name)
    return call


def peer_tf_persistent(args):
    graph = import_graph(args["graph"])
    feed = load_feed(args)
    fetch, feed_name = args["output"] + ":0", args["input_op"] + ":0"
    sess = tf().compat.v1.Session(graph=graph)

    def call():
        return sess.run(fetch, {feed_name: feed})

    call.keep = sess
    return call


def peer_np_loadtxt(args):
    path, delim = args["path"], args.get("delimiter", ",")
    return lambda: np.loadtxt(path, delimiter=delim, dtype=np.float64)


def peer_pd_read_csv(args):
    import pandas as pd

    path, delim = args["path"], args.get("delimiter", ",")
    # The C engine, no header, every column float64: a matrix like ours.
    return lambda: pd.read_csv(path, sep=delim, header=None, engine="c",
                               dtype=np.float64).to_numpy()


def peer_pd_read_csv_one_core(args):
    # pandas' C engine parses on several threads (about five cores' time for
    # one 100 MB file here). The peer of our reader on one thread runs it
    # with the whole process pinned to one core before pandas starts any
    # thread, as `taskset -c` would: pandas then sizes its threads for one
    # core. The process is this task's alone, so its other peers run pinned
    # too: the task has no other.
    threads = os.listdir("/proc/self/task")
    core = {min(os.sched_getaffinity(0))}
    for tid in threads:
        os.sched_setaffinity(int(tid), core)
    return peer_pd_read_csv(args)


def peer_pl_read_csv(args):
    import polars as pl

    path, delim = args["path"], args.get("delimiter", ",")
    # Default threads; every column is read as float64, the array is 2-D.
    return lambda: pl.read_csv(path, has_header=False, separator=delim).to_numpy().astype(
        np.float64, copy=False)


def peer_pil_decode(args):
    from PIL import Image

    paths = args["paths"].split(",")
    held = [None]

    def call():
        out = None
        for p in paths:
            with Image.open(p) as im:
                out = np.asarray(im)
        # Held until the next call has made its own, as a loop over images
        # holds its last one. Dropped at once, its memory is the top of the
        # heap, which glibc hands back to the kernel; the next decode then
        # faults every page of it in again, and Pillow takes twice as long.
        held[0] = out
        return out

    return call


def peer_pil_draft_resize(args):
    """Pillow's reduced decode (draft: libjpeg's DCT scaling, the largest
    reduction that still covers the size) and a bilinear resize."""
    from PIL import Image

    path, size = args["path"], (int(args["width"]), int(args["height"]))
    held = [None]

    def call():
        with Image.open(path) as im:
            im.draft("RGB", size)
            held[0] = np.asarray(im.resize(size, Image.BILINEAR))
        return held[0]

    return call


def peer_djpeg(args):
    paths = args["paths"].split(",")

    def call():
        for p in paths:
            subprocess.run(["djpeg", "-outfile", os.devnull, p], check=True)

    return call


def peer_spawn(args):
    return lambda: subprocess.run(["true"], check=True)


def peer_np_add(args):
    n = int(args["n"])
    a = matrix_values(n, n)
    b = matrix_values(n, n) * 0.5
    return lambda: a + b


def peer_np_scale(args):
    n = int(args["n"])
    a = matrix_values(n, n)
    s = float(args.get("scalar", "2.5"))
    return lambda: a * s


def peer_np_chain(args):
    n, steps = int(args["n"]), int(args["steps"])
    a = matrix_values(n, n)
    b = matrix_values(n, n) * 0.5

    def call():
        m = a
        for _ in range(steps):
            m = m + b
        return m

    return call


def peer_np_array(args):
    n = int(args["n"])
    lists = matrix_values(n, n).tolist()
    return lambda: np.array(lists, dtype=np.float64)


def peer_np_tolist(args):
    n = int(args["n"])
    a = matrix_values(n, n)
    return lambda: a.tolist()


PEERS = {name[len("peer_"):]: fn for name, fn in globals().items() if name.startswith("peer_")}


# ---- timing ------------------------------------------------------------------


def time_calls(call, min_reps, budget_s, warm=True):
    if warm:
        call()  # warm-up, not counted
    times = []
    start = time.perf_counter()
    while len(times) < MAX_REPS and (len(times) < min_reps or time.perf_counter() - start < budget_s):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return times


def threads(call, nthreads, reps):
    """Calls per second of NTHREADS threads making REPS calls each."""
    import threading

    call()
    workers = [threading.Thread(target=lambda: [call() for _ in range(reps)]) for _ in range(nthreads)]
    t0 = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return nthreads * reps / (time.perf_counter() - t0)


def breakdown(call, reps):
    """Median microseconds of the parts of one new-session call."""
    graph, feed = call.graph, call.feed
    fetch, feed_name = call.names
    Session = tf().compat.v1.Session
    parts = {"create": [], "first_run": [], "next_run": [], "close": []}
    for _ in range(reps):
        t0 = time.perf_counter()
        sess = Session(graph=graph)
        t1 = time.perf_counter()
        sess.run(fetch, {feed_name: feed})
        t2 = time.perf_counter()
        sess.run(fetch, {feed_name: feed})
        t3 = time.perf_counter()
        sess.close()
        t4 = time.perf_counter()
        for k, v in zip(parts, (t1 - t0, t2 - t1, t3 - t2, t4 - t3)):
            parts[k].append(v)
    return {k: float(np.median(v)) * 1e6 for k, v in parts.items()}


def serve():
    peers = {}
    out = sys.stdout
    for line in sys.stdin:
        words = shlex.split(line)
        if not words:
            continue
        try:
            cmd = words[0]
            if cmd == "quit":
                break
            elif cmd == "prepare":
                pid, kind = words[1], words[2]
                args = dict(w.split("=", 1) for w in words[3:])
                peers[pid] = PEERS[kind](args)
                reply = "ok"
            elif cmd == "run":
                warm = len(words) < 5 or words[4] != "0"
                times = time_calls(peers[words[1]], int(words[2]), int(words[3]) / 1000.0, warm)
                reply = "ok " + " ".join(f"{t * 1e6:.3f}" for t in times)
            elif cmd == "versions":
                import pandas, PIL, polars, threadpoolctl

                blas = [f"{i['internal_api']} {i['version']}, kernel {i.get('architecture')}"
                        for i in threadpoolctl.threadpool_info() if i["user_api"] == "blas"]
                reply = (f"ok Python {sys.version.split()[0]}, TensorFlow {tf().__version__}, "
                         f"NumPy {np.__version__} ({'; '.join(blas) or 'no BLAS'}), "
                         f"pandas {pandas.__version__}, Polars {polars.__version__}, "
                         f"Pillow {PIL.__version__}")
            elif cmd == "threads":
                reply = "ok %.1f" % threads(peers[words[1]], int(words[2]), int(words[3]))
            elif cmd == "breakdown":
                parts = breakdown(peers[words[1]], int(words[2]))
                reply = "ok " + " ".join(f"{k}={v:.3f}" for k, v in parts.items())
            else:
                reply = f"err unknown command {cmd}"
        except Exception as e:  # reported to the harness, which goes on
            traceback.print_exc(file=sys.stderr)
            reply = "err " + (f"{type(e).__name__}: {e}".replace("\n", " "))[:500]
        out.write(reply + "\n")
        out.flush()


# ---- generated inputs --------------------------------------------------------


def gen_csv(path, rows, cols, seed):
    """A numeric CSV: ROWS lines of COLS comma-separated decimals."""
    rng = np.random.default_rng(seed)
    tmp = path + ".part"
    with open(tmp, "w") as f:
        chunk = 20000
        for start in range(0, rows, chunk):
            n = min(chunk, rows - start)
            block = rng.uniform(-1000.0, 1000.0, size=(n, cols))
            np.savetxt(f, block, fmt="%.6f", delimiter=",")
    os.replace(tmp, path)


def gen_jpeg(path, width, height, seed):
    """A photo-like colour JPEG: smooth gradients, shapes and grain."""
    from PIL import Image, ImageDraw

    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    r = 128 + 100 * np.sin(x / 97.0) * np.cos(y / 131.0)
    g = 128 + 100 * np.sin((x + y) / 173.0)
    b = 128 + 100 * np.cos(np.hypot(x - width / 2, y - height / 2) / 59.0)
    img = np.stack([r, g, b], axis=2) + rng.normal(0, 12, size=(height, width, 3))
    im = Image.fromarray(np.clip(img, 0, 255).astype(np.uint8), "RGB")
    draw = ImageDraw.Draw(im)
    for _ in range(60):
        x0, y0 = int(rng.integers(0, width)), int(rng.integers(0, height))
        x1, y1 = x0 + int(rng.integers(20, 400)), y0 + int(rng.integers(20, 300))
        colour = tuple(int(c) for c in rng.integers(0, 256, size=3))
        (draw.ellipse if rng.random() < 0.5 else draw.rectangle)([x0, y0, x1, y1], fill=colour)
    im.save(path, "JPEG", quality=90)


def gen_models(out):
    """Frozen graphs of the kinds of model users run, with random weights
    (the time of a run does not depend on them; nothing is downloaded).
    Each feeds "input" and fetches "output":

      mobilenet_v2.pb  Keras' MobileNetV2, input [None, 224, 224, 3] float32,
                       output [None, 1000] probabilities
      lstm.pb          two LSTM layers of 256 units over 50 steps of 64
                       features, then a dense layer: input [None, 50, 64]
                       float32, output [None, 10]; the loops are TensorFlow
                       while loops (Enter/Exit/NextIteration once frozen)
    """
    import keras
    from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2

    t = tf()

    def freeze(model, shape):
        spec = t.TensorSpec(shape, t.float32, name="input")
        fn = t.function(lambda x: t.identity(model(x, training=False), name="output"))
        frozen = convert_variables_to_constants_v2(fn.get_concrete_function(spec))
        graph_def = t.compat.v1.graph_util.extract_sub_graph(frozen.graph.as_graph_def(), ["output"])
        for node in graph_def.node:
            node.ClearField("device")
        return graph_def.SerializeToString()

    def mobilenet_v2():
        keras.utils.set_random_seed(1)
        return freeze(keras.applications.MobileNetV2(weights=None, input_shape=(224, 224, 3)),
                      [None, 224, 224, 3])

    def lstm():
        keras.utils.set_random_seed(2)
        model = keras.Sequential([keras.Input((50, 64)), keras.layers.LSTM(256, return_sequences=True),
                                  keras.layers.LSTM(256), keras.layers.Dense(10)])
        return freeze(model, [None, 50, 64])

    os.makedirs(out, exist_ok=True)
    for name, build in [("mobilenet_v2", mobilenet_v2), ("lstm", lstm)]:
        path = os.path.join(out, name + ".pb")
        if not os.path.exists(path):
            with open(path + ".part", "wb") as f:
                f.write(build())
            os.replace(path + ".part", path)


def chart(tsv, png):
    """Bar chart of the ratios (ours / peer; below 1 means we are faster)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    rows = []
    with open(tsv) as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            rows.append(dict(zip(header, line.rstrip("\n").split("\t"))))
    import textwrap

    labels = [textwrap.fill(r["task"], 46) + f"\nvs {r['peer']}" for r in rows]
    ratios = np.array([float(r["ratio"]) for r in rows])
    lo = np.array([float(r["ratio_lo"]) for r in rows])
    hi = np.array([float(r["ratio_hi"]) for r in rows])
    colours = {"met": "#2e7d32", "missed": "#c62828", "none": "#757575"}
    fig, ax = plt.subplots(figsize=(10, 0.48 * len(rows) + 1.6))
    ypos = np.arange(len(rows))[::-1]
    ax.barh(ypos, ratios, color=[colours.get(r["aim_met"], "#757575") for r in rows],
            xerr=[np.maximum(ratios - lo, 0), np.maximum(hi - ratios, 0)], capsize=3)
    ax.set_xscale("log")
    # Bars grow from the left edge: keep a decade on either side of 1 in view.
    left = min(0.1, float(np.min(np.minimum(lo, ratios))) / 2)
    right = max(10.0, float(np.max(np.maximum(hi, ratios))) * 2)
    ax.set_xlim(left, right)
    ax.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:g}"))
    ax.axvline(1.0, color="black", linewidth=1)
    ax.set_yticks(ypos)
    ax.set_yticklabels(labels, fontsize=7)
    ax.set_xlabel("time ratio, Kelvastrom / Python peer (log scale; < 1: Kelvastrom faster)")
    ax.set_title("Kelvastrom vs Python peers: medians, whiskers = per-round range\n"
                 "green: aim met, red: aim missed, grey: no aim (reported)", fontsize=9)
    for y, v, h in zip(ypos, ratios, hi):
        ax.text(max(v, h) * 1.04, y, f"{v:.2f}", va="center", fontsize=7)
    fig.tight_layout()
    fig.savefig(png, dpi=110)


def once(kind, min_reps, budget_ms, words):
    call = PEERS[kind](dict(w.split("=", 1) for w in words))
    times = time_calls(call, int(min_reps), int(budget_ms) / 1000.0)
    print(" ".join(f"{t * 1e6:.3f}" for t in times))


def main(argv):
    if len(argv) >= 1 and argv[0] == "serve":
        serve()
    elif len(argv) >= 4 and argv[0] == "once":
        once(argv[1], argv[2], argv[3], argv[4:])
    elif len(argv) == 5 and argv[0] == "gen-csv":
        gen_csv(argv[1], int(argv[2]), int(argv[3]), int(argv[4]))
    elif len(argv) == 5 and argv[0] == "gen-jpeg":
        gen_jpeg(argv[1], int(argv[2]), int(argv[3]), int(argv[4]))
    elif len(argv) == 2 and argv[0] == "gen-models":
        gen_models(argv[1])
    elif len(argv) == 3 and argv[0] == "chart":
        chart(argv[1], argv[2])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
