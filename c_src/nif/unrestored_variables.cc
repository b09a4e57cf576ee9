#include "nif/unrestored_variables.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "formats/output_name.h"

namespace kelvastrom {
namespace {

constexpr std::string_view kInitSignature = "__saved_model_init_op";

bool is_variable(TF_Operation* op) {
  const std::string_view type = TF_OperationOpType(op);
  return type == "VarHandleOp" || type == "VariableV2" || type == "Variable";
}

std::string string_attr(TF_Operation* op, const char* name) {
  StatusPtr status(TF_NewStatus());
  const TF_AttrMetadata meta = TF_OperationGetAttrMetadata(op, name, status.get());
  if (TF_GetCode(status.get()) != TF_OK || meta.total_size <= 0) return {};
  std::string value(static_cast<size_t>(meta.total_size), '\0');
  TF_OperationGetAttrString(op, name, value.data(), value.size(), status.get());
  return TF_GetCode(status.get()) == TF_OK ? value : std::string();
}

// The variable an op stands for, as the session's resource manager finds
// it: its container and shared name. A reference variable without a shared
// name goes by its node's name; a resource handle without one keeps the
// empty name.
std::pair<std::string, std::string> variable_key(TF_Operation* op) {
  std::string name = string_attr(op, "shared_name");
  if (name.empty() && std::string_view(TF_OperationOpType(op)) != "VarHandleOp") {
    name = TF_OperationName(op);
  }
  return {string_attr(op, "container"), name};
}

// The operation a name of an output ("op", "op:1") or of a control input
// ("^op") names, or null.
TF_Operation* operation(TF_Graph* graph, std::string name) {
  if (!name.empty() && name[0] == '^') name.erase(0, 1);
  name.resize(parse_output_name(name.data(), name.size()).op_length);
  return TF_GraphOperationByName(graph, name.c_str());
}

// Every variable reached from `roots` through data inputs, and through
// control inputs too when `control`: the restore and init ops order their
// assignments by control edges, while a run reads a variable through data.
std::map<std::pair<std::string, std::string>, std::string> reached(
    std::vector<TF_Operation*> stack, bool control) {
  std::map<std::pair<std::string, std::string>, std::string> variables;
  std::set<TF_Operation*> seen;
  while (!stack.empty()) {
    TF_Operation* op = stack.back();
    stack.pop_back();
    if (op == nullptr || !seen.insert(op).second) continue;
    if (is_variable(op)) {
      auto key = variable_key(op);
      variables.emplace(key, key.second.empty() ? TF_OperationName(op) : key.second);
      continue;
    }
    const int inputs = TF_OperationNumInputs(op);
    for (int i = 0; i < inputs; ++i) stack.push_back(TF_OperationInput(TF_Input{op, i}).oper);
    if (control) {
      std::vector<TF_Operation*> before(static_cast<size_t>(TF_OperationNumControlInputs(op)));
      TF_OperationGetControlInputs(op, before.data(), static_cast<int>(before.size()));
      stack.insert(stack.end(), before.begin(), before.end());
    }
  }
  return variables;
}

}  // namespace

std::vector<std::string> unrestored_variables(TF_Graph* graph,
                                              const std::vector<Signature>& signatures,
                                              const LoadOps& ops) {
  std::vector<TF_Operation*> outputs, loads{operation(graph, ops.restore_op)};
  for (const auto& name : ops.init_ops) loads.push_back(operation(graph, name));
  for (const Signature& s : signatures) {
    auto& roots = s.key == kInitSignature ? loads : outputs;
    for (const auto& [key, tensor] : s.outputs) roots.push_back(operation(graph, tensor.name));
  }
  const auto read = reached(std::move(outputs), false);
  const auto given = reached(std::move(loads), true);
  std::vector<std::string> missing;
  for (const auto& [key, name] : read) {
    if (given.count(key) == 0) missing.push_back(name);
  }
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  return missing;
}

}  // namespace kelvastrom
