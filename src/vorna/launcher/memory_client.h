#pragma once

// The client of the running daemon that `vorna switch --wire` writes
// through: it finds the daemon by its discovery file and sends each verb
// as one authenticated wire request. One thread at a time; it keeps only
// the connection values it read at connect().

#include <optional>
#include <string>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/interchange/writers.h"

namespace vorna::launcher {

// The page of the listing of memories in `state` that `result` (a
// daemon's answer to "sdk_nodes" with a cursor) holds; nothing for an
// error map, another listing (a daemon that does not know the filter lists
// every memory) or one without a next cursor (a daemon that does not page
// it). Entries without a node id are passed over. Never throws.
std::optional<interchange::WirePage> _read_page(const Json& result, const std::string& state);

class MemoryClient : public interchange::WireClient {
 public:
  // `discovery_dir`: where the daemon's discovery file lies (nothing: the
  // runtime directory of the default data directory). `timeout_s` bounds
  // each request's connection, sending and every receive.
  explicit MemoryClient(std::optional<std::string> discovery_dir = std::nullopt, double timeout_s = 60.0);

  // Reads the discovery file and checks that the daemon answers "ping".
  // Throws ServiceError when there is no discovery record, NetworkError
  // when the daemon cannot be reached, ServiceError for a refused ping.
  void connect() override;

  // "sdk_remember_batch" with the one item (content, origin); `held` is the
  // item's "deduped". Throws ServiceError for a wire error and
  // interchange::WriteFailed for the engine's error map or the item's
  // error, so no node id comes back from a failed write.
  interchange::WireResult remember(const std::string& content, const std::string& context,
                                   const std::string& origin) override;
  // The same with the item's "state" "retracted"; `state` is the entry's
  // "state" (empty from a daemon that does not say it).
  interchange::WireResult remember_retracted(const std::string& content, const std::string& context,
                                             const std::string& origin) override;
  // "sdk_show"; nothing for the engine's not-found answer. A wire error
  // throws.
  std::optional<interchange::WireNode> show(const std::string& node_id) override;
  // "sdk_nodes" with the filter `state`, `limit` and the cursor; nothing
  // when the daemon answers another listing (one that does not know the
  // filter lists every memory), a listing without a next cursor (one that
  // does not page it), or an error map. A wire error throws.
  std::optional<interchange::WirePage> page(const std::string& state, const std::string& cursor,
                                            std::size_t limit) override;
  // "sdk_supersede"; `linked` false for the engine's error map. A wire
  // error throws.
  interchange::WireResult supersede(const std::string& predecessor_id, const std::string& successor_id) override;
  // "sdk_retract"; no `node_id` for the engine's error map, and `held` when
  // the memory was retracted already. A wire error throws.
  interchange::WireResult retract(const std::string& node_id, const std::string& reason) override;

 private:
  // The result member of the daemon's answer to `method`; throws
  // ServiceError for an error answer or one without a result, and
  // InterruptedError for a call an interrupt cut off (its request may have
  // been carried out).
  Json call(const std::string& method, const Json& params) const;
  interchange::WireResult remember_item(const Json& item);

  std::optional<std::string> _discovery_dir;
  double _timeout_s;
  std::string _host;
  int _port = 0;
  std::string _token;
  bool _connected = false;
};

}  // namespace vorna::launcher
