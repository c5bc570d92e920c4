"""kelmora-call, the command that tries an export of a built DLL from a shell: `cli` reads the
command line and checks it before any host starts (`image` reads the DLL file), `values` parses
and prints numbers, `fit` runs the least-squares road over a series and `plot` draws it."""
