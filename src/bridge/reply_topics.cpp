#include "bridge/reply_topics.h"

#include <vector>

namespace schaltix::bridge {

namespace {

std::vector<std::string_view> split(std::string_view topic) {
  std::vector<std::string_view> levels;
  for (;;) {
    const std::size_t slash = topic.find('/');
    levels.push_back(topic.substr(0, slash));
    if (slash == std::string_view::npos) return levels;
    topic.remove_prefix(slash + 1);
  }
}

// "card7", "relay3": the word and digits, whatever their value, as any bridge's reading of
// them would at least call the topic a command.
bool numbered(std::string_view level, std::string_view word) {
  if (level.size() <= word.size() || level.substr(0, word.size()) != word) return false;
  for (const char c : level.substr(word.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

bool commandAt(const std::vector<std::string_view>& l, std::size_t at) {
  const std::size_t n = l.size() - at;
  if (n == 3 && l[at] == "bridge" && l[at + 1] == "request") return true;
  if (!numbered(l[at], "card")) return false;
  if (n == 2) return l[at + 1] == "set" || l[at + 1] == "get";
  return n == 3 && numbered(l[at + 1], "relay") && l[at + 2] == "set";
}

bool under(std::string_view topic, std::string_view root) {
  return topic.size() > root.size() && topic.substr(0, root.size()) == root &&
         topic[root.size()] == '/';
}

}  // namespace

std::string foreignTopicRefusal(std::string_view topic, std::string_view baseTopic) {
  if (!topic.empty() && topic.front() == '$') return "it is one of the broker's own topics";
  if (topic == baseTopic || under(topic, baseTopic)) return "it is under the bridges' topics";
  const std::vector<std::string_view> levels = split(topic);
  // At least one level of base and one of id before the command's own levels.
  for (std::size_t at = 2; at < levels.size(); ++at)
    if (commandAt(levels, at)) return "it would be a command topic of a bridge";
  return "";
}

}  // namespace schaltix::bridge
