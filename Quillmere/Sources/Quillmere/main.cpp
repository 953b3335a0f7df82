#include <cstdio>

// The program's entry. The headless command line is not part of this build yet.
int main(int, char**) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::fprintf(stderr, "error: the command line is not part of this build yet\n");
    return 1;
}
