// The subscription task: subscribes to every node of the HandlerMap and hands each data change
// to its handlers, keeping the uptime gauge, the message counter and the event summary current.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "lib/opcua/client.h"
#include "lib/opcua/subscription.h"
#include "src/metrics.h"

namespace gantrel {

// Subscribes and then receives until ctx is stopped, then runs cleanup. A failed set-up, too
// many read time-outs and the loss of the subscription (its publish cycle has ended: the
// connection or the session is gone) end the process. A negative bufferSize counts as 0.
void setupMonitor(std::stop_token ctx, opcua::Client& client, const HandlerMap& handlerMap,
                  int64_t bufferSize);

// Logs the delivery statistics, stops delivery and deletes the subscription on the server.
void cleanup(opcua::SubscriptionMonitor& sub);

// A source timestamp as "YYYY-MM-DDThh:mm:ssZ" (UTC, whole seconds); a data value without
// one gives "0001-01-01T00:00:00Z".
std::string timestampText(const opcua::DataValue& value);

}  // namespace gantrel
