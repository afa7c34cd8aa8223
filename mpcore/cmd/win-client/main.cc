/*
 * Passes the arguments to RunEntry and exits with its status.
 */
#include "mpcore/cmd/win-client/entry.h"

int main(int argc, char** argv) { return corvane::cmd::RunEntry(argc, argv); }
