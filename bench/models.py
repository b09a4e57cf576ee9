"""Frozen graphs of the kinds of model users run, for the benchmarks.

    models.py DIR    writes DIR/mobilenet_v2.pb (convolutional) and
                     DIR/lstm.pb (recurrent), unless they are there

Both have random weights (nothing is downloaded): the time of a run does not
depend on them. Each feeds "input" and fetches "output", like the dense
graphs of the test tool:

  mobilenet_v2.pb  Keras' MobileNetV2, input [None, 224, 224, 3] float32,
                   output [None, 1000] probabilities
  lstm.pb          two LSTM layers of 256 units over 50 steps of 64
                   features, then a dense layer: input [None, 50, 64]
                   float32, output [None, 10]; the loops are TensorFlow
                   while loops (Enter/Exit/NextIteration once frozen)
"""

import os
import sys

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import keras
import tensorflow as tf
from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2


def freeze(model, spec):
    fn = tf.function(lambda x: tf.identity(model(x, training=False), name="output"))
    frozen = convert_variables_to_constants_v2(fn.get_concrete_function(spec))
    graph_def = frozen.graph.as_graph_def()
    graph_def = tf.compat.v1.graph_util.extract_sub_graph(graph_def, ["output"])
    for node in graph_def.node:
        node.ClearField("device")
    return graph_def.SerializeToString()


def mobilenet_v2():
    keras.utils.set_random_seed(1)
    model = keras.applications.MobileNetV2(weights=None, input_shape=(224, 224, 3))
    return freeze(model, tf.TensorSpec([None, 224, 224, 3], tf.float32, name="input"))


def lstm():
    keras.utils.set_random_seed(2)
    model = keras.Sequential([
        keras.Input((50, 64)),
        keras.layers.LSTM(256, return_sequences=True),
        keras.layers.LSTM(256),
        keras.layers.Dense(10),
    ])
    return freeze(model, tf.TensorSpec([None, 50, 64], tf.float32, name="input"))


def main(out):
    os.makedirs(out, exist_ok=True)
    for name, build in [("mobilenet_v2", mobilenet_v2), ("lstm", lstm)]:
        path = os.path.join(out, name + ".pb")
        if os.path.exists(path):
            continue
        data = build()
        with open(path + ".part", "wb") as f:
            f.write(data)
        os.replace(path + ".part", path)
        print(f"wrote {path} ({len(data)} bytes)")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
