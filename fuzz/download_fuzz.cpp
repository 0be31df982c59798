// Fuzzes the download client's handling of the server's answer, header and
// body, through a real connection: a server thread on 127.0.0.1 accepts the
// client, reads its request and answers with the input bytes, in pieces,
// then closes.
//
// Input: byte 0 picks the piece size of the answer (byte + 1; the pieces
// are flushed one by one so that the client meets short reads); the rest is
// the answer.
//
// Checked beyond the sanitizers: the request is a GET of the asked path
// ending in an empty line; the result is one of the documented codes that
// can happen with this server (not "cannot open file", "cannot connect",
// "request not sent", "cannot replace" or "cannot digest"); a download
// reported whole left a file.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

#include "download.h"
#include "fuzz_util.h"

namespace {

int listen_fd = -1;
int listen_port = 0;
fuzz::ScratchFile *local_file;

// Serves one connection: reads the request up to its empty line, sends the
// answer in pieces and closes. Gives up after 2 s without a client.
void serve_one(const uint8_t *answer, size_t size, size_t piece, std::string *request)
{
    struct pollfd p = {listen_fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1)
        return;
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0)
        return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    char c;
    while (request->size() < 4096 &&
           (request->size() < 4 || request->compare(request->size() - 4, 4, "\r\n\r\n") != 0) &&
           recv(fd, &c, 1, 0) == 1)
        request->push_back(c);
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        // The client may stop reading and close early: no SIGPIPE.
        if (send(fd, answer + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
            break;
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_log();
    // A stalled answer ends the download quickly instead of after 30 s.
    PlugHooks h = plug_hooks();
    h.download_timeout_ms = 500;
    plug_set_hooks(&h);
    local_file = new fuzz::ScratchFile("plug_download_fuzz");
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addr_len = sizeof(addr);
    if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(listen_fd, 4) != 0 ||
        getsockname(listen_fd, reinterpret_cast<sockaddr *>(&addr), &addr_len) != 0)
        abort();
    listen_port = ntohs(addr.sin_port);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = data[0] + 1u;
    std::string request;
    std::thread server(serve_one, data + 1, size - 1, piece, &request);
    const int rc = download_file("127.0.0.1", listen_port, "/plug/plug.bin", local_file->path());
    server.join();

    const std::string want = "GET /plug/plug.bin HTTP/1.1\r\n";
    if (request.compare(0, want.size(), want) != 0 ||
        request.compare(request.size() - 4, 4, "\r\n\r\n") != 0)
        abort();
    // Not possible here: a directory at the name (-14), a digest (-15, not
    // asked for), and the failures before any answer.
    if (rc > 0 || rc < kDownloadErrNoRoom || rc == kDownloadErrFile ||
        rc == kDownloadErrConnect || rc == kDownloadErrRequest)
        abort();
    struct stat st;
    if (rc == 0 && stat(local_file->path(), &st) != 0)
        abort();
    return 0;
}
