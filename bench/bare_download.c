/* bare_download: the yardstick of the daemon's download client. It does
 * the same work with nothing around it: one GET over a blocking IPv4 TCP
 * socket, the header read one byte per receive, then receives of at most
 * 1024 bytes, each written with fwrite to a stdio file with the default
 * buffer, until the announced length has arrived. A fifth argument sets
 * the size of the stdio buffer instead, to compare like with like against a
 * client that gives its file a larger buffer.
 *
 *   bare_download HOST_IPV4 PORT PATH OUTPUT [STDIO_BUFFER_BYTES]
 *
 * Exit status 0 when the whole body arrived, 1 otherwise. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: bare_download HOST_IPV4 PORT PATH OUTPUT [STDIO_BUFFER_BYTES]\n");
        return 2;
    }
    FILE *out = fopen(argv[4], "wb");
    if (out == NULL)
        return 1;
    /* glibc ignores the size when setvbuf is given no buffer: give it one. */
    char *stdio_buf = NULL;
    if (argc == 6) {
        size_t size = (size_t)atol(argv[5]);
        stdio_buf = malloc(size);
        if (size == 0 || stdio_buf == NULL || setvbuf(out, stdio_buf, _IOFBF, size) != 0)
            return 1;
    }
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons((unsigned short)atoi(argv[2]));
    if (sock < 0 || inet_aton(argv[1], &addr.sin_addr) == 0 ||
        connect(sock, (struct sockaddr *)&addr, sizeof(addr)) != 0)
        return 1;

    char request[1024];
    int len = snprintf(request, sizeof(request), "GET %s HTTP/1.1\r\nHost:%s\r\n\r\n",
                       argv[3], argv[1]);
    if (len <= 0 || (size_t)len >= sizeof(request) || send(sock, request, (size_t)len, 0) != len)
        return 1;

    char header[1025];
    int header_len = 0;
    while (header_len < 1024) {
        if (recv(sock, &header[header_len], 1, 0) != 1)
            return 1;
        header_len++;
        if (header_len >= 4 && memcmp(&header[header_len - 4], "\r\n\r\n", 4) == 0)
            break;
    }
    header[header_len] = '\0';
    const char *field = strstr(header, "Content-Length:");
    if (field == NULL)
        return 1;
    long long length = atoll(field + strlen("Content-Length:"));

    char chunk[1024];
    long long received = 0;
    while (received < length) {
        ssize_t n = recv(sock, chunk, sizeof(chunk), 0);
        if (n <= 0)
            return 1;
        received += n;
        if (fwrite(chunk, 1, (size_t)n, out) != (size_t)n)
            return 1;
    }
    close(sock);
    int rc = fclose(out) == 0 ? 0 : 1;
    free(stdio_buf);
    return rc;
}
