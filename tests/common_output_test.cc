// Outputs written beside their final name: kept only when asked, an
// existing file untouched otherwise, nothing left behind by a signal.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "common/files.h"
#include "tests/harness.h"

namespace {

std::vector<std::string> names(const std::string& folder) {
  std::vector<std::string> got;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return got;
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") got.push_back(n);
  }
  closedir(d);
  return got;
}

mode_t modeof(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void put(OutputFile& out, const std::string& text) {
  ASSERT_EQ(fwrite(text.data(), 1, text.size(), out.f), text.size());
}

TEST(OutputFiles, KeptOnlyWhenAskedAndNeverBeforeTheEnd) {
  TempDir d;
  const mode_t oldmask = umask(027);
  // A new name: invisible until kept, unreadable to others while it is
  // written, then with the mode a create gives.
  OutputFile out;
  ASSERT_EQ(createoutput((d / "new").c_str(), false, nullptr, 0, &out), CreateResult::ok);
  put(out, "fresh");
  EXPECT_FALSE(fileexists(d / "new"));
  EXPECT_EQ(names(d.path).size(), 1u);
  EXPECT_EQ(modeof(out.temp), 0600u);
  EXPECT_FALSE(out.replaces);
  ASSERT_TRUE(keepoutput(out));
  EXPECT_EQ(readfile(d / "new"), "fresh");
  EXPECT_EQ(modeof(d / "new"), 0640u);
  EXPECT_EQ(names(d.path), std::vector<std::string>{"new"});

  // An existing file: dropping leaves it as it was; keeping replaces it.
  writefile(d / "old", "precious");
  ASSERT_EQ(chmod((d / "old").c_str(), 0604), 0);
  ASSERT_EQ(createoutput((d / "old").c_str(), true, nullptr, 0, &out), CreateResult::ok);
  EXPECT_TRUE(out.replaces);
  put(out, "lost");
  dropoutput(out);
  EXPECT_EQ(readfile(d / "old"), "precious");
  EXPECT_EQ(modeof(d / "old"), 0604u);
  EXPECT_EQ(names(d.path).size(), 2u);
  ASSERT_EQ(createoutput((d / "old").c_str(), false, nullptr, 0, &out), CreateResult::ok);
  put(out, "replaced");
  EXPECT_EQ(modeof(out.temp), 0600u);
  ASSERT_TRUE(keepoutput(out));
  EXPECT_EQ(readfile(d / "old"), "replaced");

  // The replaced file's mode stays as far as it is no more open than a new
  // file's (0640 under this umask): the common bits of the two.
  const struct {
    mode_t before, after;
  } modes[] = {{0604, 0600}, {0600, 0600}, {0400 | 0200, 0600}, {0666, 0640}, {0777, 0640},
               {04755, 0640}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.before);
    ASSERT_EQ(chmod((d / "old").c_str(), m.before), 0);
    ASSERT_EQ(createoutput((d / "old").c_str(), false, nullptr, 0, &out), CreateResult::ok);
    EXPECT_EQ(modeof(out.temp), 0600u);
    put(out, "again");
    ASSERT_TRUE(keepoutput(out));
    EXPECT_EQ(modeof(d / "old"), m.after);
  }
  ASSERT_EQ(chmod((d / "old").c_str(), 0600), 0);

  // Through a link the file pointed to is replaced; the link stays.
  ASSERT_EQ(symlink("old", (d / "link").c_str()), 0);
  ASSERT_EQ(createoutput((d / "link").c_str(), false, nullptr, 0, &out), CreateResult::ok);
  put(out, "via link");
  ASSERT_TRUE(keepoutput(out));
  struct stat lst;
  ASSERT_EQ(lstat((d / "link").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  EXPECT_EQ(readfile(d / "old"), "via link");
  EXPECT_EQ(names(d.path).size(), 3u);
  umask(oldmask);
}

TEST(OutputFiles, RefusalsAndDevices) {
  TempDir d;
  writefile(d / "in", "input");
  FILE* in = fopen((d / "in").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  const FileId avoid[1] = {fileidof(in)};
  OutputFile out;
  ASSERT_EQ(symlink("in", (d / "link").c_str()), 0);
  EXPECT_EQ(createoutput((d / "in").c_str(), false, avoid, 1, &out), CreateResult::samefile);
  EXPECT_EQ(createoutput((d / "link").c_str(), false, avoid, 1, &out), CreateResult::samefile);
  EXPECT_EQ(out.f, nullptr);
  fclose(in);
  EXPECT_EQ(readfile(d / "in"), "input");

  errno = 0;
  EXPECT_EQ(createoutput(d.path.c_str(), false, nullptr, 0, &out), CreateResult::failed);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(createoutput((d / "none/out").c_str(), false, nullptr, 0, &out), CreateResult::failed);
  EXPECT_EQ(errno, ENOENT);

  // A device is written directly: there is nothing to rename.
  ASSERT_EQ(createoutput("/dev/null", true, nullptr, 0, &out), CreateResult::ok);
  EXPECT_TRUE(out.temp.empty());
  put(out, "gone");
  EXPECT_TRUE(keepoutput(out));
  EXPECT_EQ(names(d.path).size(), 2u);
}

// A signal during the write removes the temporary file and leaves the old
// one; the process still ends by that signal.
TEST(OutputFiles, SignalRemovesTheTemporaryFile) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir d;
    writefile(d / "out", "precious");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      OutputFile out;
      if (createoutput((d / "out").c_str(), false, nullptr, 0, &out) != CreateResult::ok) _exit(2);
      fputs("partial", out.f);
      fflush(out.f);
      raise(sig);
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << sig;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(readfile(d / "out"), "precious");
    EXPECT_EQ(names(d.path), std::vector<std::string>{"out"});
  }
}

// Leaving without keeping (a self-check stop calls exit) removes it too.
TEST(OutputFiles, ExitWithoutKeepingRemovesTheTemporaryFile) {
  TempDir d;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    OutputFile out;
    if (createoutput((d / "out").c_str(), false, nullptr, 0, &out) != CreateResult::ok) _exit(2);
    fputs("partial", out.f);
    exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 4);
  EXPECT_TRUE(names(d.path).empty());
}

}  // namespace
