// Reads the shared table of cases; an export's signature comes from the build (core_exports.inc).
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kelmora::testing {

// A name of the export table: the function it serves, its result type ("double" or "int") and
// its arguments' types and names, in order.
struct Export {
  std::string name, serves, result;
  std::vector<std::string> arg_types, arg_names;
};

// A number as the boundary carries it: a double or an int.
struct Value {
  bool is_int = false;
  double d = 0.0;
  std::int32_t i = 0;
  bool any_nan = false;  // a NaN not given as raw bits: as an expected value, any NaN matches
};

// The arguments of one call, found by the names of the export's argument list.
class Args {
 public:
  Args(const Export& e, std::vector<Value> values) : export_(&e), values_(std::move(values)) {}
  double d(const std::string& name) const;
  int i(const std::string& name) const;

 private:
  const Value& at(const std::string& name) const;
  const Export* export_;
  std::vector<Value> values_;
};

struct Case {
  std::string name, args_text, expected_text, origin;
  int line = 0;
};
// How GoogleTest shows a case: its line and call, not the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os);

std::vector<Case> read_cases(const std::string& path);
Value parse_value(const std::string& type, const std::string& text);
std::vector<Value> parse_args(const Export& e, const std::string& text);
bool same_bits(const Value& expected, const Value& actual);
std::string show(const Value& v);

}  // namespace kelmora::testing
