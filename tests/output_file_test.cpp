// Output files appear whole or not at all: until Commit() the final path holds what it held, an
// output given up on leaves nothing behind, and a file written again stays the file it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "sim/base/OutputFile.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a directory named after the process id, so test processes running at once stay
// apart, and TearDown empties it before the next test.
class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("peisim_output_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // A set, because directory iteration has no fixed order; a leftover temporary file would show up
  // as an extra name.
  std::set<std::string> Entries() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename());
    return names;
  }

  fs::path dir_;
};

TEST_F(OutputFileTest, TheOldFileStaysUntilCommitAndAnUncommittedOneLeavesNothing) {
  const fs::path path = dir_ / "out.txt";
  std::ofstream(path) << "old";
  {
    sim::OutputFile given_up(path.string(), "out.txt");
    given_up.stream() << "half of it";
    // Without the flush the text could still sit in the stream's buffer, and the check below would
    // prove little.
    given_up.stream().flush();
    EXPECT_EQ(Read(path), "old");
  }
  EXPECT_EQ(Read(path), "old");
  EXPECT_EQ(Entries(), std::set<std::string>{"out.txt"});

  sim::OutputFile file(path.string(), "out.txt");
  file.stream() << "new";
  // The object is still alive for the checks below, so Commit() itself must have put the file in
  // place and left no other entry.
  file.Commit();
  EXPECT_EQ(Read(path), "new");
  EXPECT_EQ(Entries(), std::set<std::string>{"out.txt"});
}

TEST_F(OutputFileTest, AFileWrittenAgainKeepsItsModeAndALinkKeepsNamingIt) {
  const fs::path target = dir_ / "target.txt";
  const fs::path link = dir_ / "link.txt";
  std::ofstream(target) << "old";
  // Set explicitly because the umask shapes the mode at creation.
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  // The relative target resolves against the link's own directory.
  fs::create_symlink(target.filename(), link);

  sim::OutputFile file(link.string(), "link.txt");
  file.stream() << "new";
  file.Commit();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Read(target), "new");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mask drops the file-type bits, so 0100640 compares as 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Entries(), (std::set<std::string>{"link.txt", "target.txt"}));
}

}  // namespace
