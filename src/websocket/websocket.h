#pragma once
// RFC 6455 WebSocket connections over Boost.Beast: dial, accept, whole-message reads and
// writes under a context, close statuses, and a byte stream over binary messages.
#include "websocket/accept.h"
#include "websocket/conn.h"
#include "websocket/dial.h"
#include "websocket/message_conn.h"
#include "websocket/net_conn.h"
#include "websocket/status.h"
