#pragma once

// The platform network layer: WebSocket and HTTP clients, TLS, proxies, line splitting and the
// small servers used by the stand-ins and tests.
#include "net/http.h"
#include "net/lines.h"
#include "net/proxy.h"
#include "net/server.h"
#include "net/tls.h"
#include "net/types.h"
#include "net/websocket.h"
