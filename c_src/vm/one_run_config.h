// The session configuration of run_session, apart from the VM so that the
// native benchmarks make their sessions the same way.
#pragma once

#include <cstddef>

namespace kelvastrom {

// A session that runs once is not worth TensorFlow's graph optimizer
// (grappler): rewriting the graph took most of a call, more than it could
// save in the one run (docs/operations.md, "Start-up", has the figures). A
// kept Kelvastrom.Session still has it.
// ConfigProto {graph_options {rewrite_options {disable_meta_optimizer: true}}}
inline constexpr unsigned char kOneRunConfig[] = {0x52, 0x05, 0x52, 0x03, 0x98, 0x01, 0x01};
inline constexpr size_t kOneRunConfigSize = sizeof kOneRunConfig;

}  // namespace kelvastrom
