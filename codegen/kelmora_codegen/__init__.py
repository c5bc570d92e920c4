"""Everything the build makes from the tables (core/exports.tsv, and the tables of floating-point
states and of the road's columns beside the reader), in one place.

    python3 -m kelmora_codegen MODE OUT [ARGUMENTS...] [+ MODE OUT [ARGUMENTS...]]...
                                                          (with codegen/ on PYTHONPATH)

writes one file per job, once every job's text is made (bad input writes none);
`python3 -m kelmora_codegen --help` lists the modes. Each output is the same bytes from any
build: nothing but the tables and the files a mode names goes in. A file whose text is
unchanged is left alone, so that nothing built from it is rebuilt.
"""
