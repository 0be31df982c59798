// Placeholder until the download client lands.
#include "download.h"

int download_file(const char *, int, const char *, const char *) { return -1; }
