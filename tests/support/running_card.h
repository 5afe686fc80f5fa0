// The virtual card program, run for a test on a pseudo-terminal of its own.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace schaltix::testing {

// The card program, started with the given options; stopped with SIGTERM at the end.
class RunningCard {
 public:
  explicit RunningCard(std::vector<std::string> options) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<std::string> words{VIRTUAL_CARD_PROGRAM, "--ascii"};
      words.insert(words.end(), options.begin(), options.end());
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    stdout_ = fdopen(out[0], "r");
    char first[512] = {};
    // "virtual card on /dev/pts/N, 1 card"
    if (stdout_ != nullptr && std::fgets(first, sizeof first, stdout_) != nullptr) {
      const std::string line = first;
      const std::string lead = "virtual card on ";
      if (line.rfind(lead, 0) == 0)
        device_ = line.substr(lead.size(), line.find(',') - lead.size());
    }
    // The drawings go on for as long as the card runs; a full pipe would stop the card.
    if (stdout_ != nullptr)
      drain_ = std::thread([file = stdout_] {
        char discard[4096];
        while (std::fread(discard, 1, sizeof discard, file) > 0) {
        }
      });
  }
  ~RunningCard() {
    stop();
    if (drain_.joinable()) drain_.join();
    if (stdout_ != nullptr) std::fclose(stdout_);
  }
  RunningCard(const RunningCard&) = delete;
  RunningCard& operator=(const RunningCard&) = delete;

  const std::string& device() const { return device_; }
  pid_t pid() const { return pid_; }

  // Tells the card to stop and waits until it has.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* stdout_ = nullptr;
  std::string device_;
  std::thread drain_;
};

}  // namespace schaltix::testing
