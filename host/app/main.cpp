/*
 * Passes the command line to selka::run and returns its exit code.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return selka::run(argc, argv); }
