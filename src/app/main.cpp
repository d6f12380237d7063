/*
 * Prints one fixed line to standard output and exits with 0.
 */
#include <cstdio>

int main() {
    std::puts("Trevalo: the engine is built; the window comes in a later version.");
    return 0;
}
