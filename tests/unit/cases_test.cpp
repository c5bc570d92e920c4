// Every case of the shared table, run against the core arithmetic.
#include <functional>
#include <stdexcept>
#include <set>

#include <gtest/gtest.h>

#include "case_table.hpp"
#include "kelmora/arithmetic.hpp"

namespace kelmora::testing {
namespace {

Value dbl(double d) { return Value{false, d, 0, false}; }
Value num(int i) { return Value{true, 0.0, i, false}; }

// What each export computes, keyed by the function that serves it.
const std::map<std::string, std::function<Value(const Args&)>>& core_calls() {
  static const std::map<std::string, std::function<Value(const Args&)>> calls = {
      {"period_ch", [](const Args&) { return num(kPeriod); }},
      {"atrperiod_ch", [](const Args&) { return num(kAtrPeriod); }},
      {"ATRHI_ch", [](const Args&) { return dbl(kAtrHi); }},
      {"ATRMI_ch", [](const Args&) { return dbl(kAtrMid); }},
      {"ra_period_ch", [](const Args&) { return num(kRaPeriod); }},
      {"regatr_period_ch", [](const Args&) { return num(kRegAtrPeriod); }},
      {"regpatr_period_ch", [](const Args&) { return num(kRegpAtrPeriod); }},
      {"gap_ch", [](const Args& a) {
         return dbl(gap_magnitude(a.d("level"), a.d("mag_hi"), a.d("mag_mid"), a.d("mag_lo"), a.d("dir")));
       }},
      {"SUMy_ch", [](const Args& a) { return dbl(next_sum_y(a.d("sum_y"), a.d("y"))); }},
      {"SUMxy_ch", [](const Args& a) { return dbl(next_sum_xy(a.d("sum_xy"), a.d("y"), a.i("x"))); }},
      {"SUMx_ch", [](const Args& a) { return dbl(next_sum_x(a.d("sum_x"), a.i("x"))); }},
      {"SUMxx_ch", [](const Args& a) { return dbl(next_sum_xx(a.d("sum_xx"), a.i("x"))); }},
      {"SUMyy_ch", [](const Args&) { return dbl(next_sum_yy()); }},
      {"c_ch", [](const Args& a) { return dbl(denominator(a.d("sum_x"), a.d("sum_xx"), a.i("n"))); }},
      {"b_ch", [](const Args& a) {
         return dbl(reversed_slope(a.d("lead"), a.d("sum_y"), a.d("sum_xy"), a.d("sum_x"), a.i("n"), a.d("denom")));
       }},
      {"bb_ch", [](const Args& a) { return dbl(flipped_slope(a.d("lead"), a.d("denom"), a.d("slope"))); }},
      {"y_ch", [](const Args& a) {
         return dbl(intercept(a.d("lead"), a.d("sum_y"), a.d("sum_x"), a.i("n"), a.d("denom"), a.d("slope")));
       }},
      {"x_ch", [](const Args& a) {
         return dbl(line_at_n(a.d("lead"), a.i("n"), a.d("denom"), a.d("slope"), a.d("intercept")));
       }},
      {"rsi_ch", [](const Args& a) { return dbl(rsi_band(a.d("level"), kOutOfBand)); }},
      {"regl_ch", [](const Args& a) { return dbl(regl_band(a.d("level"), kOutOfBand)); }},
      {"regr_ch", [](const Args& a) { return dbl(regr_band(a.d("level"), kOutOfBand)); }},
      {"regp_ch", [](const Args&) { return dbl(regp_band(kOutOfBand)); }},
      {"exrsi_ch", [](const Args& a) { return num(exit_rsi(a.d("value"), a.d("bound"), a.i("side"))); }},
      {"exreg_ch", [](const Args& a) { return num(exit_reg(a.d("value"), a.d("bound"), a.i("side"))); }},
      {"exregp_ch", [](const Args& a) { return num(exit_regp(a.d("value"), a.d("bound"), a.i("side"))); }},
  };
  return calls;
}

const std::map<std::string, Export>& exports() {
  static const auto table = read_exports(KELMORA_EXPORTS_TSV);
  return table;
}

TEST(ExportTable, EveryFunctionHasItsCoreCallAndNoneIsLeftOver) {
  std::set<std::string> served;
  for (const auto& [name, e] : exports()) served.insert(e.serves);
  std::set<std::string> called;
  for (const auto& [name, call] : core_calls()) called.insert(name);
  EXPECT_EQ(served, called);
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
