#pragma once
// The stream multiplexer: sessions, streams and the transports they run on.
#include "yamux/asio_transport.h"
#include "yamux/frame.h"
#include "yamux/session.h"
#include "yamux/stream.h"
#include "yamux/transport.h"
