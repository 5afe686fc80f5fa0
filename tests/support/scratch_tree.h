// A folder of the tests' own under /tmp, gone with the test: fake /proc, /sys, /etc or /dev
// trees for the readers of the system's facts, made of plain files and links.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace schaltix::testing {

class ScratchTree {
 public:
  ScratchTree() {
    char pattern[] = "/tmp/schaltix-tree-XXXXXX";
    if (mkdtemp(pattern) != nullptr) root_ = pattern;
  }
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;
  ~ScratchTree() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  const std::string& root() const { return root_; }
  std::string path(const std::string& below) const { return root_ + "/" + below; }

  // The file `below`, with its folders, holding `text`.
  void write(const std::string& below, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path(below)).parent_path());
    std::ofstream(path(below), std::ios::binary) << text;
  }
  void link(const std::string& below, const std::string& target) const {
    std::filesystem::create_directories(std::filesystem::path(path(below)).parent_path());
    std::filesystem::create_symlink(target, path(below));
  }
  void folder(const std::string& below) const { std::filesystem::create_directories(path(below)); }

 private:
  std::string root_;
};

}  // namespace schaltix::testing
