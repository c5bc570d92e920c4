"""The benchmarks: `calls` (scripts/bench) times every export on the real CPU, `fit`
(scripts/bench-fit) the fit command at scale, `package` the Python package against numpy;
`random_walk` writes their series and `machine` names the CPU."""
