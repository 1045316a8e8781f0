#include "text_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include "durability.h"
#include "saving.h"
#include "test_support.h"

namespace {

// Both steps of saving, for one file: the failure of either, or 0.
int save_alone(const std::string& path, const std::string& text,
               const loaded_file& loaded) {
  save_batch batch;
  int error = save_text_file(path.c_str(), text, loaded, batch);
  std::vector<save_failure> failures = complete_saves(batch);
  if (error == 0 && !failures.empty())
    error = failures.front().error;
  return error;
}

// Saves `text` over the file as a run does, after loading it.
int load_and_save(const std::string& path, const std::string& text) {
  std::string was;
  loaded_file loaded;
  int error = load_text_file(path.c_str(), was, loaded);
  return error != 0 ? error : save_alone(path, text, loaded);
}

struct load_case {
  std::string on_disk;
  std::string loaded;
};

class LoadTextFile : public testing::TestWithParam<load_case> {};

TEST_P(LoadTextFile, EndsEveryLineWithOneLineFeedAndKeepsAllBytes) {
  temp_dir dir;
  write_file(dir.file("a.txt"), GetParam().on_disk);
  std::string text = "left over";
  loaded_file loaded;
  ASSERT_EQ(load_text_file(dir.file("a.txt").c_str(), text, loaded), 0);
  EXPECT_EQ(text, GetParam().loaded);
  EXPECT_EQ(holds_loaded_bytes(text, loaded), text == GetParam().on_disk);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LoadTextFile,
    testing::Values(load_case{"abc", "abc\n"}, load_case{"", ""},
                    load_case{"\n", "\n"}, load_case{"a\n\nb\n", "a\n\nb\n"},
                    load_case{std::string("a\0b\n\0", 5),
                              std::string("a\0b\n\0\n", 6)},
                    // Carriage returns are bytes like any other here.
                    load_case{"a\r\nb", "a\r\nb\n"},
                    load_case{std::string(5 << 20, 'x'),
                              std::string(5 << 20, 'x') + "\n"}));

TEST(LoadTextFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  temp_dir dir;
  write_file(dir.file("target"), "text\n");
  ASSERT_EQ(mkfifo(dir.file("fifo.txt").c_str(), 0600), 0);
  ASSERT_EQ(symlink("target", dir.file("link.txt").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("d.txt").c_str(), 0700), 0);
  struct failure {
    const char* name;
    int error;
  };
  for (failure f :
       {failure{"fifo.txt", file_not_regular},
        failure{"link.txt", file_is_symbolic_link},
        failure{"d.txt", file_not_regular}, failure{"gone.txt", ENOENT}}) {
    std::string text;
    loaded_file loaded;
    EXPECT_EQ(load_text_file(dir.file(f.name).c_str(), text, loaded), f.error)
        << f.name;
    EXPECT_EQ(text, "") << f.name;
  }
}

TEST(ExamineEntry, TellsFilesFromLinksAndOtherEntries) {
  temp_dir dir;
  write_file(dir.file("file.txt"), "");
  ASSERT_EQ(symlink("file.txt", dir.file("link.txt").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo.txt").c_str(), 0600), 0);
  int error = -1;
  file_identity info;
  EXPECT_EQ(examine_entry(dir.file("file.txt").c_str(), info, error),
            entry_kind::regular_file);
  EXPECT_EQ(examine_entry(dir.file("link.txt").c_str(), info, error),
            entry_kind::symbolic_link);
  EXPECT_EQ(examine_entry(dir.file("fifo.txt").c_str(), info, error),
            entry_kind::other);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(examine_entry(dir.file("gone.txt").c_str(), info, error),
            entry_kind::missing);
  EXPECT_EQ(error, ENOENT);
}

TEST(SaveTextFile, ReplacesTheContentWithExactlyTheText) {
  temp_dir dir;
  for (const std::string& text : {std::string("bitmap = gfx/title.pcx\n"),
                                  std::string(), std::string("a\0\r\n", 4)}) {
    write_file(dir.file("a.txt"), "old content that is longer\n");
    ASSERT_EQ(load_and_save(dir.file("a.txt"), text), 0);
    EXPECT_EQ(read_file(dir.file("a.txt")), text);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.txt"});
  }
}

TEST(SaveTextFile, KeepsPermissionBitsAndOwnership) {
  temp_dir dir;
  std::string path = dir.file("a.txt");
  for (mode_t mode : {0640, 0604, 0755, 0400}) {
    write_file(path, "x\n");
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    if (running_as_root()) {
      ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(load_and_save(path, "y\n"), 0);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode);
    if (running_as_root()) {
      EXPECT_EQ(info.st_uid, nobody);
      EXPECT_EQ(info.st_gid, nobody);
    }
  }
}

// Removed by another program after it was loaded, a file stays removed.
TEST(SaveTextFile, DoesNotCreateAFileThatIsGone) {
  temp_dir dir;
  std::string path = dir.file("gone.txt");
  write_file(path, "X\n");
  std::string text;
  loaded_file loaded;
  ASSERT_EQ(load_text_file(path.c_str(), text, loaded), 0);
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(save_alone(path, "x\n", loaded), ENOENT);
  EXPECT_TRUE(list_dir(dir.path).empty());
}

// Root may write anywhere: as root the save is made as the unprivileged
// user, in a child process of its own.
int load_and_save_unprivileged(const temp_dir& dir, const std::string& path,
                               const std::string& text) {
  if (!running_as_root())
    return load_and_save(path, text);
  if (chown(dir.path.c_str(), nobody, nobody) != 0 ||
      chown(path.c_str(), nobody, nobody) != 0) {
    return -1000;
  }
  pid_t child = fork();
  if (child == 0) {
    bool dropped = setgid(nobody) == 0 && setuid(nobody) == 0;
    _exit(dropped ? load_and_save(path, text) & 0xFF : 255);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1001;
}

TEST(SaveTextFile, LeavesTheOriginalWhenTheDirectoryIsNotWritable) {
  temp_dir dir;
  write_file(dir.file("a.txt"), "old\n");
  ASSERT_EQ(chmod(dir.path.c_str(), 0500), 0);
  EXPECT_EQ(load_and_save_unprivileged(dir, dir.file("a.txt"), "new\n"),
            EACCES);
  chmod(dir.path.c_str(), 0700);
  EXPECT_EQ(read_file(dir.file("a.txt")), "old\n");
  EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.txt"});
}

// Another program that writes to the file between loading and saving
// keeps its change; one that wrote exactly the text leaves nothing to do.
TEST(SaveTextFile, KeepsAChangeMadeSinceTheFileWasLoaded) {
  temp_dir dir;
  std::string path = dir.file("a.txt");
  struct change {
    std::string written;
    int expected;
  };
  for (const change& c :
       {change{"theirs, a longer text\n", file_changed_while_converted},
        change{"ours\n", 0}}) {
    write_file(path, "Mine\n");
    std::string text;
    loaded_file loaded;
    ASSERT_EQ(load_text_file(path.c_str(), text, loaded), 0);
    write_file(dir.file("other"), c.written);
    ASSERT_EQ(rename(dir.file("other").c_str(), path.c_str()), 0);
    EXPECT_EQ(save_alone(path, "ours\n", loaded), c.expected);
    EXPECT_EQ(read_file(path), c.written);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.txt"});
  }
}

// Before Linux 5.8 syncfs keeps write-back errors to itself.
TEST(Durability, TrustsSyncfsOnlyFromLinux58) {
  for (const char* release : {"5.8.0", "5.10.0-28-amd64", "6.1.0-18-arm64",
                              "10.0.1", "5.15.153.1-microsoft-standard-WSL2"})
    EXPECT_TRUE(syncfs_reports_write_errors(release)) << release;
  for (const char* release : {"5.7.19", "4.19.0-26-amd64", "3.10.0-1160.el7",
                              "2.6.78", "5", "", "unknown"})
    EXPECT_FALSE(syncfs_reports_write_errors(release)) << release;
}

// A batch's new files are made durable with one commit of the journal
// only where it takes along every change before it and flushes the
// disk's cache: ext4 with a journal in ordered mode and its barriers, and
// xfs; elsewhere with a sync of the whole file system where that
// reaches the storage, else one a file.
TEST(Durability, CommitsTheJournalOnlyWhereItTakesEveryEarlierChange) {
  constexpr unsigned long ext4 = 0xEF53;
  constexpr unsigned long xfs = 0x58465342;
  const std::string ext4_ordered =
      "rw\nbsddf\nbarrier\nauto_da_alloc\ncommit=5\ndata=ordered\n";
  struct barrier_case {
    unsigned long type;
    std::string options;
    bool syncfs_reports;
    batch_barrier barrier;
  };
  const barrier_case cases[] = {
      {ext4, ext4_ordered, true, batch_barrier::journal},
      {ext4, "rw\nbarrier\ndata=writeback\n", true,
       batch_barrier::whole_file_system},
      {ext4, "rw\nbarrier\ndata=journal\n", true,
       batch_barrier::whole_file_system},
      {ext4, "rw\nnobarrier\ndata=ordered\n", true,
       batch_barrier::whole_file_system},
      // Without a journal ext4 names no data mode.
      {ext4, "rw\nbsddf\nbarrier\ncommit=5\n", true,
       batch_barrier::whole_file_system},
      {ext4, "", true, batch_barrier::whole_file_system},
      {ext4, ext4_ordered, false, batch_barrier::each_file},
      {xfs, "rw,inode64,logbufs=8,logbsize=32k,noquota", true,
       batch_barrier::log},
      {xfs, "rw,nobarrier,inode64", true, batch_barrier::whole_file_system},
      {xfs, "", true, batch_barrier::whole_file_system},
      {xfs, "rw,inode64", false, batch_barrier::each_file},
      // btrfs's sync of a file logs that file alone.
      {0x9123683E, "rw,ssd,space_cache=v2", true,
       batch_barrier::whole_file_system},
      {0x01021994 /* tmpfs */, "rw", true, batch_barrier::whole_file_system},
      {0x65735546 /* FUSE */, "rw", true, batch_barrier::each_file},
      {0x6969 /* NFS */, "rw", true, batch_barrier::each_file},
  };
  for (const barrier_case& c : cases) {
    EXPECT_EQ(barrier_for(c.type, c.options, c.syncfs_reports), c.barrier)
        << std::hex << c.type << " " << c.options << " " << c.syncfs_reports;
  }
}

}  // namespace
