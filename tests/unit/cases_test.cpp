// Every case of the shared table, run against the core arithmetic.
#include <functional>
#include <map>
#include <stdexcept>
#include <set>

#include <gtest/gtest.h>

#include "case_table.hpp"
#include "kelmora/arithmetic.hpp"

namespace kelmora::testing {
namespace {

Value dbl(double d) { return Value{false, d, 0, false}; }
Value num(int i) { return Value{true, 0.0, i, false}; }

// What each function of the export table computes: the core expression the table gives for it
// (generated from the table), keyed by the function's name.
const std::map<std::string, std::function<Value(const Args&)>>& core_calls() {
  static const std::map<std::string, std::function<Value(const Args&)>> calls = {
#include "core_calls.inc"
  };
  return calls;
}

// Every name of the export table with its signature (generated from the table), keyed by name.
const std::map<std::string, Export>& exports() {
  static const std::map<std::string, Export> table = {
#include "core_exports.inc"
  };
  return table;
}

// The table's reader refuses what it cannot read exactly, rather than reading a prefix of it.
TEST(CaseTable, RefusesMalformedNumbers) {
  for (const char* text : {"", "1.5x", "0x1.8p+1 ", "abc", "1e", "raw:7ff800000000000", "raw:7ff8000000000000 ",
                           "raw:0x7ff80000000000", "raw:7ff800000000000g"})
    EXPECT_THROW(parse_value("double", text), std::runtime_error) << "'" << text << "'";
  for (const char* text : {"", "1.5", "2147483648", "-2147483649", "7x"})
    EXPECT_THROW(parse_value("int", text), std::exception) << "'" << text << "'";
}

// An expected nan matches any NaN; raw bits match only themselves, NaN or not.
TEST(CaseTable, NanRule) {
  const Value any = parse_value("double", "nan");
  const Value quiet = parse_value("double", "raw:7ff8000000000000");
  const Value payload = parse_value("double", "raw:7ff8000000000001");
  const Value negative = parse_value("double", "raw:fff8000000000000");
  for (const Value& v : {quiet, payload, negative}) EXPECT_TRUE(same_bits(any, v)) << show(v);
  EXPECT_FALSE(same_bits(any, parse_value("double", "inf")));
  EXPECT_TRUE(same_bits(payload, payload));
  EXPECT_FALSE(same_bits(quiet, payload));
  EXPECT_FALSE(same_bits(quiet, negative));
}

class TableCase : public ::testing::TestWithParam<Case> {};

TEST_P(TableCase, MatchesBitForBit) {
  const Case& c = GetParam();
  const Export& e = exports().at(c.name);
  const Args args(e, parse_args(e, c.args_text));
  const Value expected = parse_value(e.result, c.expected_text);
  const Value actual = core_calls().at(e.serves)(args);
  EXPECT_TRUE(same_bits(expected, actual))
      << "cases.tsv:" << c.line << " " << c.name << "(" << c.args_text << ")\n  expected " << show(expected)
      << "\n  actual   " << show(actual) << "\n  origin   " << c.origin;
}

INSTANTIATE_TEST_SUITE_P(Cases, TableCase, ::testing::ValuesIn(read_cases(KELMORA_CASES_TSV)),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return param.param.name + "_line" + std::to_string(param.param.line);
                         });

}  // namespace
}  // namespace kelmora::testing
