/*
 * Hands the command line to run_app and returns its exit status.
 */
#include "app.h"

int main(int argc, char** argv) { return folvane::shell::run_app(argc, argv); }
