// The daemon's entry point; everything else lives in the library.
#include "plug.h"

int main(int argc, char *argv[]) { return plug_main(argc, argv); }
