/*
 * Classifies TensorFlow op types by exact name against one fixed table. The test for waits that
 * ignore cancellation combines that lookup with a few names of its own, and the scan of a
 * serialized function applies the lookup to each node's op, reading the bytes in place. No state
 * is kept between calls.
 */
#include "formats/waiting_ops.h"

#include <cstring>

#include "formats/protobuf_wire.h"

namespace kelvastrom {

namespace {

// Sorted, for the binary search.
const char* const kWaitingOps[] = {
    "AccumulatorTakeGradient",
    "BarrierTakeMany",
    "Batch",
    "BatchFunction",
    "CollectiveAllToAllV2",
    "CollectiveAllToAllV3",
    "CollectiveBcastRecv",
    "CollectiveBcastRecvV2",
    "CollectiveBcastSend",
    "CollectiveBcastSendV2",
    "CollectiveGather",
    "CollectiveGatherV2",
    "CollectiveInitializeCommunicator",
    "CollectivePermute",
    "CollectiveReduce",
    "CollectiveReduceScatterV2",
    "CollectiveReduceV2",
    "CollectiveReduceV3",
    "MapPeek",
    "MapStage",
    "MapUnstage",
    "MapUnstageNoKey",
    "MutexLock",
    "OrderedMapPeek",
    "OrderedMapStage",
    "OrderedMapUnstage",
    "OrderedMapUnstageNoKey",
    "QueueDequeue",
    "QueueDequeueMany",
    "QueueDequeueManyV2",
    "QueueDequeueUpTo",
    "QueueDequeueUpToV2",
    "QueueDequeueV2",
    "QueueEnqueue",
    "QueueEnqueueMany",
    "QueueEnqueueManyV2",
    "QueueEnqueueV2",
    "ReaderRead",
    "ReaderReadUpTo",
    "ReaderReadUpToV2",
    "ReaderReadV2",
    "ResourceAccumulatorTakeGradient",
    "SparseAccumulatorTakeGradient",
    "Stage",
    "StagePeek",
    "Unbatch",
    "UnbatchGrad",
    "Unstage",
    "_HostRecv",
    "_Recv",
};

constexpr uint32_t kFunctionNodeDef = 3;  // FunctionDef.node_def: NodeDef
constexpr uint32_t kNodeOp = 2;           // NodeDef.op: string

}  // namespace

// The search compares bytes with strcmp, so the table must stay in that order, where an underscore
// sorts after the capitals; a misplaced entry could be missed.
bool is_waiting_op(const char* op_type) {
  size_t lo = 0, hi = sizeof(kWaitingOps) / sizeof(kWaitingOps[0]);
  // A match, if there is one, lies in [lo, hi).
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const int c = std::strcmp(kWaitingOps[mid], op_type);
    if (c == 0) return true;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

bool waits_uncancellably(const char* op_type) {
  static const char* const kStaging[] = {"Stage", "StagePeek", "Unstage"};
  for (const char* name : kStaging) {
    if (std::strcmp(name, op_type) == 0) return true;
  }
  // MapPeek, MapStage, MapUnstage, MapUnstageNoKey and their Ordered twins.
  const char* rest = op_type;
  if (std::strncmp(rest, "Ordered", 7) == 0) rest += 7;
  // The lookup takes the full name, so a mere prefix is not enough: OrderedMapStage passes,
  // MapDataset does not.
  return is_waiting_op(op_type) && std::strncmp(rest, "Map", 3) == 0;
}

bool function_def_waits(const uint8_t* data, size_t size) {
  bool waits = false;
  wire::each_field(wire::Reader(data, size), [&](const wire::Field& node) {
    if (!node.is(kFunctionNodeDef, wire::kLengthDelimited)) return true;
    // A malformed node returns false here and ends the outer walk too; a waiting op found before
    // that still counts.
    return wire::each_field(node.message(), [&](const wire::Field& f) {
      // text() makes a copy because the field's bytes have no terminating NUL, which strcmp needs.
      if (f.is(kNodeOp, wire::kLengthDelimited) && is_waiting_op(f.text().c_str())) waits = true;
      return true;
    });
  });
  return waits;
}

}  // namespace kelvastrom
