#pragma once

// The platform network layer: WebSocket and HTTP clients, TLS, proxies and line splitting. The
// server (net/server/server.h) is a library of its own, linked only by what serves.
#include "net/http.h"
#include "net/lines.h"
#include "net/proxy.h"
#include "net/tls.h"
#include "net/types.h"
#include "net/websocket.h"
