// Placeholder until the digest lands.
#include "md5.h"

void md5_init(Md5Context *) {}
void md5_update(Md5Context *, const uint8_t *, size_t) {}
void md5_final(Md5Context *, uint8_t digest[16]) { (void)digest; }
int md5_file_hex(const char *, char text[33]) { (void)text; return -1; }
