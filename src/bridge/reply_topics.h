// Where a reply may not go, beyond the bridge's own tree: a reply is published with the
// bridge's rights, so a response topic must not make it write where a client could not, or
// make it a command to a bridge (itself or another). Pure.
#pragma once

#include <string>
#include <string_view>

namespace schaltix::bridge {

// Why `topic` is refused as a response topic for a bridge under `baseTopic`, or empty: the
// broker's own topics ("$SYS/..."), anything under the base topic (every bridge's tree), and
// anything that reads as a bridge's command topic under any base and id.
std::string foreignTopicRefusal(std::string_view topic, std::string_view baseTopic);

}  // namespace schaltix::bridge
