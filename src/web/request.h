// The request/answer vocabulary of HTTP handlers lives in base so that every
// area can implement REST routes without linking the server.
#pragma once

#include "base/httpreq.h"
