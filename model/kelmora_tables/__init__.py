"""The two tables, read once for every Python tool: the export table (core/exports.tsv) and the
table of cases (core/cases.tsv), and the one parser of numbers written as text.

    read_exports() -> (Export, ...)    every row, in table order (an alias row completed from its function's)
    exports_of(library) -> {name: Export}, export_named(name) -> Export | None, libraries() -> (str, ...)
    read_cases() -> [Case]              each case's arguments parsed by the export's types
    parse_value(type, text), parse_expected(type, text), ANY_NAN   (an expected `nan`: any NaN)
    parse_double, parse_int, NumberError, bits, from_bits, INT_MIN, INT_MAX, SYNTAX, quoted (a text cut for a message)
"""
from .numbers import INT_MAX, INT_MIN, SYNTAX, NumberError, bits, from_bits, parse_double, parse_int, quoted
from .tables import (ANY_NAN, CASES_TSV, EXPORTS_TSV, SIZES, AnyNan, Case, Export, export_named, exports_of, libraries,
                     parse_expected, parse_value, read_cases, read_exports)

__all__ = ["ANY_NAN", "CASES_TSV", "EXPORTS_TSV", "INT_MAX", "INT_MIN", "SIZES", "SYNTAX", "AnyNan", "Case", "Export",
           "NumberError", "bits", "export_named", "exports_of", "from_bits", "libraries", "parse_double",
           "parse_expected", "parse_int", "parse_value", "quoted", "read_cases", "read_exports"]
