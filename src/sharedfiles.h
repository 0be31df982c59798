// sharedfiles: replacing a file in a shared directory (exclusive create beside
// the name, then rename), for the upgrade's status file and the state file.
// Threads: any thread; no state is kept between calls.
#pragma once

#include <cstddef>

// ---- Files in shared directories -------------------------------------------

// Replacing a file in a directory other users can write (/tmp): the new
// content goes into a new file created exclusively beside the name (never
// following a link, mode 0644, owned by the daemon's user), written whole,
// then renamed onto the name. A link, FIFO or foreign file planted at the
// name is replaced rather than opened, and a reader sees the old content or
// the new one, never a part.
struct FileReplace {
    int fd;             // the new file, -1 when none is open
    char tmp_path[256]; // its name beside the target
    char path[256];     // the target name
};

constexpr int kFileReplaceNameTooLong = -2; // the target name does not fit
constexpr int kFileReplaceCreate = -3;      // the new file cannot be created
constexpr int kFileReplaceWrite = -4;       // writing or flushing failed
constexpr int kFileReplaceRename = -5;      // the name cannot be replaced (a directory)

// Creates the new file beside path. Returns 0 (fr->fd open), or
// kFileReplaceNameTooLong / kFileReplaceCreate with errno set and nothing
// left behind.
int file_replace_begin(FileReplace *fr, const char *path);
// Writes len bytes whole (short writes continued, EINTR retried). Returns 0
// or kFileReplaceWrite.
int file_replace_write(FileReplace *fr, const void *data, size_t len);
// Flushes and closes the new file and renames it onto the target. Returns 0,
// kFileReplaceWrite, or kFileReplaceRename (errno set); on failure the new
// file is removed. fr is closed afterwards in every case.
int file_replace_commit(FileReplace *fr);
// Closes and removes the new file (after a failure); harmless when closed.
void file_replace_abort(FileReplace *fr);
// The three steps for a content held in memory. Returns 0 or the code of
// the step that failed (errno set).
int file_replace_all(const char *path, const void *data, size_t len);
