/*
 * Parses a serialized list of op definitions into OpDef records, and decides whether a call fits
 * one of them and how many outputs it gives. The parsing functions nest as the messages do,
 * filling records in place. Checker runs a fixed chain of steps that share four tables keyed by
 * attribute name: one for the attributes given, three for the types and counts that the inputs
 * fix. The later steps compare the attributes with these tables and count the outputs from them,
 * so the inputs have to be walked first. The first mismatch writes a reason and ends the check.
 */
#include "formats/op_def.h"

#include <algorithm>
#include <new>

#include "formats/protobuf_wire.h"

namespace kelvastrom {

namespace {

// Field numbers of tensorflow/core/framework/op_def.proto and attr_value.proto.
constexpr uint32_t kOpListOp = 1;
constexpr uint32_t kOpName = 1, kOpInputArg = 2, kOpOutputArg = 3, kOpAttr = 4, kOpIsStateful = 17;
constexpr uint32_t kArgName = 1, kArgType = 3, kArgTypeAttr = 4, kArgNumberAttr = 5,
                   kArgTypeListAttr = 6;
constexpr uint32_t kAttrName = 1, kAttrType = 2, kAttrDefault = 3, kAttrHasMinimum = 5,
                   kAttrMinimum = 6, kAttrAllowedValues = 7;
constexpr uint32_t kValueList = 1, kValueInt = 3, kValueType = 6;
constexpr uint32_t kListString = 2, kListType = 6;

using wire::Field;
using wire::kLengthDelimited;
using wire::kVarint;

// For "list(int)", 9 characters long, the item name is the 9 - 6 = 3 characters from offset 5,
// "int". "list()" has just 6 characters, is not taken for a list, and ends as AttrKind::other like
// any name the table lacks.
AttrKind kind_of(const std::string& type, bool* is_list) {
  std::string base = type;
  *is_list = base.size() > 6 && base.compare(0, 5, "list(") == 0 && base.back() == ')';
  if (*is_list) base = base.substr(5, base.size() - 6);
  static const std::pair<const char*, AttrKind> kinds[] = {
      {"string", AttrKind::string}, {"int", AttrKind::int_},     {"float", AttrKind::float_},
      {"bool", AttrKind::bool_},    {"type", AttrKind::type},    {"shape", AttrKind::shape},
      {"tensor", AttrKind::tensor}, {"func", AttrKind::func},
  };
  for (const auto& [name, kind] : kinds) {
    if (base == name) return kind;
  }
  return AttrKind::other;
}

// The items of a ListValue, whatever their kind, and its types and strings.
bool read_list_value(const Field& list, size_t* count, std::vector<int>* types,
                     std::vector<std::string>* strings) {
  *count = 0;
  return wire::each_field(list.message(), [&](const Field& f) {
    // Counted by varint, not by field: a packed block of three types adds 3.
    if (f.number == kListType) {
      return wire::each_varint(f, [&](uint64_t v) {
        types->push_back(static_cast<int>(v));
        ++*count;
      });
    }
    if (f.is(kListString, kLengthDelimited)) {
      strings->push_back(f.text());
      ++*count;
    } else if (f.number == 4 && f.wire_type == kLengthDelimited) {
      *count += f.length / 4;  // packed floats
    } else if ((f.number == 3 || f.number == 5) && f.wire_type == kLengthDelimited) {
      // The values themselves are dropped; the checks need no more than their number.
      return wire::each_varint(f, [&](uint64_t) { ++*count; });  // packed ints, bools
    } else if (f.number >= 2 && f.number <= 9) {
      ++*count;  // one unpacked item, or a shape, tensor or function
    }
    return true;
  });
}

// Keeps the defaults that are an int, a type or a list; a default of another kind leaves no trace
// here beyond the has_default that read_attr sets. The strings of a list are read into a vector
// that is thrown away, because read_list_value wants somewhere to put them.
bool read_default(const Field& value, OpAttrDef* attr) {
  std::vector<std::string> ignored;
  return wire::each_field(value.message(), [&](const Field& f) {
    if (f.number == kValueInt && f.wire_type == kVarint) {
      attr->default_int = static_cast<int64_t>(f.varint);
    } else if (f.number == kValueType && f.wire_type == kVarint) {
      // A single type is stored as a list of one, in the same field as a list's types.
      attr->default_types.assign(1, static_cast<int>(f.varint));
    } else if (f.number == kValueList && f.wire_type == kLengthDelimited) {
      // read_list_value appends, so the types of an earlier default must go first. The count needs
      // no such step, as the call resets it.
      attr->default_types.clear();
      if (!read_list_value(f, &attr->default_count, &attr->default_types, &ignored)) return false;
    }
    return true;
  });
}

// The allowed values are wrapped in a ListValue, whether the attribute itself is a list or not.
// Types and strings are the kinds kept; both vectors stay empty for an attribute without
// restriction, which the checks read as "anything goes".
bool read_allowed(const Field& value, OpAttrDef* attr) {
  return wire::each_field(value.message(), [&](const Field& f) {
    if (f.number != kValueList || f.wire_type != kLengthDelimited) return true;
    size_t count;
    return read_list_value(f, &count, &attr->allowed_types, &attr->allowed_strings);
  });
}

bool read_attr(const Field& field, OpAttrDef* attr) {
  return wire::each_field(field.message(), [&](const Field& f) {
    if (f.number == kAttrName) {
      attr->name = f.text();
    } else if (f.number == kAttrType) {
      attr->kind = kind_of(f.text(), &attr->is_list);
    } else if (f.number == kAttrDefault && f.wire_type == kLengthDelimited) {
      // Set whatever the kind of the default, since required() asks only whether there is one.
      attr->has_default = true;
      if (!read_default(f, attr)) return false;
    } else if (f.number == kAttrHasMinimum && f.wire_type == kVarint) {
      attr->has_minimum = f.varint != 0;
    } else if (f.number == kAttrMinimum && f.wire_type == kVarint) {
      attr->minimum = static_cast<int64_t>(f.varint);
    } else if (f.number == kAttrAllowedValues && f.wire_type == kLengthDelimited) {
      if (!read_allowed(f, attr)) return false;
    }
    return true;
  });
}

// Which of these fields is filled tells the checks what the argument is: number_attr a list of
// tensors counted by that attribute, type_list_attr a list with a type for each tensor, neither of
// them a single tensor.
bool read_arg(const Field& field, OpArg* arg) {
  return wire::each_field(field.message(), [&](const Field& f) {
    if (f.number == kArgName) arg->name = f.text();
    if (f.number == kArgType && f.wire_type == kVarint) arg->type = static_cast<int>(f.varint);
    if (f.number == kArgTypeAttr) arg->type_attr = f.text();
    if (f.number == kArgNumberAttr) arg->number_attr = f.text();
    if (f.number == kArgTypeListAttr) arg->type_list_attr = f.text();
    return true;
  });
}

bool read_op(const Field& field, OpDef* op) {
  return wire::each_field(field.message(), [&](const Field& f) {
    if (f.number == kOpName) {
      op->name = f.text();
    } else if ((f.number == kOpInputArg || f.number == kOpOutputArg) &&
               f.wire_type == kLengthDelimited) {
      // Inputs and outputs share one message type and so one reader. Their order in the file is
      // kept, because the call's inputs are matched to them by position.
      auto& args = f.number == kOpInputArg ? op->inputs : op->outputs;
      args.emplace_back();
      if (!read_arg(f, &args.back())) return false;
    } else if (f.number == kOpAttr && f.wire_type == kLengthDelimited) {
      op->attrs.emplace_back();
      if (!read_attr(f, &op->attrs.back())) return false;
    } else if (f.number == kOpIsStateful && f.wire_type == kVarint) {
      op->is_stateful = f.varint != 0;
    }
    return true;
  });
}

// ---- checks -----------------------------------------------------------------

std::string number(int64_t n) { return std::to_string(n); }

std::string names_of(const std::vector<OpArg>& args) {
  std::string text;
  for (const OpArg& a : args) text += (text.empty() ? "" : ", ") + a.name;
  return text;
}

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The few names a call binds (attributes given, types and counts its
// inputs fix), looked up by name: a call binds a handful, so a vector is
// cheaper than a map.
template <typename V>
class Bindings {
 public:
  // Binds `name` to `value` unless bound; the value bound and whether it
  // was just bound.
  std::pair<V*, bool> emplace(const std::string& name, V value) {
    // The first binding wins. The caller gets it back with `false` and compares it with its own
    // value, or takes `false` as the sign of a duplicate.
    if (V* v = find(name)) return {v, false};
    // The key is a pointer to the caller's string, not a copy, so that string must outlive the
    // table. The value pointer returned is good only until the next emplace, which may move the
    // items.
    items_.emplace_back(&name, std::move(value));
    return {&items_.back().second, true};
  }
  V* find(const std::string& name) {
    // Compares the text and not the pointers: the same name reaches the table from an argument and
    // from an attribute, which are different strings in memory.
    for (auto& [key, value] : items_) {
      if (*key == name) return &value;
    }
    return nullptr;
  }
  size_t count(const std::string& name) { return find(name) ? 1 : 0; }
  // Unlike std::map's, this inserts nothing: the name must be bound already, or a null pointer is
  // dereferenced. Test with count() first.
  V& operator[](const std::string& name) { return *find(name); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::pair<const std::string*, V>> items_;
};

// Serves a single check. The tables are never cleared, so a second check on the same object would
// find the call's attributes there and refuse them as given twice. The definition, the call and
// the reason are referred to, not copied, and must outlive it.
class Checker {
 public:
  Checker(const OpDef& def, const OpCall& call, TypeNamer type_name, std::string* reason)
      : def_(def), call_(call), type_name_(type_name), reason_(reason) {}

  // The order matters: attrs_once fills given_ and inputs fills the bound tables, which the steps
  // after them read. As && stops at the first refusal, `outputs` is written only for a call that
  // passed everything.
  bool check(size_t* outputs) {
    return attrs_once() && inputs() && given_attrs() && bound_types_allowed() && required() &&
           count_outputs(outputs);
  }

 private:
  // Returns false so that a step can refuse and leave in one statement.
  bool refuse(std::string why) {
    *reason_ = std::move(why);
    return false;
  }

  std::string type_text(int dtype) const { return type_name_(dtype); }

  bool attrs_once() {
    for (const OpCallAttr& a : call_.attrs) {
      if (!given_.emplace(a.def->name, &a).second) {
        return refuse("attribute " + a.def->name + " is given twice");
      }
    }
    return true;
  }

  // The type an input's tensor must have: fixed, or the type attribute's
  // (bound by the first input that names it, or given).
  static std::string input_text(const OpArg& arg) { return "input " + arg.name; }

  // A type of 0 in the definition means that it is not fixed. If inputs x and y both name the
  // attribute T and x has type 1, T is bound to 1 and y is refused unless its type is 1 too. An
  // argument with neither a fixed type nor an attribute takes any type.
  bool one_type(const OpArg& arg, int dtype) {
    if (arg.type != 0) {
      if (dtype == arg.type) return true;
      return refuse(input_text(arg) + ": " + type_text(arg.type) + " expected, got " + type_text(dtype));
    }
    if (arg.type_attr.empty()) return true;
    auto [bound, fresh] = bound_type_.emplace(arg.type_attr, dtype);
    if (fresh || *bound == dtype) return true;
    return refuse(input_text(arg) + ": " + type_text(*bound) + " expected (the type of " +
                  arg.type_attr + "), got " + type_text(dtype));
  }

  // The minimum belongs to the attribute that counts the list or holds its types, not to the
  // argument. An attribute that the definition does not declare sets no minimum.
  bool list_length(const OpArg& arg, const std::string& attr_name, size_t n) {
    const OpAttrDef* attr = def_.attr(attr_name);
    if (attr && attr->has_minimum && static_cast<int64_t>(n) < attr->minimum) {
      return refuse(input_text(arg) + ": at least " + number(attr->minimum) + " tensors expected, got " +
                    number(static_cast<int64_t>(n)));
    }
    return true;
  }

  bool inputs() {
    if (call_.inputs.size() != def_.inputs.size()) {
      return refuse("takes " + number(static_cast<int64_t>(def_.inputs.size())) + " inputs" +
                    (def_.inputs.empty() ? "" : " (" + names_of(def_.inputs) + ")") + ", got " +
                    number(static_cast<int64_t>(call_.inputs.size())));
    }
    for (size_t i = 0; i < def_.inputs.size(); ++i) {
      const OpArg& arg = def_.inputs[i];
      const OpCallInput& in = call_.inputs[i];
      if (arg.is_list() != in.is_list) {
        return refuse(input_text(arg) + (arg.is_list() ? ": a list of tensors expected, got one tensor"
                                            : ": one tensor expected, got a list"));
      }
      if (!arg.number_attr.empty()) {
        const int64_t n = static_cast<int64_t>(in.dtypes.size());
        // Lists that name the same attribute must be equally long: after a first list of 3
        // tensors, a second one of 2 is refused.
        auto [bound, fresh] = bound_number_.emplace(arg.number_attr, n);
        if (!fresh && *bound != n) {
          return refuse(input_text(arg) + ": " + number(*bound) + " tensors expected (" +
                        arg.number_attr + "), got " + number(n));
        }
        if (!list_length(arg, arg.number_attr, in.dtypes.size())) return false;
        // The tensors of a counted list share one type, so the first may bind it and the rest are
        // compared with it.
        for (int dtype : in.dtypes) {
          if (!one_type(arg, dtype)) return false;
        }
      } else if (!arg.type_list_attr.empty()) {
        // The whole vector is bound, so a later list under the same attribute must match it in
        // length, types and order.
        auto [bound, fresh] = bound_types_.emplace(arg.type_list_attr, in.dtypes);
        if (!fresh && *bound != in.dtypes) {
          return refuse(input_text(arg) + ": the types of " + arg.type_list_attr + " expected");
        }
        if (!list_length(arg, arg.type_list_attr, in.dtypes.size())) return false;
      } else if (in.dtypes.size() != 1) {
        // A single input carries its type in a vector too; the size is settled here before the
        // next branch reads element 0.
        return refuse(input_text(arg) + ": one tensor expected");
      } else if (!one_type(arg, in.dtypes[0])) {
        return false;
      }
    }
    return true;
  }

  // Used both for types given as attributes and for types taken from the input tensors. An empty
  // list of allowed types allows all.
  bool allowed_type(const OpAttrDef& attr, int dtype) {
    if (attr.allowed_types.empty() || contains(attr.allowed_types, dtype)) return true;
    std::string allowed;
    for (int t : attr.allowed_types) allowed += (allowed.empty() ? "" : ", ") + type_text(t);
    return refuse("attribute " + attr.name + ": one of " + allowed + " expected, got " +
                  type_text(dtype));
  }

  // An attribute that the inputs have already fixed may be given as well, but only with the same
  // value: it confirms the binding and cannot override it.
  bool given_attrs() {
    for (const OpCallAttr& a : call_.attrs) {
      const OpAttrDef& d = *a.def;
      const auto what = [&d] { return "attribute " + d.name; };
      if (d.kind == AttrKind::func) return refuse(what() + ": functions cannot be given");
      if (d.kind == AttrKind::other) return refuse(what() + ": values of its kind cannot be given");
      if (d.is_list && d.has_minimum && static_cast<int64_t>(a.count) < d.minimum) {
        return refuse(what() + ": at least " + number(d.minimum) + " items expected, got " +
                      number(static_cast<int64_t>(a.count)));
      }
      if (d.kind == AttrKind::int_ && !d.is_list) {
        // An int attribute that carries no value is checked as 0. With an input list of 3 tensors
        // bound to the attribute, any value but 3 is refused below.
        const int64_t v = a.ints.empty() ? 0 : a.ints[0];
        if (d.has_minimum && v < d.minimum) {
          return refuse(what() + ": at least " + number(d.minimum) + " expected, got " + number(v));
        }
        if (bound_number_.count(d.name) && bound_number_[d.name] != v) {
          return refuse(what() + ": " + number(bound_number_[d.name]) +
                        " (the length of its input list) expected, got " + number(v));
        }
      }
      if (d.kind == AttrKind::string && !d.allowed_strings.empty()) {
        for (const std::string& s : a.strings) {
          if (std::find(d.allowed_strings.begin(), d.allowed_strings.end(), s) !=
              d.allowed_strings.end()) {
            continue;
          }
          std::string allowed;
          for (const std::string& x : d.allowed_strings) allowed += (allowed.empty() ? "" : ", ") + x;
          return refuse(what() + ": one of " + allowed + " expected, got " + s);
        }
      }
      if (d.kind == AttrKind::type) {
        // Covers a single type and a list alike; the comparisons with the inputs differ, one
        // against the first item, the other against the whole vector.
        for (int t : a.types) {
          if (!allowed_type(d, t)) return false;
        }
        if (!d.is_list && bound_type_.count(d.name) && !a.types.empty() &&
            bound_type_[d.name] != a.types[0]) {
          return refuse(what() + ": " + type_text(bound_type_[d.name]) +
                        " (the type of its inputs) expected, got " + type_text(a.types[0]));
        }
        if (d.is_list && bound_types_.count(d.name) && bound_types_[d.name] != a.types) {
          return refuse(what() + ": the types of its input list expected");
        }
      }
      if (d.kind == AttrKind::shape) {
        // ranks and shapes are read by the same index, so the call must hold a shape for every
        // rank.
        for (size_t k = 0; k < a.ranks.size(); ++k) {
          if (a.ranks[k] > static_cast<int>(kMaxShapeDims)) {
            return refuse(what() + ": at most " + number(kMaxShapeDims) + " dimensions expected");
          }
          for (int64_t dim : a.shapes[k]) {
            if (dim < -1) return refuse(what() + ": dimensions of -1 (unknown) or more expected");
          }
        }
      }
    }
    return true;
  }

  // Types given as attributes were tested in given_attrs. This step covers those that came from
  // the input tensors alone, which nothing has yet held against the allowed types.
  bool bound_types_allowed() {
    for (const auto& [name, dtype] : bound_type_) {
      const OpAttrDef* d = def_.attr(*name);
      if (d && !allowed_type(*d, dtype)) return false;
    }
    for (const auto& [name, dtypes] : bound_types_) {
      const OpAttrDef* d = def_.attr(*name);
      for (int dtype : dtypes) {
        if (d && !allowed_type(*d, dtype)) return false;
      }
    }
    return true;
  }

  bool bound(const std::string& name) {
    return bound_type_.count(name) || bound_number_.count(name) || bound_types_.count(name);
  }

  // An attribute is provided for in any of three ways: by the call, by a default, or by the inputs
  // that fix it.
  bool required() {
    for (const OpAttrDef& d : def_.attrs) {
      if (!d.has_default && !given_.count(d.name) && !bound(d.name)) {
        return refuse("attribute " + d.name + " is required");
      }
    }
    return true;
  }

  // A plain output counts 1 and a list as many as its attribute says, so one plain output and a
  // list counted by an attribute of 3 give 4. The attribute's value is sought in the call first,
  // then in what the inputs bound, then in the default.
  bool count_outputs(size_t* outputs) {
    uint64_t total = 0;
    for (const OpArg& arg : def_.outputs) {
      int64_t n = 1;
      if (!arg.number_attr.empty()) {
        const OpCallAttr** given = given_.find(arg.number_attr);
        const OpAttrDef* d = def_.attr(arg.number_attr);
        if (given && !(*given)->ints.empty()) {
          n = (*given)->ints[0];
        } else if (bound_number_.count(arg.number_attr)) {
          n = bound_number_[arg.number_attr];
        } else {
          n = d ? d->default_int : 0;
        }
        // Refused before the cast to unsigned below, which would turn -1 into 2^64 - 1.
        if (n < 0) {
          return refuse("attribute " + arg.number_attr + ": a count of 0 or more expected, got " +
                        number(n));
        }
      } else if (!arg.type_list_attr.empty()) {
        const OpCallAttr** given = given_.find(arg.type_list_attr);
        const OpAttrDef* d = def_.attr(arg.type_list_attr);
        if (given) {
          n = static_cast<int64_t>((*given)->count);
        } else if (bound_types_.count(arg.type_list_attr)) {
          n = static_cast<int64_t>(bound_types_[arg.type_list_attr].size());
        } else {
          n = d ? static_cast<int64_t>(d->default_count) : 0;
        }
      }
      total += static_cast<uint64_t>(n);
      // Tested after each argument, so that an excess is caught before more is added to it. The
      // total may be too large for the signed value number() takes, hence the fixed words for a
      // huge one.
      if (total > kMaxOpOutputs) {
        return refuse("gives " + (total > UINT32_MAX ? "more than 2^32" : number(total)) +
                      " outputs, more than the " + number(kMaxOpOutputs) + " a call may return");
      }
    }
    *outputs = static_cast<size_t>(total);
    return true;
  }

  const OpDef& def_;
  const OpCall& call_;
  TypeNamer type_name_;
  std::string* reason_;
  // Points into the call's attributes; the three tables below are filled by inputs() alone.
  Bindings<const OpCallAttr*> given_;
  Bindings<int> bound_type_;
  Bindings<int64_t> bound_number_;
  Bindings<std::vector<int>> bound_types_;
};

}  // namespace

// Null if the op has no such attribute. The pointer goes into attrs, so adding an attribute may
// invalidate it.
const OpAttrDef* OpDef::attr(const std::string& attr_name) const {
  for (const OpAttrDef& a : attrs) {
    if (a.name == attr_name) return &a;
  }
  return nullptr;
}

// Appends to `out` without clearing it. After a failure the ops read so far remain there, the last
// one perhaps in part, so the result has to be looked at before the list is used.
OpListResult read_op_list(const uint8_t* data, size_t size, std::vector<OpDef>* out) {
  try {
    const bool read = wire::each_field(wire::Reader(data, size), [&](const Field& f) {
      if (f.number != kOpListOp || f.wire_type != kLengthDelimited) return true;
      out->emplace_back();
      return read_op(f, &out->back());
    });
    return read ? OpListResult::ok : OpListResult::malformed;
  } catch (const std::bad_alloc&) {
    return OpListResult::no_memory;
  }
}

// A refusal sets `reason` and leaves `outputs` alone; an accepted call does the reverse.
bool check_op_call(const OpDef& def, const OpCall& call, TypeNamer type_name, std::string* reason,
                   size_t* outputs) {
  return Checker(def, call, type_name, reason).check(outputs);
}

}  // namespace kelvastrom
