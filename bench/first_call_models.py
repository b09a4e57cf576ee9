"""Writes the models bench/first_call_bench.exs times, into the folder given:

  mobilenet_v2.pb          Keras' MobileNetV2 (random weights, seeded: the
                           timing does not depend on them) frozen to a
                           GraphDef: input `input` float32 [1, 224, 224, 3],
                           output `output` float32 [1, 1000]
  mobilenet_v2_export/     the same model as model.export writes it

Nothing is downloaded besides the packages (weights=None).
"""

import os
import sys
from pathlib import Path

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import keras
import tensorflow as tf
from tensorflow.python.framework.convert_to_constants import convert_variables_to_constants_v2

out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
keras.utils.set_random_seed(1234)
model = keras.applications.MobileNetV2(weights=None)


@tf.function(input_signature=[tf.TensorSpec([1, 224, 224, 3], tf.float32, name="input")])
def serve(x):
    return tf.identity(model(x, training=False), name="output")


frozen = convert_variables_to_constants_v2(serve.get_concrete_function())
graph_def = frozen.graph.as_graph_def()
graph_def = tf.compat.v1.graph_util.extract_sub_graph(graph_def, ["output"])
(out / "mobilenet_v2.pb").write_bytes(graph_def.SerializeToString(deterministic=True))
model.export(str(out / "mobilenet_v2_export"), verbose=False)
print(f"mobilenet_v2.pb: {(out / 'mobilenet_v2.pb').stat().st_size} bytes, {len(graph_def.node)} nodes")
