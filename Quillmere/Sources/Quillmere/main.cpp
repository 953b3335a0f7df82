#include "cli/Entry.hpp"

int main(int argc, char** argv) {
    return qm::Entry::run(argc, argv);
}
