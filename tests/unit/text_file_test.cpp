// A settings file as the program reads it.
#include "daemon/text_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace schaltix::daemon {
namespace {

// Gives each test a new folder of its own, removed with its contents afterwards.
class TextFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char dir[] = "/tmp/text-file-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0); }
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // path is returned.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(TextFileTest, ReadsTheWholeText) {
  const std::string text = "port = \"/dev/ttyUSB0\"\n" + std::string(10000, '#') + "\n";
  const TextFile file = readTextFile(write("a.toml", text));
  EXPECT_EQ(file.status, TextFile::Status::read);
  EXPECT_EQ(file.text, text);
  EXPECT_EQ(problem(file), "");
  // An empty file counts as read, not as a failure.
  EXPECT_EQ(readTextFile(write("empty", "")).status, TextFile::Status::read);
}

// Read as a file, a folder gave an empty text: no port for a config, an empty password.
TEST_F(TextFileTest, AFolderIsSaidAsSuch) {
  const TextFile file = readTextFile(dir_);
  EXPECT_EQ(file.status, TextFile::Status::folder);
  EXPECT_EQ(problem(file), "is a directory");
}

TEST_F(TextFileTest, WhatCannotBeReadSaysWhy) {
  const TextFile missing = readTextFile(dir_ + "/absent.toml");
  EXPECT_EQ(missing.status, TextFile::Status::failed);
  EXPECT_EQ(problem(missing), "No such file or directory");
  const std::string file = write("a.toml", "");
  // A file used as a folder gives another system error than a missing file, and the message must
  // follow it.
  EXPECT_EQ(problem(readTextFile(file + "/b.toml")), "Not a directory");
}

TEST_F(TextFileTest, AnEndlessFileStops) {
  // Exactly the limit still passes; one byte more does not.
  EXPECT_EQ(readTextFile(write("big", std::string(kMaxTextFileBytes, 'x'))).status,
            TextFile::Status::read);
  const TextFile big = readTextFile(write("bigger", std::string(kMaxTextFileBytes + 1, 'x')));
  EXPECT_EQ(big.status, TextFile::Status::tooLong);
  EXPECT_EQ(problem(big), "is longer than 1024 KiB");
  // This device has no end, so only counting the bytes can stop the reader.
  EXPECT_EQ(readTextFile("/dev/zero").status, TextFile::Status::tooLong);
}

}  // namespace
}  // namespace schaltix::daemon
