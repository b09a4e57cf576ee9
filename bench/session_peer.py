"""Python's persistent TensorFlow session, the peer of bench/session_live_bench.exs.

    session_peer.py serve                 answer requests on stdin, one per line
    session_peer.py once GRAPH IN OUT DTYPE DIMS INPUT REPS THREADS PER_THREAD
                                          the same timings in a plain fresh process

Requests (each answered with one line, "ok ..." or "err MESSAGE"):

    load ID GRAPH IN OUT DTYPE DIMS INPUT   a graph, a session on it, the input (not timed)
    time ID REPS                            one warm-up run, then REPS timed runs:
                                            "ok MEDIAN_US"
    threads ID THREADS REPS                 THREADS threads on the one session, REPS
                                            runs each: "ok CALLS_PER_S"
    quit

DTYPE is a NumPy dtype name, DIMS comma-separated, INPUT a file of the
input's raw bytes. Every timing is taken here with time.perf_counter
around sess.run, which returns the output as a NumPy array.
"""

import os
import sys
import threading
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np
import tensorflow as tf

peers = {}


def load(graph_path, input_op, output_op, dtype, dims, input_path):
    graph_def = tf.compat.v1.GraphDef()
    with open(graph_path, "rb") as f:
        graph_def.ParseFromString(f.read())
    graph = tf.Graph()
    with graph.as_default():
        tf.compat.v1.import_graph_def(graph_def, name="")
    shape = [int(d) for d in dims.split(",")] if dims else []
    feed = np.fromfile(input_path, dtype=dtype).reshape(shape)
    sess = tf.compat.v1.Session(graph=graph)
    fetch, feed_name = output_op + ":0", input_op + ":0"

    def call():
        return sess.run(fetch, {feed_name: feed})

    call.sess = sess
    return call


def time_runs(call, reps):
    call()
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    times.sort()
    return times[len(times) // 2] * 1e6


def threads_throughput(call, nthreads, reps):
    call()

    def work():
        for _ in range(reps):
            call()

    threads = [threading.Thread(target=work) for _ in range(nthreads)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return nthreads * reps / (time.perf_counter() - t0)


def serve():
    for line in sys.stdin:
        words = line.split()
        try:
            if not words:
                continue
            if words[0] == "quit":
                break
            if words[0] == "load":
                peers[words[1]] = load(*words[2:8])
                answer = "ok"
            elif words[0] == "time":
                answer = "ok %.1f" % time_runs(peers[words[1]], int(words[2]))
            elif words[0] == "threads":
                answer = "ok %.1f" % threads_throughput(peers[words[1]], int(words[2]), int(words[3]))
            else:
                answer = "err unknown request " + words[0]
        except Exception as e:  # the harness reports it
            answer = "err " + repr(e).replace("\n", " ")
        print(answer, flush=True)


def once(args):
    call = load(*args[:6])
    reps, nthreads, per_thread = int(args[6]), int(args[7]), int(args[8])
    print("run_us %.1f" % time_runs(call, reps))
    print("threads_calls_per_s %.1f" % threads_throughput(call, nthreads, per_thread))


if __name__ == "__main__":
    if sys.argv[1:2] == ["serve"]:
        serve()
    elif sys.argv[1:2] == ["once"]:
        once(sys.argv[2:])
    else:
        sys.exit(__doc__)
