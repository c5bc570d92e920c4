// Exits with 32 where 32-bit Windows programs run: scripts/bench tries it before bench.exe.
int main(void) { return 32; }
