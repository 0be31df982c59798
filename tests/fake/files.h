// Files and directories of the tests: a directory of the test's own below
// /tmp (and a fixture that has one), what is in it, removing it (links
// removed, never followed), whole file contents, patterned bytes, and the
// MD5 text of bytes as an upgrade command carries it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "md5.h"

namespace fake {

// A new directory made from `tmpl`, a path ending in XXXXXX
// ("/tmp/plug-dl-XXXXXX"); "" when it cannot be made.
inline std::string temp_dir(const char *tmpl)
{
    std::vector<char> name(tmpl, tmpl + strlen(tmpl) + 1);
    return mkdtemp(name.data()) == nullptr ? std::string() : std::string(name.data());
}

// The names in `dir` other than "." and "..", sorted; none when it cannot
// be read (*readable, when given, says which).
inline std::vector<std::string> dir_entries(const std::string &dir, bool *readable = nullptr)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (readable != nullptr)
        *readable = d != nullptr;
    if (d == nullptr)
        return names;
    while (const struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The number of names in `dir` other than "." and ".." (threads in
// /proc/self/task, descriptors in /proc/self/fd); -1 when it cannot be read.
inline int dir_count(const std::string &dir)
{
    bool readable = false;
    const size_t n = dir_entries(dir, &readable).size();
    return readable ? static_cast<int>(n) : -1;
}

// Removes everything in `dir` and below, keeping `dir`: a link is removed
// itself, never what it points to. False when anything stayed.
inline bool remove_below(const std::string &dir)
{
    bool ok = true;
    for (const std::string &name : dir_entries(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            ok = false;
        } else if (S_ISDIR(st.st_mode)) {
            ok = remove_below(path) && ok;
            ok = rmdir(path.c_str()) == 0 && ok;
        } else {
            ok = unlink(path.c_str()) == 0 && ok;
        }
    }
    return ok;
}

// Removes `dir` with everything in it. False when anything stayed.
inline bool remove_dir(const std::string &dir)
{
    const bool ok = remove_below(dir);
    return rmdir(dir.c_str()) == 0 && ok;
}

// A test with a directory of its own, made from `tmpl` (see temp_dir), and
// `path_`, the name `name` in it; the directory goes afterwards with all
// that is in it.
class TempDirTest : public ::testing::Test {
protected:
    TempDirTest(const char *tmpl, const char *name) : tmpl_(tmpl), name_(name) {}
    void SetUp() override
    {
        dir_ = temp_dir(tmpl_);
        ASSERT_FALSE(dir_.empty()) << tmpl_;
        path_ = dir_ + "/" + name_;
    }
    void TearDown() override
    {
        if (!dir_.empty()) {
            EXPECT_TRUE(remove_dir(dir_)) << dir_;
        }
    }
    std::string dir_;
    std::string path_;

private:
    const char *tmpl_;
    const char *name_;
};

// The bytes of the file at `path`; "" when it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return bytes;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        bytes.append(buf, n);
    fclose(f);
    return bytes;
}

// `size` bytes in a pattern: byte i is (i * step + first) & 0xFF.
inline std::string pattern_bytes(size_t size, unsigned step, unsigned first)
{
    std::string bytes;
    for (size_t i = 0; i < size; i++)
        bytes.push_back(static_cast<char>((i * step + first) & 0xFF));
    return bytes;
}

// The 32 lower-case hex digits of a digest.
inline std::string md5_text(const uint8_t digest[16])
{
    char text[kMd5HexSize];
    for (int i = 0; i < 16; i++)
        snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

// The MD5 text of `bytes`.
inline std::string md5_hex(const std::string &bytes)
{
    Md5Context ctx;
    md5_init(&ctx);
    md5_update(&ctx, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    uint8_t digest[16];
    md5_final(&ctx, digest);
    return md5_text(digest);
}

}  // namespace fake
