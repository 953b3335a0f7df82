/*
 * Hands the arguments and the app's launch function to Entry::run.
 */
#include "cli/Entry.hpp"
#include "ui/QuillmereApp.hpp"

int main(int argc, char** argv) {
    return qm::Entry::run(argc, argv, qm::QuillmereApp::launch);
}
