"""Everything the build makes from the export table (core/exports.tsv), in one place.

    python3 -m kelmora_codegen MODE OUT [ARGUMENTS...]     (with codegen/ on PYTHONPATH)

writes one file; `python3 -m kelmora_codegen --help` lists the modes. Each output is the same
bytes from any build: nothing but the tables and the files a mode names goes in. A file whose
text is unchanged is left alone, so that nothing built from it is rebuilt.
"""
