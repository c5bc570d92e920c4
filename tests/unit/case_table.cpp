#include "case_table.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelmora::testing {

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(s);
  while (std::getline(in, item, sep)) out.push_back(item);
  return out;
}

// Data lines of a tab-separated file, with their line numbers; '#' starts a comment line.
std::vector<std::pair<int, std::vector<std::string>>> rows(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<std::pair<int, std::vector<std::string>>> out;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line[0] == '#') continue;
    out.emplace_back(n, split(line, '\t'));
  }
  return out;
}

}  // namespace

std::vector<Case> read_cases(const std::string& path) {
  std::vector<Case> out;
  for (const auto& [n, f] : rows(path)) {
    if (f.size() != 4) throw std::runtime_error(path + ":" + std::to_string(n) + ": expected 4 columns");
    out.push_back({f[0], f[1], f[2], f[3], n});
  }
  return out;
}

Value parse_value(const std::string& type, const std::string& text) {
  Value v;
  std::size_t used = 0;
  if (type == "int") {
    v.is_int = true;
    const long long x = std::stoll(text, &used, 10);
    if (used != text.size() || x < INT32_MIN || x > INT32_MAX) throw std::runtime_error("bad int " + text);
    v.i = static_cast<std::int32_t>(x);
  } else if (text.rfind("raw:", 0) == 0) {
    const std::string hex = text.substr(4);
    if (hex.size() != 16 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      throw std::runtime_error("bad bit pattern " + text);
    v.d = std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(hex, nullptr, 16)));
  } else {
    char* end = nullptr;
    v.d = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) throw std::runtime_error("bad number " + text);
    v.any_nan = std::isnan(v.d);  // a NaN not given as raw bits: any NaN matches
  }
  return v;
}

std::vector<Value> parse_args(const Export& e, const std::string& text) {
  const auto parts = split(text, ' ');
  if (parts.size() != e.arg_types.size()) throw std::runtime_error(e.name + ": wrong number of arguments");
  std::vector<Value> out;
  for (std::size_t k = 0; k < parts.size(); ++k) out.push_back(parse_value(e.arg_types[k], parts[k]));
  return out;
}

const Value& Args::at(const std::string& name) const {
  for (std::size_t k = 0; k < export_->arg_names.size(); ++k)
    if (export_->arg_names[k] == name) return values_[k];
  throw std::runtime_error(export_->name + " has no argument " + name);
}
double Args::d(const std::string& name) const { return at(name).d; }
int Args::i(const std::string& name) const { return at(name).i; }

bool same_bits(const Value& expected, const Value& actual) {
  if (expected.is_int != actual.is_int) return false;
  if (expected.is_int) return expected.i == actual.i;
  if (expected.any_nan) return std::isnan(actual.d);
  return std::bit_cast<std::uint64_t>(expected.d) == std::bit_cast<std::uint64_t>(actual.d);
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << "cases.tsv:" << c.line << " " << c.name << "(" << c.args_text << ") -> " << c.expected_text;
}

std::string show(const Value& v) {
  if (v.is_int) return std::to_string(v.i);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a (bits %016llx)", v.d,
                static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v.d)));
  return buf;
}

}  // namespace kelmora::testing
