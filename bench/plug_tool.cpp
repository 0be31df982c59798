// plug_tool: runs one of the daemon's own bulk routines on its own, so that
// scripts/bench.sh can time it as a whole process beside the peer tool that
// does the same job (md5sum, curl, the bare receive loop).
//
//   plug_tool md5 FILE                        md5_file_hex; prints the digest
//   plug_tool download HOST PORT PATH OUTPUT  download_file; prints its result
//
// The console log goes to standard error so that standard output carries
// only the result. Exit status 0 on success, 1 on a failure, 2 on usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common.h"
#include "env.h"
#include "download.h"
#include "md5.h"

static int usage()
{
    fprintf(stderr, "usage: plug_tool md5 FILE\n"
                    "       plug_tool download HOST PORT PATH OUTPUT\n");
    return 2;
}

int main(int argc, char **argv)
{
    PlugEnv hooks = plug_env();
    hooks.log_fd = STDERR_FILENO;
    plug_set_env(&hooks);
    if (argc == 3 && strcmp(argv[1], "md5") == 0) {
        char text[kMd5HexSize];
        if (md5_file_hex(argv[2], text) != 0)
            return 1;
        printf("%s  %s\n", text, argv[2]);
        return 0;
    }
    if (argc == 6 && strcmp(argv[1], "download") == 0) {
        int rc = download_file(argv[2], atoi(argv[3]), argv[4], argv[5]);
        printf("download_file %d\n", rc);
        return rc == 0 ? 0 : 1;
    }
    return usage();
}
