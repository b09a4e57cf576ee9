// Names of the atoms through which TensorFlow status codes and data types
// reach Elixir. Plain functions over the numeric values, so that they can be
// checked for every value without a VM.
#pragma once

namespace kelvastrom {

// The atom of a failed status code: the enumerator's name without "TF_", in
// lower case. TF_OK (0) and everything outside 1..16 have no atom of their own.
inline const char* status_code_name(unsigned code) {
  static const char* const names[] = {
      "unlisted_code",     "cancelled",        "unknown",
      "invalid_argument",  "deadline_exceeded", "not_found",
      "already_exists",    "permission_denied", "resource_exhausted",
      "failed_precondition", "aborted",        "out_of_range",
      "unimplemented",     "internal",         "unavailable",
      "data_loss",         "unauthenticated",
  };
  return code < sizeof(names) / sizeof(names[0]) ? names[code] : "unlisted_code";
}

// The atom of a data type: the enumerator's name in lower case, for the
// values 1..21. TF_UINT32 (22), TF_UINT64 (23) and anything else are unlisted.
inline const char* datatype_name(unsigned type) {
  static const char* const names[] = {
      "unlisted_datatype", "tf_float",   "tf_double",     "tf_int32",
      "tf_uint8",          "tf_int16",   "tf_int8",       "tf_string",
      "tf_complex64",      "tf_int64",   "tf_bool",       "tf_qint8",
      "tf_quint8",         "tf_qint32",  "tf_bfloat16",   "tf_qint16",
      "tf_quint16",        "tf_uint16",  "tf_complex128", "tf_half",
      "tf_resource",       "tf_variant",
  };
  return type < sizeof(names) / sizeof(names[0]) ? names[type] : "unlisted_datatype";
}

}  // namespace kelvastrom
