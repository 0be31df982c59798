// Files in shared directories: exclusive create beside the name, then
// rename. No state is kept between calls.
#include "sharedfiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"

// ---- Files in shared directories -------------------------------------------

int file_replace_begin(FileReplace *fr, const char *path)
{
    // Set before the first check can fail, so an abort after a failed begin finds nothing to close
    // or unlink.
    fr->fd = -1;
    fr->tmp_path[0] = '\0';
    if (text_copy(fr->path, path, sizeof(fr->path)) >= sizeof(fr->path)) {
        errno = ENAMETOOLONG;
        return kFileReplaceNameTooLong;
    }
    // The suffix adds 7 characters and the terminator one more, so a path of 248 characters just
    // fits in 256 bytes; one of 249 passes the check above and fails here.
    int n = snprintf(fr->tmp_path, sizeof(fr->tmp_path), "%s.XXXXXX", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(fr->tmp_path)) {
        // A cut-off name must not stay, since abort unlinks whatever tmp_path holds.
        fr->tmp_path[0] = '\0';
        errno = ENAMETOOLONG;
        return kFileReplaceNameTooLong;
    }
    // mkstemp creates with O_CREAT | O_EXCL: an existing name, a link
    // included, is never opened.
    fr->fd = mkstemp(fr->tmp_path);
    if (fr->fd < 0) {
        fr->tmp_path[0] = '\0';
        return kFileReplaceCreate;
    }
    // mkstemp creates the file with mode 0600, and fchmod is not subject to the umask.
    if (fchmod(fr->fd, 0644) != 0) {
        int saved = errno;
        file_replace_abort(fr);
        errno = saved;
        return kFileReplaceCreate;
    }
    return 0;
}

int file_replace_write(FileReplace *fr, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fr->fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The descriptor stays open and the partial file stays on disk until the caller runs
            // file_replace_abort.
            return kFileReplaceWrite;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int file_replace_commit(FileReplace *fr)
{
    int fd = fr->fd;
    // Forgotten before the close, so a later abort cannot close a number that another thread has
    // been given since.
    fr->fd = -1;
    if (close(fd) != 0) {
        int saved = errno;
        unlink(fr->tmp_path);
        fr->tmp_path[0] = '\0';
        errno = saved;
        return kFileReplaceWrite;
    }
    if (rename(fr->tmp_path, fr->path) != 0) {
        int saved = errno;
        unlink(fr->tmp_path);
        fr->tmp_path[0] = '\0';
        errno = saved;
        return kFileReplaceRename;
    }
    // The temporary name is gone after the rename; clearing it keeps a later abort from unlinking
    // it.
    fr->tmp_path[0] = '\0';
    return 0;
}

void file_replace_abort(FileReplace *fr)
{
    int saved = errno;
    if (fr->fd >= 0)
        close(fr->fd);
    fr->fd = -1;
    if (fr->tmp_path[0] != '\0')
        unlink(fr->tmp_path);
    fr->tmp_path[0] = '\0';
    errno = saved;
}

int file_replace_all(const char *path, const void *data, size_t len)
{
    FileReplace fr;
    int rc = file_replace_begin(&fr, path);
    if (rc != 0)
        return rc;
    rc = file_replace_write(&fr, data, len);
    // Only a failed write needs the abort here: begin and commit clean up after their own
    // failures.
    if (rc != 0) {
        file_replace_abort(&fr);
        return rc;
    }
    return file_replace_commit(&fr);
}
