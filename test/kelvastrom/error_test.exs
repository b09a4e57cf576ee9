defmodule Kelvastrom.ErrorTest do
  use ExUnit.Case, async: true

  alias Kelvastrom.Error

  doctest Kelvastrom.Error

  describe "message/1" do
    test "every reason has a message that carries its details" do
      for {reason, fragments} <- [
            {{:invalid_argument, :rows, "a list"}, ["rows", "expected a list"]},
            {{:wrong_extension, "a.png", [".jpg", ".jpeg"]}, ["a.png", ".jpg or .jpeg"]},
            {{:file_error, "a.pb", :eacces}, ["a.pb", "permission denied"]},
            {{:invalid_graph, "a.pb", :invalid_argument}, ["a.pb", "invalid_argument"]},
            {{:invalid_csv, "a.csv"}, ["a.csv", "more fields"]},
            {{:unknown_image_format, "GIF"}, [~s("GIF"), "PNG"]},
            {{:invalid_image, :png, "Invalid PNG header"}, ["png", "Invalid PNG header"]},
            {{:too_many_pixels, 12, 10}, ["12", "10", ":max_pixels"]},
            {{:op_failed, "MatMul", :invalid_argument, "size"}, ["MatMul", "invalid_argument", "size"]},
            {{:unknown_operation, "x"}, [~s("x"), "Kelvastrom.Graph.operations/1"]},
            {{:bad_output_index, "input:1", 1}, [~s("input:1"), "it has 1"]},
            {{:run_failed, :invalid_argument, "You must feed"}, ["invalid_argument", "You must feed"]},
            {:closed_session, ["closed"]},
            {{:tensorflow_error, :internal, "no memory"}, ["internal", "no memory"]},
            {{:non_finite_output, "out"}, [~s("out"), "NaN"]},
            {{:unsupported_output, "out", :bool}, [~s("out"), "bool"]},
            {{:shape_mismatch, {1, 2}, {2, 1}}, ["{1, 2}", "{2, 1}"]},
            {{:out_of_range, {3, 0}, {2, 2}}, ["{3, 0}", "{2, 2}"]},
            {:non_finite_value, ["NaN"]},
            {{:tensorflow_error, :internal}, ["internal"]},
            {{:feed_dtype_mismatch, "x", :int64, :float32}, [~s("x"), "takes float32", "got int64"]},
            {{:missing_ops, "m", [{"CaseFoldUTF8", "tensorflow-text"}, {"Nope", nil}]},
             ["m", "CaseFoldUTF8", "tensorflow-text", "Nope", "Kelvastrom.load_op_library/1"]},
            {{:invalid_op_library, "a.so", :not_found, "cannot open"}, ["a.so", "not_found", "cannot open"]},
            {{:something, :else}, ["{:something, :else}"]}
          ] do
        message = Error.message(reason)
        assert message == Exception.message(%Error{reason: reason})

        for fragment <- fragments,
            do: assert(message =~ fragment, "#{inspect(reason)}: #{message}")
      end
    end
  end
end
