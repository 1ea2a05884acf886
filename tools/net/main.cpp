// Placeholder until the PC-NFS stand-in lands.
#include <cstdio>
int main() { std::fputs("usage: net name\n", stderr); return 1; }
