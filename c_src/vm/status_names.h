// The names of TensorFlow's status codes as the library's atoms: the
// enumerator's name without "TF_", in lower case. A plain table over the
// numeric values, so that it can be checked for every value without a VM.
#pragma once

namespace kelvastrom {

constexpr const char* kStatusCodeNames[] = {
    "unlisted_code",       "cancelled", "unknown",      "invalid_argument", "deadline_exceeded",
    "not_found",           "already_exists", "permission_denied", "resource_exhausted",
    "failed_precondition", "aborted",   "out_of_range", "unimplemented",    "internal",
    "unavailable",         "data_loss", "unauthenticated",
};
constexpr unsigned kStatusCodeCount = sizeof(kStatusCodeNames) / sizeof(kStatusCodeNames[0]);

// TF_OK (0) and everything outside 1..16 have no atom of their own.
inline const char* status_code_name(unsigned code) {
  return code < kStatusCodeCount ? kStatusCodeNames[code] : kStatusCodeNames[0];
}

}  // namespace kelvastrom
