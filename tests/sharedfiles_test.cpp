// Files in shared directories: a replacement created exclusively beside the
// name, written whole and renamed onto it, whatever was at the name before.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "sharedfiles.h"
#include "fake/files.h"

namespace {

// Runs the file replacement against a scratch directory and inspects the result on disk. The first
// test plants a different object at the target name for each case, replaces it, then checks type,
// mode, owner, content and a bystander file. The second covers the two ways a replacement ends
// without a new file: a failed rename and an explicit abort. Both count directory entries, so a
// leftover temporary file shows up as one too many.
class FileReplaceTest : public fake::TempDirTest {
protected:
    FileReplaceTest() : TempDirTest("/tmp/plug_replace_XXXXXX", "target") {}
    // Returns at most 256 bytes; a failed open yields a marker text, which keeps it distinct from
    // an empty file.
    std::string read(const std::string &p)
    {
        FILE *f = fopen(p.c_str(), "rb");
        if (f == nullptr)
            return "<absent>";
        char buf[256];
        size_t n = fread(buf, 1, sizeof(buf), f);
        fclose(f);
        return std::string(buf, n);
    }
    // Only the target (and what the test planted) may be left.
    size_t entries() { return fake::dir_entries(dir_).size(); }
};

TEST_F(FileReplaceTest, EachPriorStateIsReplacedNeverFollowed)
{
    struct Case {
        const char *name;
        void (*plant)(const std::string &path, const std::string &other);
    } cases[] = {
        {"absent", [](const std::string &, const std::string &) {}},
        {"own file",
         [](const std::string &p, const std::string &) {
             FILE *f = fopen(p.c_str(), "w");
             fputs("old", f);
             fclose(f);
         }},
        {"link to another file",
         [](const std::string &p, const std::string &o) { ASSERT_EQ(symlink(o.c_str(), p.c_str()), 0); }},
        {"world-writable file",
         [](const std::string &p, const std::string &) {
             FILE *f = fopen(p.c_str(), "w");
             fclose(f);
             chmod(p.c_str(), 0666);
         }},
        {"fifo", [](const std::string &p, const std::string &) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
    };
    for (const Case &c : cases) {
        const std::string other = dir_ + "/other";
        FILE *f = fopen(other.c_str(), "w");
        fputs("precious", f);
        fclose(f);
        c.plant(path_, other);
        EXPECT_EQ(file_replace_all(path_.c_str(), "104", 3), 0) << c.name;
        struct stat st;
        // lstat does not follow links, so a symlink still at the name fails the regular-file
        // check.
        ASSERT_EQ(lstat(path_.c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << c.name;
        EXPECT_EQ(st.st_uid, geteuid()) << c.name;
        EXPECT_EQ(read(path_), "104") << c.name;
        EXPECT_EQ(read(other), "precious") << c.name;
        // Target plus bystander make 2; a forgotten temporary would make 3.
        EXPECT_EQ(entries(), 2u) << c.name;
        // Both names must be free again, since symlink and mkfifo fail on an existing name.
        unlink(path_.c_str());
        unlink(other.c_str());
    }
}

TEST_F(FileReplaceTest, DirectoryAtTheNameFailsAndLeavesNothing)
{
    ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
    // A regular file cannot be renamed onto a directory, so the failure comes at the last step.
    EXPECT_EQ(file_replace_all(path_.c_str(), "1", 1), kFileReplaceRename);
    EXPECT_EQ(entries(), 1u);

    FileReplace fr;
    ASSERT_EQ(file_replace_begin(&fr, (dir_ + "/partial").c_str()), 0);
    ASSERT_EQ(file_replace_write(&fr, "half", 4), 0);
    file_replace_abort(&fr);
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(read(dir_ + "/partial"), "<absent>");
}

}  // namespace
