defmodule Kelvastrom.OpLibrary do
  @moduledoc """
  Op libraries: shared objects that add operations, with their kernels, to
  the TensorFlow of the VM (TensorFlow's `TF_LoadLibrary`), such as the four
  of tensorflow-text that a text model with its tokenizer in the graph uses
  (`RegexSplitWithOffsets`, `CaseFoldUTF8`,
  `FastWordpieceTokenizeWithOffsets`, `TFText>RoundRobinTrim`).

  Load them before the models that need them: by `load/1`
  (`Kelvastrom.load_op_library/1`), or by naming them in the application's
  configuration, loaded when `:kelvastrom` starts, before any model:

      config :kelvastrom,
        op_libraries: [
          "/opt/models/ops/_regex_split_ops.so",
          # a path within an application's priv directory, as in a release
          {:my_app, "priv/ops/_normalize_ops.so"}
        ]

  A library that cannot be loaded stops the application's start, with
  `{:invalid_op_library, path, status, message}`.

  A graph or SavedModel that uses operations no library defined is refused
  by `Kelvastrom.Graph.load/1` and `Kelvastrom.SavedModel.load/2` before
  TensorFlow sees it, with every missing op named and, where it is known
  (`known/1`), the library that defines it: `{:missing_ops, path, [{op,
  library}]}`, `library` `nil` for an op this module does not know.

  A library must be built for the TensorFlow release the VM runs (2.22 for
  this build): it shares the VM's `libtensorflow_framework.so.2`, which the
  dynamic linker finds by name among the libraries already loaded, and its
  ops join the one registry that graphs, SavedModels and
  `Kelvastrom.Ops.call/3` use.
  """

  alias Kelvastrom.{Args, Runtime}

  # The op libraries of tensorflow-text 2.22 (the wheel's
  # tensorflow_text/python/ops/ and metrics/) and the ops each registers,
  # as loading them answers.
  @tensorflow_text %{
    "_boise_offset_converter.so" => ~w(TFText>OffsetsToBoiseTags TFText>BoiseTagsToOffsets),
    "_byte_splitter.so" => ~w(TFText>ByteSplitWithOffsets TFText>ByteSplitByOffsets),
    "_constrained_sequence_op.so" => ~w(ConstrainedSequence),
    "_fast_bert_normalizer.so" => ~w(FastBertNormalize),
    "_fast_sentencepiece_tokenizer.so" => ~w(TFText>FastSentencepieceTokenize TFText>FastSentencepieceDetokenize),
    "_fast_wordpiece_tokenizer.so" => ~w(FastWordpieceTokenizeWithOffsets TFText>FastWordpieceDetokenize),
    "_mst_ops.so" => ~w(MaxSpanningTree),
    "_ngrams_op.so" => ~w(TFText>NgramsStringJoin),
    "_normalize_ops.so" => ~w(CaseFoldUTF8 NormalizeUTF8 NormalizeUTF8WithOffsetsMap FindSourceOffsets),
    "_phrase_tokenizer.so" => ~w(PhraseTokenize TFText>PhraseDetokenize),
    "_regex_split_ops.so" => ~w(RegexSplitWithOffsets),
    "_sentence_breaking_ops.so" => ~w(SentenceFragments),
    "_sentencepiece_tokenizer.so" => ~w(SentencepieceOp SentencepieceTokenizeOp SentencepieceTokenizeWithOffsetsOp SentencepieceDetokenizeOp SentencepieceVocabSizeOp SentencepieceIdToStringOp SentencepieceStringToIdOp),
    "_split_merge_from_logits_tokenizer.so" => ~w(TokenizerFromLogits),
    "_split_merge_tokenizer.so" => ~w(SplitMergeTokenizeWithOffsets),
    "_state_based_sentence_breaker_op.so" => ~w(SentenceFragmentsV2),
    "_text_similarity_metric_ops.so" => ~w(RougeL),
    "_trimmer_ops.so" => ~w(TFText>RoundRobinGenerateMasks TFText>RoundRobinTrim),
    "_unicode_script_tokenizer.so" => ~w(UnicodeScriptTokenizeWithOffsets),
    "_utf8_binarize_op.so" => ~w(TFText>Utf8Binarize),
    "_whitespace_tokenizer.so" => ~w(WhitespaceTokenizeWithOffsets),
    "_whitespace_tokenizer_v2.so" => ~w(TFText>WhitespaceTokenizeWithOffsetsV2),
    "_wordpiece_tokenizer.so" => ~w(WordpieceTokenizeWithOffsets)
  }

  @known (for {file, ops} <- @tensorflow_text, op <- ops, into: %{} do
            {op, {"tensorflow-text", file}}
          end)

  @doc """
  Loads the op library at `path` into the VM's TensorFlow, on a dirty
  scheduler, and answers the names of the ops it defines. Loading a
  library again is fine: TensorFlow loads it once, and the answer is the
  same.

      iex> Kelvastrom.OpLibrary.load("models/absent.so")
      {:error, {:file_error, "models/absent.so", :enoent}}
  """
  @spec load(Path.t() | {atom(), Path.t()}) :: {:ok, [String.t()]} | {:error, Kelvastrom.Error.reason()}
  def load({app, path}) when is_atom(app) do
    case :code.lib_dir(app) do
      {:error, :bad_name} -> Args.invalid(:path, "an application's file, got no application #{inspect(app)}")
      dir -> load(Path.join(List.to_string(dir), path))
    end
  end

  def load(path) do
    with {:ok, path} <- Args.file_path(path, :path, :any) do
      # dlopen searches the library path for a name without a slash.
      case Runtime.op_library_load(Path.expand(path)) do
        {:ok, ops} -> {:ok, ops}
        {:error, {status, message}} -> {:error, {:invalid_op_library, path, status, message}}
      end
    end
  end

  @doc "Like `load/1`, but returns the op names and raises `Kelvastrom.Error` on failure."
  @spec load!(Path.t() | {atom(), Path.t()}) :: [String.t()]
  def load!(path), do: Args.bang!(load(path))

  @doc """
  Loads each library of `config :kelvastrom, op_libraries: [...]`, in its
  order: `:ok`, or the first failure. The application's start calls it.
  """
  @spec load_configured() :: :ok | {:error, Kelvastrom.Error.reason()}
  def load_configured do
    case Application.get_env(:kelvastrom, :op_libraries, []) do
      paths when is_list(paths) ->
        Enum.reduce_while(paths, :ok, fn path, :ok ->
          case load(path) do
            {:ok, _ops} -> {:cont, :ok}
            error -> {:halt, error}
          end
        end)

      other ->
        Args.invalid(:op_libraries, "a list of op library paths, got #{Args.short(other)}")
    end
  end

  @doc """
  The package and the library file known to define the op `op`, or `nil`.

      iex> Kelvastrom.OpLibrary.known("RegexSplitWithOffsets")
      {"tensorflow-text", "_regex_split_ops.so"}
      iex> Kelvastrom.OpLibrary.known("TFText>RoundRobinTrim")
      {"tensorflow-text", "_trimmer_ops.so"}
      iex> Kelvastrom.OpLibrary.known("MatMul")
      nil
  """
  @spec known(String.t()) :: {String.t(), String.t()} | nil
  def known(op), do: Map.get(@known, op)

  @doc false
  # tensorflow-text's libraries by file name, with their ops.
  def tensorflow_text_libraries, do: @tensorflow_text

  @doc false
  # The reason for a graph at `path` whose `ops` nobody defined.
  def missing(path, ops) do
    {:missing_ops, path, Enum.map(ops, fn op -> {op, with({package, _} <- known(op), do: package)} end)}
  end
end
