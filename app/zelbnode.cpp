// The node program: starts from its configuration file (-c/--conf), joins
// the overlay behind its proxy and serves the local HTTP interface until
// SIGINT or SIGTERM.
#include "zelbsdk/exp/funcs/start.h"

int main(int argc, char** argv) { return zelbsdk::exp::funcs::RunNode(argc, argv); }
