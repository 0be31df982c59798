// download: the HTTP/1.1 client that fetches an upgrade file.
#pragma once

#include <cstdint>

// Fetches path from server:port into local_path. 0 on success, negative
// codes documented beside the implementation.
int download_file(const char *server, int port, const char *path, const char *local_path);
